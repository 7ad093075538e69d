// Point insert and point select through the store's data-access layer, one dialect per benchmark argument.
// Needs DMS_TEST_PG_* / DMS_TEST_MYSQL_*; skipped without them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "service/sqlstore/db/model.h"
#include "service/sqlstore/store.h"

namespace dms::sqlstore {
namespace {

// The benchmark's row. Fields ties each member to its JSON name and its column; Model::Of builds
// the table, the inserts and the reads from it. The ids fit the 24 characters: a letter and at
// most 19 digits.
struct Point {
  std::string Id;
  std::string Name;
  int64_t Value = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &Point::Id, json::kNone, "column:id;primaryKey;size:24"),
                           json::Field("Name", "name", &Point::Name, json::kNone, "column:name;size:64"),
                           json::Field("Value", "value", &Point::Value, json::kNone, "column:value"));
  }
};

// An unset variable reads as empty, since a std::string must not be built from a null pointer.
std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

struct Fixture {
  std::unique_ptr<Store> store;
  std::string project;
};

// Connects and creates the table in a project of its own. Null means that the host variable is not
// set or the connection failed. After a failed CreateTable the fixture is still returned, with the
// state marked as skipped: the timed loop then does not run, and Close still cleans up.
Fixture* Open(db::Dialect d, benchmark::State& state) {
  DBConfig cfg;
  cfg.LogLevel = 1;
  cfg.MaxOpenConns = 4;
  cfg.MaxIdleConns = 4;
  if (d == db::Dialect::kPostgres) {
    if (Env("DMS_TEST_PG_HOST").empty()) return nullptr;
    cfg.DBType = "postgres";
    cfg.Postgres = {Env("DMS_TEST_PG_HOST"),
                    std::atoi(Env("DMS_TEST_PG_PORT").c_str()),
                    Env("DMS_TEST_PG_USER"),
                    Env("DMS_TEST_PG_PASSWORD"),
                    "postgres",
                    "disable"};
  } else {
    if (Env("DMS_TEST_MYSQL_HOST").empty()) return nullptr;
    cfg.DBType = "mysql";
    cfg.MySQL = {Env("DMS_TEST_MYSQL_HOST"),
                 std::atoi(Env("DMS_TEST_MYSQL_PORT").c_str()),
                 Env("DMS_TEST_MYSQL_USER"),
                 Env("DMS_TEST_MYSQL_PASSWORD"),
                 "",
                 ""};
  }
  auto [client, err] = NewDB(cfg);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return nullptr;
  }
  // The fixture takes over the client. The process id in the project name keeps runs going on at
  // the same time apart.
  auto* f = new Fixture{std::unique_ptr<Store>(dynamic_cast<Store*>(client.release())),
                        "t_store_bench_" + std::to_string(getpid())};
  Point model;
  if (Error e = f->store->CreateTable(Context::Background(), f->project, "point", Model::Of(model))) {
    state.SkipWithError(e.Text().c_str());
  }
  return f;
}

// Called once for each fixture that Open returned. The store is needed for the drop, so the
// fixture is deleted after it.
void Close(Fixture* f) {
  (void)f->store->DropDB(f->project);  // best effort: the bench project is ours alone
  delete f;
}

void BM_PointInsert(benchmark::State& state) {
  auto d = static_cast<db::Dialect>(state.range(0));
  Fixture* f = Open(d, state);
  if (f == nullptr) {
    // If Open has already reported an error, benchmark keeps that first message.
    state.SkipWithError("no server");
    return;
  }
  Context ctx;
  auto table = f->store->TableRef(f->project, "point");
  // Ids start again at "i0" whenever the function is called, which relies on Close having dropped
  // the table of the call before.
  int64_t i = 0;
  for (auto _ : state) {
    // Building the row and the statement is timed together with the insert.
    std::vector<Point> one{{"i" + std::to_string(i), "name", i}};
    ++i;
    auto ins = db::InsertOf(Model::Of(one), table, db::Now());
    auto r = f->store->DB()->Insert(ctx, ins.value());
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      // Leaves the loop rather than the function, so that Close still runs.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  Close(f);
}

void BM_PointSelect(benchmark::State& state) {
  auto d = static_cast<db::Dialect>(state.range(0));
  Fixture* f = Open(d, state);
  if (f == nullptr) {
    state.SkipWithError("no server");
    return;
  }
  Context ctx;
  auto table = f->store->TableRef(f->project, "point");
  std::vector<Point> rows;
  // The table is filled before the timing starts: a thousand rows, "s0" to "s999", in one insert.
  for (int i = 0; i < 1000; ++i) rows.push_back({"s" + std::to_string(i), "name", i});
  auto ins = db::InsertOf(Model::Of(rows), table, db::Now());
  (void)f->store->DB()->Insert(ctx, ins.value());
  int64_t i = 0;
  for (auto _ : state) {
    db::Query q(table);
    // The ids go round: iteration 999 asks for "s999", iteration 1000 for "s0" again, so each
    // query looks for one row of the filled set.
    q.Where(db::Fragment().Ident("id").Sql(" = ").Bind("s" + std::to_string(i++ % 1000)));
    auto r = f->store->DB()->Find(ctx, q);
    Point p;
    // r.err is tested first, so the value is read only after a successful query. Reading the row
    // into `p` is part of the time.
    if (r.err || Model::Of(p).Fill(r.value())) {
      state.SkipWithError(r.err ? r.err.Text().c_str() : "read failed");
      break;
    }
    benchmark::DoNotOptimize(p.Value);
  }
  state.SetItemsProcessed(state.iterations());
  Close(f);
}

// Benchmark arguments are integers; the functions cast them back to the dialect.
BENCHMARK(BM_PointInsert)->Arg(static_cast<int>(db::Dialect::kPostgres))->Arg(static_cast<int>(db::Dialect::kMySQL));
BENCHMARK(BM_PointSelect)->Arg(static_cast<int>(db::Dialect::kPostgres))->Arg(static_cast<int>(db::Dialect::kMySQL));

}  // namespace
}  // namespace dms::sqlstore
