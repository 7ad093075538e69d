#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "service/logger/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace dms;

// A debug call while the level is info: the cost every disabled log line pays.
void BM_DisabledLevel(benchmark::State& state) {
  logger::SetLevel(4);
  int i = 0;
  for (auto _ : state) {
    logger::Debugf("设备 %s 第 %d 次读取", "sensor-1", ++i);
  }
}
BENCHMARK(BM_DisabledLevel);

void BM_DisabledLevelWithContext(benchmark::State& state) {
  logger::SetLevel(4);
  logger::SetVersion("v4.0.5");
  Context ctx = Context::Background().WithValue(std::string(Context::kTraceIdKey), std::string("trace-id-1-a-2"));
  for (auto _ : state) {
    logger::WithContext(ctx).Debugf("设备 %s", "sensor-1");
  }
}
BENCHMARK(BM_DisabledLevelWithContext);

// An enabled text entry with context fields, written to a rotating log file.
void BM_TextEntryToFile(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("logger_bench_" + std::to_string(::getpid()));
  logger::Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = (dir / "bench.log").string();
  cfg.RotationTime = 60;
  cfg.RotationCount = 2;
  if (auto [cleanup, err] = logger::NewLogger(cfg); err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  logger::SetVersion("v4.0.5");
  Context ctx = Context::Background()
                    .WithValue(std::string(Context::kTraceIdKey), std::string("trace-id-1-a-2"))
                    .WithValue(std::string(Context::kTagKey), std::string("__main__"));
  int i = 0;
  for (auto _ : state) {
    logger::WithContext(ctx).Infof("设备 %s 第 %d 次读取成功", "sensor-1", ++i);
  }
  logger::Log back;
  back.Level = 4;
  back.Output = "stderr";
  logger::NewLogger(back);
  fs::remove_all(dir);
}
BENCHMARK(BM_TextEntryToFile);

}  // namespace
