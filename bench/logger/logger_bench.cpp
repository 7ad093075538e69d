#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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

// Debug level and up, to a rotating file in `dir`.
logger::Log fileConfig(const fs::path& dir) {
  logger::Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = (dir / "bench.log").string();
  cfg.RotationTime = 60;
  cfg.RotationCount = 2;
  return cfg;
}

// An enabled text entry (context fields when `with_context`), written to a rotating log file.
void textEntryToFile(benchmark::State& state, bool with_context) {
  fs::path dir = fs::temp_directory_path() / ("logger_bench_" + std::to_string(::getpid()));
  if (auto [log, err] = logger::NewLogger(fileConfig(dir)); err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  logger::SetVersion("v4.0.5");
  Context ctx = Context::Background()
                    .WithValue(std::string(Context::kTraceIdKey), std::string("trace-id-1-a-2"))
                    .WithValue(std::string(Context::kTagKey), std::string("__main__"));
  int i = 0;
  for (auto _ : state) {
    if (with_context) {
      logger::WithContext(ctx).Infof("设备 %s 第 %d 次读取成功", "sensor-1", ++i);
    } else {
      logger::Infof("设备 %s 第 %d 次读取成功", "sensor-1", ++i);
    }
  }
  logger::Log back;
  back.Level = 4;
  back.Output = "stderr";
  (void)logger::NewLogger(back);
  fs::remove_all(dir);
}
void BM_TextEntryToFile(benchmark::State& state) { textEntryToFile(state, true); }
BENCHMARK(BM_TextEntryToFile);
void BM_TextLineToFile(benchmark::State& state) { textEntryToFile(state, false); }
BENCHMARK(BM_TextLineToFile);

// The baseline: spdlog's own buffered file sink with a pattern of about the same length and the same message.
void BM_SpdlogBufferedFileSink(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("logger_bench_spd_" + std::to_string(::getpid()));
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spd.log").string(), true);
  spdlog::logger lg("bench", sink);
  lg.set_pattern("time=%Y-%m-%dT%H:%M:%S%z level=%l msg=\"%v\"");
  lg.flush_on(spdlog::level::err);
  int i = 0;
  for (auto _ : state) {
    lg.info(fmt::sprintf("设备 %s 第 %d 次读取成功", "sensor-1", ++i));
  }
  lg.flush();
  fs::remove_all(dir);
}
BENCHMARK(BM_SpdlogBufferedFileSink);

// Lines from several threads at once. Fatal ones must be on disk when their call returns: the logger shares one
// write among the callers waiting at the same time. Error ones are written by the flusher within 10 ms, so their
// callers do not wait.
template <logger::Level L>
void lineToFile(benchmark::State& state) {
  static const fs::path dir = fs::temp_directory_path() / ("logger_bench_err_" + std::to_string(::getpid()));
  if (state.thread_index() == 0) {
    if (auto [log, err] = logger::NewLogger(fileConfig(dir)); err) state.SkipWithError(err.Text().c_str());
  }
  int i = 0;
  for (auto _ : state) {
    if constexpr (L == logger::Level::kFatal) {
      logger::Fatalf("设备 %s 第 %d 次读取失败", "sensor-1", ++i);
    } else {
      logger::Errorf("设备 %s 第 %d 次读取失败", "sensor-1", ++i);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logger::Log back;
    back.Level = 4;
    back.Output = "stderr";
    (void)logger::NewLogger(back);
    fs::remove_all(dir);
  }
}
void BM_FatalLineToFile(benchmark::State& state) { lineToFile<logger::Level::kFatal>(state); }
BENCHMARK(BM_FatalLineToFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
void BM_ErrorLineToFile(benchmark::State& state) { lineToFile<logger::Level::kError>(state); }
BENCHMARK(BM_ErrorLineToFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The baseline: spdlog's file sink flushing every error line, one write per line under its lock.
void BM_SpdlogFileSinkFlushOnError(benchmark::State& state) {
  static const fs::path dir = fs::temp_directory_path() / ("logger_bench_spd_err_" + std::to_string(::getpid()));
  static std::shared_ptr<spdlog::logger> lg;
  if (state.thread_index() == 0) {
    lg = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spd.log").string(), true));
    lg->set_pattern("time=%Y-%m-%dT%H:%M:%S%z level=%l msg=\"%v\"");
    lg->flush_on(spdlog::level::err);
  }
  int i = 0;
  for (auto _ : state) {
    lg->error(fmt::sprintf("设备 %s 第 %d 次读取失败", "sensor-1", ++i));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    lg.reset();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_SpdlogFileSinkFlushOnError)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
