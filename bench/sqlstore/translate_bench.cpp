// Turning a query option into statement text: the filter step (with its relative-time pass) and the page step,
// for a typical list filter and for a grouped report. No server.
#include <benchmark/benchmark.h>

#include "service/logger/logger.h"
#include "service/sqlstore/group.h"
#include "service/sqlstore/store.h"

namespace dms::sqlstore {
namespace {

// Gives the store a dialect without a connection. Any attempt to take one gets an error, so what
// is measured cannot include a server's time.
class NoServer final : public db::Executor {
 public:
  explicit NoServer(db::Dialect d) : Executor(d, std::make_shared<db::StatementLog>(1)) {}

 protected:
  Result<db::Lease> Take(const Context&) override { return errors::Plain("no server"); }
};

// The third page of twenty rows, with a list, a pattern, a time range and an $or in the filter.
const char* kList =
    R"({"limit":20,"skip":40,"sort":{"createTime":-1},"filter":{"projectId":"p1","status":{"$in":["a","b","c"]},)"
    R"("name":{"$regex":"^pump"},"createTime":{"$gte":"2024-01-01 00:00:00","$lt":"2024-02-01 00:00:00"},)"
    R"("$or":[{"driverId":"d1"},{"driverId":"d2","group":{"$ne":null}}]}})";
// The time is given as 本月 (this month) rather than as two bounds; the rows are grouped by
// formatted day and by type.
const char* kReport =
    R"({"filter":{"createTime":"本月","data.unit":"kg"},"groupBy":{"day":{"$dateToString":)"
    R"({"format":"%Y-%m-%d","date":"$createTime"}},"kind":"$type"},"groupFields":{"n":{"$sum":1},"v":{"$avg":"$value"}}})";

void Translate(benchmark::State& state, const char* doc) {
  logger::SetLevel(1);
  QueryOption base;
  // Parsed once, outside the timing.
  if (Error err = json::Unmarshal(doc, base)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const db::Dialect d = state.range(0) == 0 ? db::Dialect::kPostgres : db::Dialect::kMySQL;
  Store s(std::make_shared<NoServer>(d));
  for (auto _ : state) {
    // The steps get a pointer to the option, so each iteration works on a fresh copy; the copying
    // is timed.
    QueryOption o = base;
    db::Query q(db::TableRef{"p1", "driver_instruct"});
    // Both steps add to the same query, which is turned into text only after them.
    queryOptionFilter(s, q, &o);
    s.queryOptionPage(q, &o);
    db::Statement st = db::RenderSelect(d, q);
    benchmark::DoNotOptimize(st);
  }
}

void BM_ListFilter(benchmark::State& state) { Translate(state, kList); }
void BM_GroupedReport(benchmark::State& state) { Translate(state, kReport); }
// The argument shows as mysql:0 for Postgres and mysql:1 for MySQL.
BENCHMARK(BM_ListFilter)->Arg(0)->Arg(1)->ArgName("mysql");
BENCHMARK(BM_GroupedReport)->Arg(0)->Arg(1)->ArgName("mysql");

}  // namespace
}  // namespace dms::sqlstore
