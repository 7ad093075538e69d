// A cached handler call through the runner, beside the bare SpiderMonkey call of the same function on this thread.
#include <benchmark/benchmark.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Initialization.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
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

}  // namespace
