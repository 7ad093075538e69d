// The store's operations against real servers, every case on both dialects: filters and groups on a seeded table,
// self-repair, writes and transactions. Needs DMS_TEST_PG_* and DMS_TEST_MYSQL_*.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "service/sqlstore/db/db.h"
#include "service/sqlstore/store.h"
#include "service/util/timex/timex.h"
#include "tests/support/servers.h"

namespace dms::sqlstore {
namespace {

using db::Dialect;

// The row type of the seeded table "thing". The two optionals can tell "not set" from a zero
// value, which both the null filters and the partial updates depend on, while Amount and Done are
// plain, so an update from a record can't write their zero or false.
struct Thing {
  std::string Id;
  std::string Name;
  std::optional<int64_t> N;
  double Amount = 0;
  bool Done = false;
  std::optional<bool> Flag;
  db::Time CreateTime;
  json::Value Data;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Id", "id", &Thing::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
        json::Field("Name", "name", &Thing::Name, json::kNone, "column:name;size:64"),
        json::Field("N", "n", &Thing::N, json::kNone, "column:n"),
        json::Field("Amount", "amount", &Thing::Amount, json::kNone, "column:amount"),
        json::Field("Done", "done", &Thing::Done, json::kNone, "column:done"),
        json::Field("Flag", "flag", &Thing::Flag, json::kNone, "column:flag"),
        json::Field("CreateTime", "createTime", &Thing::CreateTime, json::kNone, "column:createTime"),
        json::Field("Data", "data", &Thing::Data, json::kNone, "column:data"));
  }
};

// The same table a release later, with one more field.
struct ThingV2 {
  std::string Id;
  std::string Name;
  // The table is created from Thing, so it has no such column. An update that sets this field
  // fails at first, and that failure is what starts the migration.
  std::string Extra;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &ThingV2::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
                           json::Field("Name", "name", &ThingV2::Name, json::kNone, "column:name;size:64"),
                           json::Field("Extra", "extra", &ThingV2::Extra, json::kNone, "column:extra;size:32"));
  }
};

// Leaves everything but the id, name and n at its default. An empty id is meaningful: ReplaceByID
// then takes the key from its own argument and writes it into the record.
Thing Make(std::string id, std::string name = "", std::optional<int64_t> n = std::nullopt) {
  Thing t;
  t.Id = std::move(id);
  t.Name = std::move(name);
  t.N = n;
  return t;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for a variable that is not set, and a std::string must not be built from
  // null. Unset and empty therefore look the same, and SetUp tests for both with empty().
  return v ? v : "";
}

db::Time Seconds(db::Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

// Noon `days` before the day of `now`.
db::Time DaysAgo(int days, db::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The day is the local one of the process, so the TZ setting decides which date "today" is.
  localtime_r(&t, &tm);
  // The result may be zero or negative. mktime carries it into the month before: March 2 less 4
  // days gives day -2, which becomes February 26 in a common year.
  tm.tm_mday -= days;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving holds on the target day. Keeping the flag of
  // `now` could move noon by an hour when the clocks changed in between.
  tm.tm_isdst = -1;
  return db::Time(std::chrono::seconds(std::mktime(&tm)));
}

// Turns a JSON query document into the option the store takes. The check is an EXPECT because
// gtest's ASSERT macros need a function that returns void; a bad document fails the test but the
// caller still gets an option back.
QueryOption Option(std::string_view doc) {
  QueryOption o;
  Error err = json::Unmarshal(doc, o);
  EXPECT_FALSE(err) << doc << ": " << err.Text();
  return o;
}

// Gives null for a success, so tests assert that the pointer is not null before they read a status
// or code through it.
const errors::ResponseError* Response(const Error& err) { return err ? errors::AsResponse(err) : nullptr; }

// Each test runs once per dialect against a project of its own, dropped before and after. The
// fixture also collects the store's log, so a test can check not just what a call returned but how
// many statements it sent and what their text held.
class StoreOps : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    const bool pg = GetParam() == Dialect::kPostgres;
    Config c;
    c.LogLevel = 4;
    c.MaxOpenConns = 4;
    c.MaxIdleConns = 2;
    if (pg) {
      // Comes before anything is built, so a test without its server can end here with store_
      // still null. TearDown has to cope with that.
      DMS_REQUIRE_SERVER(Env("DMS_TEST_PG_HOST").empty(), "no PostgreSQL server");
      c.DBType = "postgres";
      c.Conn = {Env("DMS_TEST_PG_HOST"),
                std::atoi(Env("DMS_TEST_PG_PORT").c_str()),
                Env("DMS_TEST_PG_USER"),
                Env("DMS_TEST_PG_PASSWORD"),
                "postgres",
                "disable",
                "store2"};
    } else {
      DMS_REQUIRE_SERVER(Env("DMS_TEST_MYSQL_HOST").empty(), "no MySQL server");
      c.DBType = "mysql";
      c.Conn.host = Env("DMS_TEST_MYSQL_HOST");
      c.Conn.port = std::atoi(Env("DMS_TEST_MYSQL_PORT").c_str());
      c.Conn.user = Env("DMS_TEST_MYSQL_USER");
      c.Conn.password = Env("DMS_TEST_MYSQL_PASSWORD");
    }
    // The entry is a view, so its text is copied into log_. The lambda holds `this`, which means
    // the store must be gone before the fixture's log and mutex are.
    c.LogSink = [this](std::string_view entry) {
      std::lock_guard<std::mutex> l(mu_);
      log_.emplace_back(entry);
    };
    auto [handle, err] = New(c);
    ASSERT_FALSE(err) << err.Text();
    store_ = std::make_unique<Store>(std::move(handle));
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    project_ = "t_st2_";
    // A parameterized test is named "Test/Dialect"; only the part before the slash is used, at
    // most 40 characters of it. GroupsAndAggregates becomes "t_st2_groupsandaggregates". The
    // result has at most 46 characters, below the identifier limits of PostgreSQL (63) and MySQL
    // (64). Two tests whose names agree in their first 40 characters would share a project.
    for (char ch : name.substr(0, std::min<size_t>(name.find('/'), 40))) {
      // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
      if (std::isalnum(static_cast<unsigned char>(ch))) project_ += static_cast<char>(std::tolower(ch));
    }
    // Clears what an interrupted run left behind. It must also succeed when there is no such
    // project, and the self-repair test counts on starting without one.
    ASSERT_FALSE(store_->DropDB(project_));
    // Relative times ("今天", "前3天") are read against one fixed instant, so a run across midnight reads the same
    // days as the seeded rows.
    now_ = DaysAgo(0, db::Now());
    // The instant is captured by value, so the function doesn't refer to the fixture. It stays in
    // force after the test unless TearDown clears it.
    timex::SetNowFunc([now = now_] { return now; });
  }
  void TearDown() override {
    // Done before the check of store_, so the clock is restored also when SetUp ended early.
    timex::SetNowFunc(nullptr);
    if (!store_) return;
    EXPECT_FALSE(store_->DropDB(project_));
    store_.reset();  // before the log it writes to
  }

  // Tests take this before a call and compare after it: an unchanged size means that no statement
  // was logged, so the call was refused before it reached the server.
  size_t LogSize() {
    std::lock_guard<std::mutex> l(mu_);
    return log_.size();
  }
  // Returns a copy, so the caller can go through the entries without holding the lock. `from` must
  // be an earlier LogSize(), as a larger value would start past the end.
  std::vector<std::string> LogSince(size_t from) {
    std::lock_guard<std::mutex> l(mu_);
    return std::vector<std::string>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
  }

  // Six rows: three recent ones (today, yesterday, four days ago) and three of January 2024.
  void Seed() {
    auto day = [](const char* t) { return *db::ParseTime(t); };
    // The values are picked so that each filter has a distinct answer. "alpha" occurs twice for
    // the groups; "abc" starts one name and ends another for the anchored patterns; r4 alone has
    // no n; "on" is true, false or absent; two January rows share a day and two share an hour.
    // Changing a row changes the expected ids and counts in many tests below.
    std::vector<Thing> rows = {
        {"r1", "alpha", 1, 10.5, false, std::nullopt, Seconds(DaysAgo(0, now_)),
         json::Value::parse(R"({"unit":"kg","v":1000000,"on":true})")},
        {"r2", "beta", 2, 20, true, std::nullopt, DaysAgo(1, now_), json::Value::parse(R"({"unit":"g","v":2.5})")},
        {"r3", "alpha", 3, 30, true, std::nullopt, DaysAgo(4, now_), json::Value::parse(R"({"unit":"kg","on":false})")},
        {"r4", "gamma", std::nullopt, 0, false, std::nullopt, day("2024-01-01 08:30:00"), nullptr},
        {"r5", "abc_x", 5, 0, false, std::nullopt, day("2024-01-01 09:15:00"), json::Value::parse(R"({"unit":"t"})")},
        {"r6", "xabc", 6, 0, false, std::nullopt, day("2024-01-02 08:00:00"), json::Value::parse("{}")},
    };
    // SetUp has dropped the project, so this first save also has to create the database or schema
    // and the table.
    Result<int64_t> n = store_->Save(ctx_, project_, "thing", Model::Of(rows));
    ASSERT_FALSE(n.err) << n.err.Text();
    ASSERT_EQ(n.value(), 6);
  }

  // Returns the ids a filter selects, in id order so that lists can be compared directly. It runs
  // the filter twice, through FindFilter and through Count, and expects both to agree, so every
  // use of it checks the two paths. The filter is pasted into a query document and must be valid
  // JSON.
  std::vector<std::string> Matching(const std::string& filter) {
    QueryOption o = Option(R"({"sort":{"id":1},"filter":)" + filter + "}");
    std::vector<Thing> out;
    Result<int64_t> n = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(out));
    EXPECT_FALSE(n.err) << filter << ": " << n.err.Text();
    std::vector<std::string> ids;
    for (const auto& t : out) ids.push_back(t.Id);
    Result<int64_t> c = store_->Count(ctx_, project_, "thing", Option(R"({"filter":)" + filter + "}"), Model::Of(out));
    EXPECT_FALSE(c.err) << c.err.Text();
    EXPECT_EQ(c.value(), static_cast<int64_t>(ids.size())) << filter;
    return ids;
  }

  Context ctx_;
  db::Time now_;  // what relative times are read against
  // Declared before mu_ and log_, so on its own it would be destroyed after them, while its log
  // sink still refers to both. That is why TearDown resets it explicitly.
  std::unique_ptr<Store> store_;
  std::string project_;
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
};

using IdList = std::vector<std::string>;

// Runs every filter through Matching and then searches the log for the values used. In reads, an
// entry that yields no condition, such as "$in" with a plain string, widens the result to all
// rows; UpdateAndReplaceRules shows that writes refuse such entries.
TEST_P(StoreOps, FilterOperatorsSelectTheRowsTheySay) {
  Seed();
  const IdList all = {"r1", "r2", "r3", "r4", "r5", "r6"};
  struct Case {
    const char* filter;
    IdList want;
  };
  // Some answers are easy to get wrong. An empty "$in" selects nothing but an empty "$nin" selects
  // everything. "^abc$" means equality, so neither "abc_x" nor "xabc" fits. An empty branch makes
  // a whole "$or" true, and an object under "$or" joins its fields with AND. "前3天" covers the
  // three days before today: r1 of today is out, r2 of yesterday is in, and r3 of four days ago is
  // out.
  const std::vector<Case> cases = {
      {R"({"name":"alpha"})", {"r1", "r3"}},
      {R"({"n":null})", {"r4"}},
      {R"({"n":{"$eq":null}})", {"r4"}},
      {R"({"n":{"$ne":null}})", {"r1", "r2", "r3", "r5", "r6"}},
      {R"({"name":{"$ne":"alpha"}})", {"r2", "r4", "r5", "r6"}},
      {R"({"n":{"$gt":1,"$lte":3}})", {"r2", "r3"}},
      {R"({"amount":{"$gte":20}})", {"r2", "r3"}},
      {R"({"n":{"$lt":2}})", {"r1"}},
      {R"({"id":{"$in":"r1"}})", all},
      {R"({"id":{"$in":[]}})", {}},
      {R"({"id":{"$in":["r2","r4","zz"]}})", {"r2", "r4"}},
      {R"({"id":["r2","r4"]})", {"r2", "r4"}},
      {R"({"id":{"$nin":[]}})", all},
      {R"({"id":{"$nin":["r1","r2"]}})", {"r3", "r4", "r5", "r6"}},
      {R"({"name":{"$regex":"^abc"}})", {"r5"}},
      {R"({"name":{"$regex":"abc$"}})", {"r6"}},
      {R"({"name":{"$regex":"abc"}})", {"r5", "r6"}},
      {R"({"name":{"$regex":"^abc$"}})", {}},
      {R"({"name":{"$regex":""}})", all},
      {R"({"id":{"$not":{"$in":["r1","r2"]}}})", {"r3", "r4", "r5", "r6"}},
      {R"({"name":{"$not":{"$regex":"a$"}}})", {"r5", "r6"}},
      {R"({"id":{"$not":"r1"},"name":"alpha"})", {"r3"}},
      {R"({"n":{"$not":null}})", {"r1", "r2", "r3", "r5", "r6"}},
      {R"({"n":{"$exists":false}})", {"r4"}},
      {R"({"n":{"$exists":true}})", {"r1", "r2", "r3", "r5", "r6"}},
      {R"({"n":{"$exists":"true"}})", all},
      {R"({"n":{"x":{"$gt":5}}})", {"r6"}},
      {R"({"done":true})", {"r2", "r3"}},
      {R"({"data.unit":"kg"})", {"r1", "r3"}},
      {R"({"data.unit":{"$eq":"g"}})", {"r2"}},
      {R"({"data.unit":["g","t","kg"],"n":{"$gte":2}})", {"r2", "r3", "r5"}},
      {R"({"data.v":1000000})", {"r1"}},
      {R"({"data.v":2.5})", {"r2"}},
      {R"({"data.on":true})", {"r1"}},
      {R"({"data.on":false})", {"r3"}},
      {R"({"$or":[{"name":"beta"},{"n":{"$gte":5}}]})", {"r2", "r5", "r6"}},
      {R"({"$or":[{"name":"beta"},{"n":{"$gte":5}}],"id":{"$ne":"r6"}})", {"r2", "r5"}},
      {R"({"$or":{"name":"alpha","n":3}})", {"r3"}},
      {R"({"$or":[{"name":"alpha"},{}]})", all},
      {R"({"$and":[{"name":"alpha"},{"$or":[{"n":1},{"n":3}]}]})", {"r1", "r3"}},
      {R"({"$and":{"name":"alpha","n":1}})", {"r1"}},
      {R"({"createTime":{"$gte":"2024-01-01 09:00:00","$lt":"2024-01-02 00:00:00"}})", {"r5"}},
      {R"({"createTime":"2024-01-02 08:00:00"})", {"r6"}},
      {R"({"createTime":"今天"})", {"r1"}},
      {R"({"createTime":"前3天"})", {"r2"}},
  };
  // Taken after Seed, so the entries looked at below come from the filters and not from the
  // insert.
  const size_t before = LogSize();
  for (const auto& c : cases) EXPECT_EQ(Matching(c.filter), c.want) << c.filter;

  // No value of any filter reached a statement as text.
  const std::vector<std::string> entries = LogSince(before);
  // Each case runs a find and a count, so at least two entries are due. Without this check an
  // empty log would let the search below pass without testing anything.
  EXPECT_GE(entries.size(), 2 * cases.size());
  for (const auto& entry : entries) {
    for (const char* value : {"alpha", "beta", "'kg'", "abc", "r1", "1000000", "2024-01", "今天", "前3天"}) {
      EXPECT_EQ(entry.find(value), std::string::npos) << value << " in " << entry;
    }
  }
}

TEST_P(StoreOps, GroupsAndAggregates) {
  Seed();
  {
    // Rows per name; the sum of 1 counts each group's rows.
    std::vector<json::Value> out;
    QueryOption o =
        Option(R"({"groupBy":{"name":""},"groupFields":{"n":{"$sum":1},"most":{"$max":"$amount"}},"sort":{"name":1}})");
    Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(out));
    ASSERT_FALSE(r.err) << r.err.Text();
    // Six rows but five names, since r1 and r3 are both "alpha". In name order "abc_x" comes
    // first, which puts "alpha" at index 1 with 2 rows and a maximum of 30 out of 10.5 and 30.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1]["name"], "alpha");
    // Compared as a number made from the text, so the check doesn't depend on the form in which a
    // dialect returns an aggregate.
    EXPECT_EQ(std::stod(DefaultText(out[1]["n"])), 2);
    EXPECT_EQ(std::stod(DefaultText(out[1]["most"])), 30);
  }
  {
    // Days of January 2024 with their counts, ordered by the day; the count is the number of groups.
    std::vector<json::Value> out;
    // The filter leaves out the three recent rows. The document has no sort, so the order by day
    // checked below has to come from the grouped query itself.
    QueryOption o = Option(
        R"({"withCount":true,"filter":{"createTime":{"$lt":"2024-12-31 00:00:00"}},)"
        R"("groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}},"groupFields":{"rows":{"$count":"$id"}}})");
    Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(out));
    ASSERT_FALSE(r.err) << r.err.Text();
    // Three rows pass the filter, r4 and r5 on January 1 and r6 on January 2, yet the count is 2
    // because it counts groups.
    EXPECT_EQ(r.value(), 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["day"], "2024-01-01");
    EXPECT_EQ(std::stod(DefaultText(out[0]["rows"])), 2);
    EXPECT_EQ(out[1]["day"], "2024-01-02");
    // The same query with only the count wanted: the number stays 2 and the list passed in is left
    // as it was.
    o.WithoutBody = true;
    std::vector<json::Value> untouched;
    r = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(untouched));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value(), 2);
    EXPECT_TRUE(untouched.empty());
  }
  {
    // The table path keeps hours apart.
    std::vector<json::Value> out;
    ColumnMap cols;
    cols["createTime"].Format = "YYYY-MM-DD HH:mm:ss";
    QueryOption o =
        Option(R"({"filter":{"createTime":{"$lt":"2024-12-31 00:00:00"}},"groupBy":{"h":{"$hour":"$createTime"}},)"
               R"("groupFields":{"rows":{"$sum":1}},"sort":{"h":1}})");
    Result<int64_t> r = store_->FindFilterTable(ctx_, project_, "thing", o, Model::Of(out), cols);
    ASSERT_FALSE(r.err) << r.err.Text();
    // The hour is taken without its day: r4 at 08:30 on January 1 and r6 at 08:00 on January 2
    // share "08", and r5 at 09:15 stands alone in "09".
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["h"], "08");
    EXPECT_EQ(std::stod(DefaultText(out[0]["rows"])), 2);
    EXPECT_EQ(out[1]["h"], "09");
  }
}

// Both stores answer alike where their SQL differs: a path part of digits reads an array's element or an object's
// key, and a sum or average of a column that holds no numbers is refused before any statement.
TEST_P(StoreOps, BothStoresAgreeOnJsonIndexesAndNumberAggregates) {
  Seed();
  Thing t = Make("j2", "json");
  // The digits are chosen to tell positions from keys. arr.2 is the third element, 5, while arr.1
  // is 2 and so must not match 5. Under m the same "2" is an object key, and deep.0.1.k goes
  // through two arrays to reach 7.
  ASSERT_FALSE(json::Unmarshal(R"({"arr":[1,2,5],"m":{"2":"x"},"deep":[[0,{"k":7}]]})", t.Data));
  ASSERT_FALSE(store_->Save(ctx_, project_, "thing", Model::Of(t)).err);
  struct Case {
    const char* filter;
    IdList want;
  };
  for (const Case& c : std::vector<Case>{{R"({"data.arr.2":5})", {"j2"}},
                                         {R"({"data.arr.1":5})", {}},
                                         {R"({"data.m.2":"x"})", {"j2"}},
                                         {R"({"data.deep.0.1.k":7})", {"j2"}}}) {
    EXPECT_EQ(Matching(c.filter), c.want) << c.filter;
  }

  const size_t before = LogSize();
  // A text, a time, a JSON and a boolean column, with the JSON one nested inside another
  // aggregate, so the check of the column type has to look at inner aggregates too.
  for (const char* groups : {R"({"amount":{"$sum":"$name"}})", R"({"amount":{"$avg":"$createTime"}})",
                             R"({"amount":{"$max":{"$sum":"$data"}}})", R"({"amount":{"$sum":"$done"}})"}) {
    std::vector<Thing> out;
    QueryOption o = Option(std::string(R"({"groupBy":{"name":""},"groupFields":)") + groups + "}");
    Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(out));
    ASSERT_NE(Response(r.err), nullptr) << groups;
    EXPECT_EQ(Response(r.err)->StatusCode, 400) << groups;
    // A failed statement, such as a duplicate key, answers with status 400 as well. Only the code
    // tells this refusal from the 100030001 of those failures.
    EXPECT_EQ(Response(r.err)->Code, 100020001) << groups;
  }
  EXPECT_EQ(LogSize(), before);
  std::vector<Thing> sums;
  QueryOption o = Option(R"({"groupBy":{"name":""},"groupFields":{"amount":{"$sum":"$amount"}},"sort":{"name":1}})");
  Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(sums));
  ASSERT_FALSE(r.err) << r.err.Text();
  // The five seeded names and "json". The sum for "alpha" is 10.5 + 30 = 40.5; all three are exact
  // in binary, so a plain equality holds.
  ASSERT_EQ(sums.size(), 6u);
  EXPECT_EQ(sums[1].Name, "alpha");
  EXPECT_EQ(sums[1].Amount, 40.5);
}

// A read into a model made by Each gets its rows as the server sends them: every row once, in order, long values
// whole; a callback that stops ends the read with its error, and the store's connections serve the next reads.
TEST_P(StoreOps, AnEachReadHandsEveryRowOnInOrderAndStopsWhenAsked) {
  constexpr int kRows = 1000;
  std::vector<Thing> rows;
  for (int i = 0; i < kRows; ++i) {
    // The zero padding makes text order equal to number order, so sorting by id gives the order of
    // i and "e0000" comes first.
    Thing t = Make(fmt::format("e{:04d}", i), "each", i);
    t.Data = json::Value{{"pad", std::string(300, 'x')}, {"i", i}};
    rows.push_back(std::move(t));
  }
  ASSERT_FALSE(store_->Save(ctx_, project_, "thing", Model::Of(rows)).err);
  // With a filter (bound values) and without one (a plain text statement on MySQL).
  for (const char* query : {R"({"filter":{"name":"each"},"sort":{"id":1}})", R"({"sort":{"id":1}})"}) {
    SCOPED_TRACE(query);
    std::vector<std::string> ids;
    bool whole = true;
    Result<int64_t> r =
        store_->FindFilter(ctx_, project_, "thing", Option(query), Model::Each<Thing>([&](Thing& t) -> Error {
                             ids.push_back(t.Id);
                             // Gathers the check of all rows into one flag, so a fault shows up as
                             // one failure and not as up to a thousand. A value cut short would
                             // fail the length test.
                             whole = whole && t.Data.is_object() && t.Data.value("pad", "").size() == 300;
                             return nullptr;
                           }));
    ASSERT_FALSE(r.err) << r.err.Text();
    // This test doesn't call Seed, so the table holds nothing but these rows, and the query
    // without a filter must return the same thousand.
    ASSERT_EQ(ids.size(), static_cast<size_t>(kRows));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.front(), "e0000");
    EXPECT_TRUE(whole);
  }
  const Error enough = errors::Plain("enough");
  // Eight rounds are more than the four connections SetUp allows. If each stopped read kept its
  // connection, the pool would run dry before the loop ended.
  for (int round = 0; round < 8; ++round) {
    int seen = 0;
    Result<int64_t> r =
        store_->FindFilter(ctx_, project_, "thing", Option(R"({"filter":{"name":"each"}})"),
                           Model::Each<Thing>([&](Thing&) -> Error { return ++seen == 100 ? enough : nullptr; }));
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(errors::Is(r.err, enough)) << r.err.Text();
    // Exactly 100 of the 1000 rows: the callback must not be called again after it has returned an
    // error.
    EXPECT_EQ(seen, 100);
  }
  EXPECT_EQ(Matching(R"({"name":"each","n":{"$lt":3}})"), (IdList{"e0000", "e0001", "e0002"}));
}

// The inner "$sum" carries SQL text where a column belongs. Find, count and delete take the same
// groups and must all refuse them the same way.
TEST_P(StoreOps, NestedAggregateInjectionIsRefusedBeforeAnyStatement) {
  Seed();
  const size_t before = LogSize();
  std::vector<json::Value> out;
  QueryOption o = Option(R"({"groupBy":{"name":""},"groupFields":{"x":{"$sum":{"$sum":"1) FROM thing; --"}}}})");
  // All three calls have run by the time the first result is checked, so the log size and the row
  // count after the loop cover them together.
  for (auto r :
       {store_->FindFilter(ctx_, project_, "thing", o, Model::Of(out)),
        store_->Count(ctx_, project_, "thing", o, Model::Of(out)), store_->DeleteFilter(ctx_, project_, "thing", o)}) {
    ASSERT_NE(Response(r.err), nullptr);
    EXPECT_EQ(Response(r.err)->StatusCode, 400);
    EXPECT_EQ(Response(r.err)->Code, 100020001);
    EXPECT_EQ(r.unchecked_value(), 0);
  }
  EXPECT_EQ(LogSize(), before);
  // The delete was given the same option, so all six rows still being there shows that it removed
  // nothing.
  EXPECT_EQ(Matching("{}").size(), 6u);
}

TEST_P(StoreOps, ListFlowCountsOnlyWhenAsked) {
  Seed();
  std::vector<Thing> out;
  QueryOption both = Option(R"({"withoutBody":true,"withCount":true,"filter":{"name":"alpha"}})");
  Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", both, Model::Of(out));
  ASSERT_FALSE(r.err);
  // Both "alpha" rows are counted although no list was read.
  EXPECT_EQ(r.value(), 2);
  EXPECT_TRUE(out.empty());
  QueryOption neither = Option(R"({"filter":{"name":"alpha"},"limit":1,"project":{"id":1,"":1}})");
  r = store_->FindFilter(ctx_, project_, "thing", neither, Model::Of(out));
  ASSERT_FALSE(r.err) << r.err.Text();
  // One row was read, but the returned number is a count only when withCount is set. Callers can't
  // use it as the size of the list.
  EXPECT_EQ(r.value(), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name, "");  // only the id was selected
}

// A list query has a bound of its own, under its caller's: one that cannot finish (here behind a lock another
// session holds) is stopped there with a clear error and gives its connection back, while the caller's context goes on.
TEST_P(StoreOps, AListQueryStopsAtItsOwnBound) {
  Seed();
  const bool pg = GetParam() == Dialect::kPostgres;
  // Begin is called on the concrete db::DB, hence the cast. The transaction takes one connection
  // of the same pool and leaves others for the reads that are to be blocked.
  auto* root = dynamic_cast<db::DB*>(store_->DB());
  ASSERT_NE(root, nullptr);
  auto begun = root->Begin(ctx_);
  ASSERT_FALSE(begun.err) << begun.err.Text();
  std::unique_ptr<db::Tx> tx = std::move(begun.value());
  const std::string table = pg ? "\"" + project_ + "\".\"thing\"" : "`" + project_ + "`.`thing`";
  // Ordinary row locks would not hold up a plain SELECT. ACCESS EXCLUSIVE is the PostgreSQL mode
  // that does, and it needs an open transaction; a WRITE table lock in MySQL shuts out every other
  // session.
  Result<int64_t> locked = tx->Exec(
      ctx_, db::Fragment(pg ? "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE" : "LOCK TABLES " + table + " WRITE"));
  ASSERT_FALSE(locked.err) << locked.err.Text();
  // Set after the seeding and the locking, and short beside the caller's 20 seconds, so the list's
  // own bound is the one that runs out first.
  store_->SetListTimeout(std::chrono::milliseconds(300));
  std::vector<Thing> out;
  // Read whole, and row by row as the server sends them: the same clear error either way.
  const std::vector<std::pair<const char*, Model>> reads = {
      {"whole", Model::Of(out)}, {"row by row", Model::Each<Thing>([](Thing&) -> Error { return nullptr; })}};
  for (const auto& [name, model] : reads) {
    SCOPED_TRACE(name);
    // The caller's own deadline, far later, only against a hang.
    auto [caller, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(20));
    Result<int64_t> r = store_->FindFilter(caller, project_, "thing", Option(R"({"filter":{}})"), model);
    cancel();
    ASSERT_TRUE(r.err);
    // The text is what tells the two limits apart: any error would satisfy the check above,
    // including one from the caller's deadline.
    EXPECT_NE(r.err.Text().find("列表查询超过时限已停止,请缩小查询范围"), std::string::npos) << r.err.Text();
  }
  // MySQL ties table locks to the session and a rollback doesn't release them. Without this the
  // lock would live on with the connection and block the last read of the test.
  if (!pg) {
    ASSERT_FALSE(tx->Exec(ctx_, db::Fragment("UNLOCK TABLES")).err);
  }
  (void)tx->Rollback();  // the lock goes with the transaction
  tx.reset();
  // The bound is per query: the next list runs once nothing holds it up.
  Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", Option(R"({"filter":{}})"), Model::Of(out));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(out.size(), 6u);
}

// Shows what each operation answers when its storage is missing: an operation by id or by model
// gives 404, one by filter gives zero rows without an error, and a plain delete gives the store's
// error. Only a save creates what it needs.
TEST_P(StoreOps, SelfRepairFamilyInAMissingProjectAndTable) {
  const Model none;
  Thing t = Make("x1", "one");
  std::vector<Thing> list;
  ColumnMap cols;
  // Twice: with no database or schema, then with one but without the table.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "no project" : "no table");
    // "keep" is a marker: a find that fails must leave the caller's record as it was.
    Thing result = Make("keep");
    auto found = store_->FindByID(ctx_, project_, "thing", "x1", Model::Of(result));
    ASSERT_NE(Response(found), nullptr);
    EXPECT_EQ(Response(found)->StatusCode, 404);
    EXPECT_EQ(Response(found)->Code, 100030002);
    EXPECT_EQ(Response(found)->Message, "资源不存在");
    EXPECT_EQ(result.Id, "keep");
    for (auto r : {store_->UpdateByID(ctx_, project_, "thing", "x1", Model::Of(t)),
                   store_->ReplaceByID(ctx_, project_, "thing", "x1", Model::Of(t)),
                   store_->UpdateModel(ctx_, project_, "thing", Model::Of(t)),
                   store_->ReplaceModel(ctx_, project_, "thing", Model::Of(t))}) {
      ASSERT_NE(Response(r.err), nullptr);
      EXPECT_EQ(Response(r.err)->StatusCode, 404);
      // The writes answer 404 like FindByID but with another code, 100030001 instead of 100030002.
      EXPECT_EQ(Response(r.err)->Code, 100030001);
      EXPECT_EQ(r.unchecked_value(), 0);
    }
    QueryOption f = Option(R"({"filter":{"name":"one"},"withCount":true})");
    // For a filter, a missing table is the same as no matching row. This holds for the update and
    // the replace as well as for the reads.
    for (auto r : {store_->FindFilter(ctx_, project_, "thing", f, Model::Of(list)),
                   store_->Count(ctx_, project_, "thing", f, Model::Of(t)),
                   store_->FindFilterTable(ctx_, project_, "thing", f, Model::Of(list), cols),
                   store_->FindManyWithType(ctx_, project_, "thing", f, Model::Of(t), Model::Of(list)),
                   store_->UpdateFilter(ctx_, project_, "thing", f, Model::Of(t)),
                   store_->ReplaceFilter(ctx_, project_, "thing", f, Model::Of(t))}) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.value(), 0);
    }
    // Plain operations have no repair.
    Error del = store_->DeleteByID(ctx_, project_, "thing", "x1");
    // Deleting an id that has no row is no error, as UpdateAndReplaceRules shows, so a failure
    // here means the table still doesn't exist: none of the calls above has created it.
    ASSERT_NE(Response(del), nullptr);
    EXPECT_EQ(Response(del)->StatusCode, 400);
    EXPECT_EQ(Response(del)->Code, 100030001);
    ASSERT_FALSE(store_->CreateDB(project_));
  }

  // The first save of a project creates what is missing, in one call.
  ASSERT_FALSE(store_->DropDB(project_));
  Result<int64_t> n = store_->Save(ctx_, project_, "thing", Model::Of(t));
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value(), 1);
  Thing back = Make("keep");
  // With the table in place, an unknown id is no error and leaves the record alone. The 404 above
  // is for missing storage, not for a missing row.
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "nope", Model::Of(back)));
  EXPECT_EQ(back.Id, "keep");
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "x1", Model::Of(back)));
  EXPECT_EQ(back.Name, "one");

  // A duplicate key is a plain store error, with no repair.
  const size_t before = LogSize();
  n = store_->Save(ctx_, project_, "thing", Model::Of(t));
  ASSERT_NE(Response(n.err), nullptr);
  EXPECT_EQ(Response(n.err)->StatusCode, 400);
  EXPECT_EQ(Response(n.err)->Code, 100030001);
  // 23505 is PostgreSQL's SQLSTATE for a unique violation and 1062 is MySQL's error number for a
  // duplicate entry.
  EXPECT_NE(n.err.Text().find(GetParam() == Dialect::kPostgres ? "23505" : "1062"), std::string::npos) << n.err.Text();
  // One entry is the failed insert itself. A repair or a second try would have logged more.
  EXPECT_EQ(LogSize() - before, 1u);
}

TEST_P(StoreOps, ANewFieldIsMigratedByTheFirstUpdateThatNeedsIt) {
  Seed();
  ThingV2 v2;
  // Only the key and the new field are set; Name stays empty, so the check of "beta" below shows
  // that the retried update still skips zero fields.
  v2.Id = "r2";
  v2.Extra = "more";
  Result<int64_t> n = store_->UpdateByID(ctx_, project_, "thing", "r2", Model::Of(v2));
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value(), 1);
  ThingV2 back;
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "r2", Model::Of(back)));
  EXPECT_EQ(back.Extra, "more");
  EXPECT_EQ(back.Name, "beta");  // a zero field is not written

  // A failure that fits no class: the text rule migrates and runs once more, the class-only rule does not.
  if (GetParam() == Dialect::kPostgres) {
    // n is an integer, and PostgreSQL has no LIKE for integers: it answers that the operator "does
    // not exist". Those words resemble a missing table or column, so a rule that goes by the text
    // takes the error for one. MySQL converts the number to text and doesn't fail, so the case is
    // for PostgreSQL only.
    QueryOption o = Option(R"({"filter":{"n":{"$regex":"1"}}})");
    std::vector<Thing> out;
    size_t before = LogSize();
    Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(out));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("does not exist"), std::string::npos) << r.err.Text();
    // Counts how often the filtered SELECT was sent, leaving out the statements of the migration,
    // which lack this WHERE.
    auto selects = [&](size_t from) {
      int count = 0;
      for (const auto& e : LogSince(from)) count += e.find("WHERE \"n\" like $1") != std::string::npos;
      return count;
    };
    // The first try and one more after the migration; the error that remains is then returned.
    EXPECT_EQ(selects(before), 2);
    before = LogSize();
    r = store_->FindManyWithType(ctx_, project_, "thing", o, Model::Of(out), Model::Of(out));
    ASSERT_TRUE(r.err);
    // A second repair around FindFilter would send another pair and make this 4.
    EXPECT_EQ(selects(before), 2);  // FindFilter's own repair only
  }
}

TEST_P(StoreOps, UpdateAndReplaceRules) {
  Seed();
  // A set optional is written also when false; a plain false is not.
  Thing patch;
  // False and zero are the values a partial update normally skips. Because both fields are
  // optionals that hold a value, they are written, while Done, a plain false, leaves the stored
  // true in place.
  patch.Flag = false;
  patch.N = 0;
  ASSERT_FALSE(store_->UpdateByID(ctx_, project_, "thing", "r2", Model::Of(patch)).err);
  Thing back;
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "r2", Model::Of(back)));
  EXPECT_EQ(back.Flag, std::optional<bool>(false));
  EXPECT_EQ(back.N, std::optional<int64_t>(0));
  EXPECT_TRUE(back.Done);
  EXPECT_EQ(back.Name, "beta");

  // A map writes every key.
  json::Value m = {{"name", "B"}, {"n", nullptr}};
  ASSERT_FALSE(store_->UpdateByID(ctx_, project_, "thing", "r2", m).err);
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "r2", Model::Of(back)));
  EXPECT_EQ(back.Name, "B");
  EXPECT_FALSE(back.N.has_value());

  // Replacing writes every column; an item without a key takes the id, another key is refused.
  Thing whole = Make("", "whole", 9);
  Result<int64_t> n = store_->ReplaceByID(ctx_, project_, "thing", "r3", Model::Of(whole));
  ASSERT_FALSE(n.err) << n.err.Text();
  // The record passed in is changed: it now carries the key it was stored under.
  EXPECT_EQ(whole.Id, "r3");
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "r3", Model::Of(back)));
  EXPECT_EQ(back.Name, "whole");
  EXPECT_FALSE(back.Done);
  // Replacing, unlike updating, also writes what is empty, so the seeded document is gone and Done
  // is back to false.
  EXPECT_TRUE(back.Data.is_null());
  Thing other = Make("r4", "hijack");
  n = store_->ReplaceByID(ctx_, project_, "thing", "r3", Model::Of(other));
  ASSERT_NE(Response(n.err), nullptr);
  EXPECT_EQ(Response(n.err)->StatusCode, 400);
  // The refusal has to protect the other row as well: r4 must not take over the content meant for
  // r3.
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "r4", Model::Of(back)));
  EXPECT_EQ(back.Name, "gamma");
  // A replace of an id without a row inserts it.
  Thing fresh = Make("", "fresh");
  ASSERT_FALSE(store_->ReplaceByID(ctx_, project_, "thing", "r9", Model::Of(fresh)).err);
  EXPECT_EQ(Matching(R"({"name":"fresh"})"), IdList{"r9"});

  // Writes by filter refuse entries that give no condition instead of touching every row.
  for (const char* filter : {R"({"id":{"$in":"r1"}})", R"({"name":{"$regex":""}})", R"({"$or":"x"})",
                             R"({"n":{"$exists":1}})", R"({"data.k":[]})", R"({"name":{}})", R"({"$not":{}})",
                             R"({"name":{"$not":{}}})", R"({"$and":{}})", R"({"$and":[]})", R"({"$or":{}})"}) {
    QueryOption o = Option(std::string(R"({"filter":)") + filter + "}");
    json::Value set = {{"name", "wide"}};
    for (auto r :
         {store_->UpdateFilter(ctx_, project_, "thing", o, set), store_->DeleteFilter(ctx_, project_, "thing", o),
          store_->ReplaceFilter(ctx_, project_, "thing", o, Model::Of(whole))}) {
      ASSERT_NE(Response(r.err), nullptr) << filter;
      EXPECT_EQ(Response(r.err)->StatusCode, 400);
      EXPECT_EQ(r.unchecked_value(), 0);
    }
  }
  EXPECT_EQ(Matching(R"({"name":"wide"})"), IdList{});
  // The six seeded rows and r9, which the replace above inserted. None of the refused deletes
  // removed any.
  EXPECT_EQ(Matching("{}").size(), 7u);

  // An empty filter is refused by the data-access layer.
  Result<int64_t> d = store_->DeleteFilter(ctx_, project_, "thing", QueryOption{});
  ASSERT_NE(Response(d.err), nullptr);
  EXPECT_EQ(Response(d.err)->Code, 100030001);
  EXPECT_EQ(d.err.Text(), "WHERE conditions required");
  json::Value set = {{"name", "all"}};
  EXPECT_EQ(store_->UpdateMany(ctx_, project_, "thing", QueryOption{}, set).err.Text(), "WHERE conditions required");

  // Writes by filter that do have conditions.
  n = store_->UpdateFilter(ctx_, project_, "thing", Option(R"({"filter":{"name":{"$regex":"abc"}}})"), set);
  ASSERT_FALSE(n.err) << n.err.Text();
  // r5 "abc_x" and r6 "xabc" both contain "abc" and are renamed to "all", so the delete that
  // follows finds the same two rows.
  EXPECT_EQ(n.value(), 2);
  n = store_->DeleteFilter(ctx_, project_, "thing", Option(R"({"filter":{"name":"all"}})"));
  ASSERT_FALSE(n.err);
  EXPECT_EQ(n.value(), 2);
  ASSERT_FALSE(store_->DeleteByID(ctx_, project_, "thing", "r1"));
  ASSERT_FALSE(store_->DeleteByID(ctx_, project_, "thing", "r1"));  // no row is no error
  EXPECT_EQ(Matching("{}"), (IdList{"r2", "r3", "r4", "r9"}));

  // Raw conditions of the store itself.
  std::vector<Thing> out;
  // Raw conditions use "?" on both dialects, though PostgreSQL's own placeholders are numbered.
  // Only the quoting of names is left to the caller. The two values match r4 and r9.
  ASSERT_FALSE(store_->FindWhere(ctx_, project_, "thing", Model::Of(out),
                                 GetParam() == Dialect::kPostgres ? "\"name\" = ? OR id = ?" : "`name` = ? OR id = ?",
                                 {std::string("gamma"), std::string("r9")}));
  EXPECT_EQ(out.size(), 2u);
  Result<int64_t> c = store_->CountWhere(ctx_, project_, "thing", "id = ?", {std::string("r2")});
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.value(), 1);
  // One placeholder and no value has to give an error, not a count.
  EXPECT_TRUE(store_->CountWhere(ctx_, project_, "thing", "id = ?", {}).err);
}

// All three attempts insert the same key t1. If a rollback had kept the row, the last insert would
// fail as a duplicate, so the final commit also confirms the two rollbacks.
TEST_P(StoreOps, TransactionsCommitOrRollBack) {
  Seed();
  Thing a = Make("t1", "in tx");
  Error err = store_->Transaction(ctx_, [&](SimpleClient& tx) -> Error {
    if (auto r = tx.Create(ctx_, project_, "thing", Model::Of(a)); r.err) return r.err;
    return errors::Plain("changed my mind");
  });
  EXPECT_EQ(err.Text(), "changed my mind");
  EXPECT_TRUE(Matching(R"({"id":"t1"})").empty());

  // An exception has to roll back as a returned error does, and then reach the caller with its
  // type unchanged.
  EXPECT_THROW(store_->Transaction(ctx_,
                                   [&](SimpleClient& tx) -> Error {
                                     (void)tx.Create(ctx_, project_, "thing", Model::Of(a));
                                     throw std::runtime_error("boom");
                                   }),
               std::runtime_error);
  EXPECT_TRUE(Matching(R"({"id":"t1"})").empty());

  err = store_->Transaction(ctx_, [&](SimpleClient& tx) -> Error {
    if (auto r = tx.Create(ctx_, project_, "thing", Model::Of(a)); r.err) return r.err;
    json::Value set = {{"name", "seen"}};
    auto r = tx.Update(ctx_, project_, "thing", "t1", set);
    if (r.err) return r.err;
    // Reads inside see the transaction's own writes.
    std::vector<Thing> out;
    auto f =
        tx.FindMany(ctx_, project_, "thing", Option(R"({"filter":{"name":"seen"},"withCount":true})"), Model::Of(out));
    if (f.err) return f.err;
    // The value is 1 only because the query asks for withCount. An error returned here would roll
    // back and show up in the check of err below.
    return f.value() == 1 ? nullptr : errors::Plain("not seen");
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Matching(R"({"name":"seen"})"), IdList{"t1"});

  // A statement fails inside and the callback goes on without returning an error. PostgreSQL aborts the whole
  // transaction and answers the COMMIT with ROLLBACK: that is a failure, and nothing is kept. MySQL fails only
  // the statement and commits the rest.
  Thing dup = Make("r1", "dup");
  Thing b = Make("t2", "after");
  bool failedInside = false;
  err = store_->Transaction(ctx_, [&](SimpleClient& tx) -> Error {
    // The error is kept in a flag but not returned, so as far as the store can tell from the
    // callback, all went well and it tries to commit.
    failedInside = static_cast<bool>(tx.Create(ctx_, project_, "thing", Model::Of(dup)).err);
    (void)tx.Create(ctx_, project_, "thing", Model::Of(b));  // PostgreSQL refuses it too: the transaction is aborted
    return nullptr;
  });
  EXPECT_TRUE(failedInside);
  if (GetParam() == Dialect::kPostgres) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("rolled the transaction back"), std::string::npos) << err.Text();
    EXPECT_TRUE(Matching(R"({"id":"t2"})").empty());
  } else {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Matching(R"({"id":"t2"})"), IdList{"t2"});
  }
  // The duplicate is kept on neither dialect; only the fate of t2 differs.
  EXPECT_EQ(Matching(R"({"name":"dup"})"), IdList{});
}

TEST_P(StoreOps, IntegerValuesBeyondDoublePrecisionDigitsBind) {
  Seed();
  Thing big = Make("b1", "big", int64_t{10000000000000000});
  // Between 2^56 and 2^57 doubles are 16 apart. This number is a multiple of 16, so it survives
  // the way through a double unchanged and can be matched by equality; a neighbour such as ...681
  // could not.
  Thing bigger = Make("b2", "bigger", int64_t{123456789012345680});
  std::vector<Thing> rows = {big, bigger};
  ASSERT_FALSE(store_->Save(ctx_, project_, "thing", Model::Of(rows)).err);
  // Numbers of filter documents are doubles: 1e16 and up must still bind as integers.
  EXPECT_EQ(Matching(R"({"n":10000000000000000})"), IdList{"b1"});
  EXPECT_EQ(Matching(R"({"n":{"$gte":1e16}})"), (IdList{"b1", "b2"}));
  EXPECT_EQ(Matching(R"({"n":{"$in":[1e17, 123456789012345680]}})"), IdList{"b2"});
  json::Value set = {{"n", 2e16}};
  QueryOption o = Option(R"({"filter":{"n":{"$gte":1e16,"$lt":1e17}}})");
  Result<int64_t> n = store_->UpdateFilter(ctx_, project_, "thing", o, set);
  ASSERT_FALSE(n.err) << n.err.Text();
  // The range starts at 1e16 inclusive and ends before 1e17, so it takes b1 but not b2, whose n is
  // about 1.23e17.
  EXPECT_EQ(n.value(), 1);
  Thing back;
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "b1", Model::Of(back)));
  EXPECT_EQ(back.N, std::optional<int64_t>(20000000000000000));
}

TEST_P(StoreOps, JsonColumnsUseTheCodecAndReadBackAsDocuments) {
  Seed();
  Thing t = Make("j1", "json");
  // Decoded documents hold doubles: 5 and 10^16 must be stored as 5 and 10000000000000000.
  ASSERT_FALSE(json::Unmarshal(R"({"v":5,"big":10000000000000000,"sub":{"k":"a<b"}})", t.Data));
  ASSERT_FALSE(store_->Save(ctx_, project_, "thing", Model::Of(t)).err);
  EXPECT_EQ(Matching(R"({"data.v":5})"), IdList{"j1"});
  EXPECT_EQ(Matching(R"({"data.big":10000000000000000})"), IdList{"j1"});
  EXPECT_EQ(Matching(R"({"data.sub.k":"a<b"})"), IdList{"j1"});
  // A map update writes its documents the same way.
  json::Value set;
  // Written as 7.0 but found as 7 below. The update replaces the whole document of r5, including
  // its former "unit".
  ASSERT_FALSE(json::Unmarshal(R"({"data":{"v":7.0}})", set));
  ASSERT_FALSE(store_->UpdateByID(ctx_, project_, "thing", "r5", set).err);
  EXPECT_EQ(Matching(R"({"data.v":7})"), IdList{"r5"});

  // Untyped rows read a JSON column as a document on both dialects, as typed records do.
  std::vector<json::Value> rows;
  Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", Option(R"({"filter":{"id":"j1"}})"), Model::Of(rows));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(rows.size(), 1u);
  // A column handed over as text would arrive here as a JSON string, and the lookups below would
  // not work on it.
  ASSERT_TRUE(rows[0]["data"].is_object()) << rows[0]["data"].dump();
  EXPECT_EQ(rows[0]["data"]["v"], 5);
  EXPECT_EQ(rows[0]["data"]["sub"]["k"], "a<b");
  Thing back;
  ASSERT_FALSE(store_->FindByID(ctx_, project_, "thing", "j1", Model::Of(back)));
  EXPECT_EQ(back.Data["big"], 1e16);
}

// The grouped column is also named in the projection, and there is no aggregate. The query must
// still run, and the count must still be that of the groups, 5 for six rows.
TEST_P(StoreOps, GroupedCountWithAProjectionOfTheGroupedColumn) {
  Seed();
  std::vector<json::Value> out;
  QueryOption o = Option(R"({"withCount":true,"project":{"name":1},"groupBy":{"name":""},"sort":{"name":1}})");
  Result<int64_t> r = store_->FindFilter(ctx_, project_, "thing", o, Model::Of(out));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value(), 5);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]["name"], "abc_x");
}

// The dialect name becomes the part of the test name after the slash, which SetUp cuts off. Both
// runs of a test thus use the same project name, each on its own server.
INSTANTIATE_TEST_SUITE_P(Dialects, StoreOps, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
}  // namespace dms::sqlstore
