// A cached handler call through the runner, beside the bare SpiderMonkey call of the same function on this thread;
// and calls of several projects at once, with and without one project's script asleep.
#include <benchmark/benchmark.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Initialization.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jsrun/jsrun.h"

namespace {

using dms::json::Value;

constexpr const char* kScript = "function handler(x) { return x * 2; }";

dms::jsrun::Runner* TheRunner() {
  // Made after the engine's own exit handler, so destroyed before it runs.
  static std::unique_ptr<dms::jsrun::Runner> runner = [] {
    auto r = dms::jsrun::Runner::New(dms::jsrun::Options{});
    if (r.err) {
      std::fprintf(stderr, "%s\n", r.err.Text().c_str());
      std::abort();
    }
    return std::move(r.value());
  }();
  return runner.get();
}

void BM_RunnerCachedCall(benchmark::State& state) {
  auto* runner = TheRunner();
  std::vector<Value> args{Value(21)};
  if (runner->Run(dms::Context::Background(), "bench", kScript, args).err) state.SkipWithError("first call failed");
  for (auto _ : state) {
    auto r = runner->Run(dms::Context::Background(), "bench", kScript, args);
    benchmark::DoNotOptimize(r.value().value);
  }
}
BENCHMARK(BM_RunnerCachedCall);

void BM_RunnerCachedCallMapArgument(benchmark::State& state) {
  auto* runner = TheRunner();
  const char* script = "function handler(m) { m.out = m.a * 2; return m.out; }";
  std::vector<Value> args{Value::parse(R"({"a":21})")};
  for (auto _ : state) {
    auto r = runner->Run(dms::Context::Background(), "bench", script, args);
    benchmark::DoNotOptimize(r.value().value);
  }
}
BENCHMARK(BM_RunnerCachedCallMapArgument);

void BM_RunnerCachedCallParallel(benchmark::State& state) {
  auto* runner = TheRunner();
  // One script per thread: engines spread over the JS threads.
  std::string script = std::string(kScript) + "//" + std::to_string(state.thread_index());
  std::vector<Value> args{Value(21)};
  if (runner->Run(dms::Context::Background(), "bench", script, args).err) state.SkipWithError("first call failed");
  for (auto _ : state) {
    auto r = runner->Run(dms::Context::Background(), "bench", script, args);
    benchmark::DoNotOptimize(r.value().value);
  }
}
BENCHMARK(BM_RunnerCachedCallParallel)->Threads(4)->UseRealTime();

void BM_NewEngine(benchmark::State& state) {
  auto* runner = TheRunner();
  for (auto _ : state) {
    auto vm = runner->GetVm(dms::Context::Background());
    if (vm.err) state.SkipWithError(vm.err.Text().c_str());
  }
}
BENCHMARK(BM_NewEngine)->Unit(benchmark::kMillisecond);

// The same function called straight through the API on a context of this thread.
void BM_BareSpiderMonkeyCall(benchmark::State& state) {
  TheRunner();  // the engine is initialised once per process
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (cx == nullptr || !JS::InitSelfHostedCode(cx)) {
    state.SkipWithError("no context");
    return;
  }
  {
    static constexpr JSClass kGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr,
                                        nullptr};
    JS::RealmOptions opts;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobal, nullptr, JS::FireOnNewGlobalHook, opts));
    JSAutoRealm ar(cx, global);
    JS::CompileOptions copts(cx);
    JS::SourceText<mozilla::Utf8Unit> src;
    JS::RootedValue ignored(cx), fn(cx), rval(cx);
    if (!src.init(cx, kScript, std::strlen(kScript), JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(cx, copts, src, &ignored) || !JS_GetProperty(cx, global, "handler", &fn)) {
      state.SkipWithError("script failed");
    } else {
      for (auto _ : state) {
        JS::RootedValueArray<1> argv(cx);
        argv[0].setNumber(21.0);
        if (!JS::Call(cx, JS::UndefinedHandleValue, fn, argv, &rval)) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(rval.toNumber());
      }
    }
  }
  JS_DestroyContext(cx);
}
BENCHMARK(BM_BareSpiderMonkeyCall);

// Calls per second of 8 projects' scripts, one caller thread each, beside a ninth project whose handler sleeps in
// SleepMill all the while (argument 1) or without it (argument 0). The sleeper starts first, so the 8 engines are
// built while its thread is busy.
class EightProjects {
 public:
  explicit EightProjects(bool with_sleeper) {
    auto r = dms::jsrun::Runner::New(dms::jsrun::Options{});
    if (r.err) {
      std::fprintf(stderr, "%s\n", r.err.Text().c_str());
      std::abort();
    }
    runner_ = std::move(r.value());
    if (with_sleeper) {
      sleeper_ = std::thread([this] {
        std::vector<Value> args{Value(200)};
        while (!stop_.load()) {
          auto res = runner_->Run(dms::Context::Background(), "sleeper", kSleeper, args);
          if (res.err) std::fprintf(stderr, "sleeper: %s\n", res.err.Text().c_str());
        }
      });
      while (runner_->RunningScripts() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int p = 0; p < kProjects; ++p) {
      std::vector<Value> args{Value(1)};
      if (runner_->Run(dms::Context::Background(), Project(p), kWork, args).err) std::abort();
    }
  }
  ~EightProjects() {
    stop_ = true;
    if (sleeper_.joinable()) sleeper_.join();
  }

  static constexpr int kProjects = 8;
  static constexpr const char* kWork =
      "function handler(x) { let s = 0; for (let i = 0; i < 1000; i++) s += i * x; return s; }";
  static constexpr const char* kSleeper = "function handler(ms) { apilib.SleepMill(ms); }";
  static std::string Project(int p) { return "project-" + std::to_string(p); }
  dms::jsrun::Runner& runner() { return *runner_; }

 private:
  std::unique_ptr<dms::jsrun::Runner> runner_;
  std::atomic<bool> stop_{false};
  std::thread sleeper_;
};

void BM_EightProjectsCalls(benchmark::State& state) {
  TheRunner();  // the engine is initialised before these statics, so they go before its exit handler
  // Made once per argument by the first thread to get here; every thread reaches it before its loop starts.
  static std::mutex mu;
  static std::unique_ptr<EightProjects> made[2];
  EightProjects* projects;
  {
    std::lock_guard<std::mutex> g(mu);
    auto& p = made[state.range(0) != 0 ? 1 : 0];
    if (!p) p = std::make_unique<EightProjects>(state.range(0) != 0);
    projects = p.get();
  }
  const std::string project = EightProjects::Project(state.thread_index() % EightProjects::kProjects);
  std::vector<Value> args{Value(2)};
  for (auto _ : state) {
    auto r = projects->runner().Run(dms::Context::Background(), project, EightProjects::kWork, args);
    if (r.err) state.SkipWithError(r.err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EightProjectsCalls)
    ->ArgName("sleeper")
    ->Arg(0)
    ->Arg(1)
    ->Threads(EightProjects::kProjects)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
