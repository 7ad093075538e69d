// Parsing a template of n expressions: the cost per expression stays flat as the template grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "service/flow/expr/parse.h"

namespace {

// n expressions of every kind, five bytes of text between them; a script in four holds a variable.
std::string Template(int64_t n) {
  static const char* const kKinds[] = {"{{f1.v}}", "{{#$time.date}}", "{{#$systemVariable.k}}", "{# {{f1.n}} * 2 #}"};
  std::string out;
  for (int64_t i = 0; i < n;) {
    for (const char* kind : kKinds) {
      if (i == n) break;
      out += "text ";
      out += kind;
      i += kind[1] == '#' ? 2 : 1;  // a script counts with its variable
    }
  }
  return out;
}

void BM_Parse(benchmark::State& state) {
  const std::string tmpl = Template(state.range(0));
  for (auto _ : state) {
    auto r = dms::flow::expr::Parse(tmpl);
    if (r.err) state.SkipWithError(r.err.Text().c_str());
    benchmark::DoNotOptimize(r.value());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tmpl.size()));
  state.counters["template_bytes"] = static_cast<double>(tmpl.size());
}
BENCHMARK(BM_Parse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
