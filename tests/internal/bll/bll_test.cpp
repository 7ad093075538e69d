// The business objects over in-memory ports: validation, joins, the container states, the event trigger.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>

#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/model/model/model.h"
#include "internal/wire/pool_runner.h"
#include "tests/internal/bll/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace dms::bll {
namespace {

// An error that is no response, or no error at all, gives 0. Comparing with a nonzero code
// therefore fails on both, but a 0 here does not prove success.
int64_t Code(const Error& err) {
  auto* r = errors::AsResponse(err);
  return r ? r->Code : 0;
}
// regex_match must cover the whole string, so 23 or 25 digits fail, and so do uppercase hex
// letters.
bool IsObjectID(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{24}")); }
// Going through Marshal and back lets a test look at field names and left-out fields as a client
// would see them, which the C++ record does not show.
json::Value ToJSON(const auto& v) {
  auto text = json::Marshal(v);
  EXPECT_FALSE(text.err);
  return json::Value::parse(text.value());
}

// ---- instances

struct InstanceFixture {
  // The ports are declared before bll because members are built in order and bll is built from the
  // objects these pointers hold. Moving bll above them would dereference pointers not yet set.
  std::shared_ptr<fakes::Instances> store = std::make_shared<fakes::Instances>();
  std::shared_ptr<fakes::Platform> platform = std::make_shared<fakes::Platform>();
  std::shared_ptr<fakes::Containers> containers = std::make_shared<fakes::Containers>();
  DriverInstanceBase bll{*store, *platform, *containers};

  // Puts the row straight into the store, past the checks of Create, and sets no group id. The
  // user is u1 for each row, so a test that reads a row with its user must add u1 to the platform.
  void Add(const std::string& id, const std::string& name, const std::string& driverType) {
    entity::DriverInstance row;
    row.ID = id;
    row.Name = name;
    row.DriverType = driverType;
    row.RunMode = "one";
    row.UserId = "u1";
    store->rows.rows.push_back(row);
  }
};

TEST(DriverInstanceTest, CreateValidatesInOrder) {
  InstanceFixture f;
  f.Add("taken", "used", "m1");
  // All five arguments are strings, so a swapped pair still compiles. The order is id, name,
  // driver type, run mode, distribution.
  auto make = [](std::string id, std::string name, std::string type, std::string mode, std::string dist) {
    entity::DriverInstanceSchema s;
    s.ID = id;
    s.Name = name;
    s.DriverType = type;
    s.RunMode = mode;
    s.Distributed = dist;
    return s;
  };
  struct Case {
    const char* name;
    entity::DriverInstanceSchema rec;
    int64_t code;
    const char* field;
  };
  // Each case breaks one rule and keeps the other fields acceptable. An empty id is not an error:
  // the "taken name" case has one and still gets as far as the name check. An id of two spaces is
  // refused, so blank and empty differ here.
  const std::vector<Case> cases = {
      {"no driver type", make("", "n", "", "one", "all"), 130030008, "driverType"},
      {"run mode compared with case", make("", "n", "m", "One", "all"), 130030009, "runMode"},
      {"cluster without distribution", make("", "n", "m", "cluster", ""), 130030010, "distributed"},
      {"one with another distribution", make("", "n", "m", "one", "All"), 130030010, "distributed"},
      {"blank id", make("  ", "n", "m", "node", ""), 130030011, "id"},
      {"taken id", make("taken", "n", "m", "one", "average"), 130030012, "id"},
      {"blank name", make("", "  ", "m", "one", "customized"), 130030013, "name"},
      {"taken name", make("", "used", "m", "one", "all"), 130030016, "name"},
  };
  // Taken by value because Create writes to the record it is given, as the generated id below
  // shows, and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Error err = f.bll.Create(Context(), "p1", "caller", c.rec);
    EXPECT_EQ(Code(err), c.code);
    // Stops the test before the next lines read Field and StatusCode through a null pointer.
    ASSERT_NE(errors::AsResponse(err), nullptr);
    EXPECT_EQ(errors::AsResponse(err)->Field, c.field);
    EXPECT_EQ(errors::AsResponse(err)->StatusCode, 400);
  }
  // The one row is the one added at the start, so none of the eight refused records reached the
  // store.
  EXPECT_EQ(f.store->rows.rows.size(), 1u);

  // A node takes any distribution; the caller is the user whatever the body says.
  entity::DriverInstanceSchema ok = make("", "fresh", "m", "node", "whatever");
  entitys::UserSchema other;
  other.ID = "someone-else";
  ok.User = other;
  ASSERT_FALSE(f.bll.Create(Context(), "p1", "caller", ok));
  // The generated id is written back into the caller's record, and the stored row below carries
  // the same one.
  EXPECT_TRUE(IsObjectID(ok.ID));
  ASSERT_EQ(f.store->rows.rows.size(), 2u);
  const auto& stored = f.store->rows.rows.back();
  EXPECT_EQ(stored.ID, ok.ID);
  EXPECT_TRUE(IsObjectID(stored.GroupId));
  // The group id is generated on its own and is not a copy of the instance id.
  EXPECT_NE(stored.GroupId, stored.ID);
  EXPECT_EQ(stored.UserId, "caller");
}

TEST(DriverInstanceTest, UpdateChecksOnlyAGivenName) {
  InstanceFixture f;
  f.Add("a1", "first", "m1");
  f.Add("a2", "second", "m1");
  entity::DriverInstanceSchema rec;
  rec.ID = "ignored";
  rec.Name = "first";
  // The name "first" is already in the store, but on row a1 itself, so the duplicate check has to
  // leave out the row being changed.
  EXPECT_FALSE(f.bll.Update(Context(), "p1", "a1", rec));  // its own name
  ASSERT_EQ(f.store->rows.updates.size(), 1u);
  // The id comes from the argument, and the "ignored" in the body does not reach the store.
  EXPECT_EQ(f.store->rows.updates[0].ID, "a1");
  EXPECT_EQ(f.store->rows.updates[0].Disable, false);
  rec.Name = "second";
  // The same name check guards Replace: "second" belongs to a2, so a1 cannot take it.
  EXPECT_EQ(Code(f.bll.Replace(Context(), "p1", "a1", rec)), 130030016);
  // An empty name counts as not given here and passes, while Create refuses a blank one.
  rec.Name = "";
  EXPECT_FALSE(f.bll.Replace(Context(), "p1", "a1", rec));
}

TEST(DriverInstanceTest, ListWithContainerStates) {
  struct Case {
    const char* runEnv;
    std::string container;
  };
  // The container name looked up depends on the run environment. With project p1, instance a1 and
  // type m1, docker and k3s give p1-a1-m1, windows gives a1-m1 without the project, and another
  // environment falls back to the instance's own name.
  const std::vector<Case> cases = {
      {"docker", "p1-a1-m1"}, {"k3s", "p1-a1-m1"}, {"windows", "a1-m1"}, {"other", "inst-name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runEnv);
    InstanceFixture f;
    f.Add("a1", "inst-name", "m1");
    f.Add("a2", "lonely", "m2");
    f.containers->info.RunEnv = c.runEnv;
    // The name appears twice with different states, so a lookup that stopped at the first match
    // would answer "stale".
    f.containers->info.Services = {{"unrelated", "exited"}, {c.container, "stale"}, {c.container, "running"}};
    sqlstore::QueryOption q;
    // State is worked out from the container list rather than stored, so its key in the projection
    // is a request to look the containers up and must not go on to the store.
    q.Project = json::Value{{"state", 1}, {"driverType", 1}};
    auto page = f.bll.Query(Context(), "p1", q);
    ASSERT_FALSE(page.err) << page.err.Text();
    EXPECT_EQ(q.Project, (json::Value{{"driverType", 1}})) << "state leaves the caller's projection";
    ASSERT_EQ(page.value().Items.size(), 2u);
    EXPECT_EQ(page.value().Items[0].State, "running") << "the later of two same names wins";
    // An instance without a container gets "none". That differs from the empty state of a list
    // that was not asked for states, as the next loop shows.
    EXPECT_EQ(page.value().Items[1].State, "none");
  }
  // The number 1 asks for states. True, the text "1" and 0 do not, so the containers are not
  // listed, but the key is still taken out of the projection.
  for (json::Value notOne : {json::Value(true), json::Value("1"), json::Value(0)}) {
    InstanceFixture f;
    f.Add("a1", "n", "m1");
    sqlstore::QueryOption q;
    q.Project = json::Value{{"state", notOne}};
    auto page = f.bll.Query(Context(), "p1", q);
    ASSERT_FALSE(page.err);
    EXPECT_EQ(f.containers->listCalls, 0);
    EXPECT_EQ(page.value().Items[0].State, "");
    EXPECT_TRUE(q.Project.empty());
  }
}

TEST(DriverInstanceTest, GetAndDelete) {
  InstanceFixture f;
  f.Add("a1", "n", "m1");
  f.platform->AddUser("u1");
  auto missing = f.bll.Get(Context(), "p1", "nope");
  EXPECT_TRUE(errors::Is(missing.err, errors::ErrNotFound));
  auto got = f.bll.Get(Context(), "p1", "a1");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value().User->Name, "user u1");
  // A row without a user id cannot be joined, and Get answers an error instead of a record with no
  // user.
  f.store->rows.rows[0].UserId = "";
  EXPECT_EQ(Code(f.bll.Get(Context(), "p1", "a1").err), 130030020);

  // The row is looked for first: when it does not exist, no container removal is tried.
  EXPECT_TRUE(errors::Is(f.bll.Delete(Context(), "p1", "nope"), errors::ErrNotFound));
  EXPECT_TRUE(f.containers->removed.empty());
  // The row is deleted before its container is removed, so a failing removal is reported to the
  // caller but does not bring the row back.
  f.containers->failRemove = errors::New400Response(130030026, "backend says no");
  EXPECT_EQ(Code(f.bll.Delete(Context(), "p1", "a1")), 130030026);
  EXPECT_TRUE(f.store->rows.rows.empty()) << "the row stays deleted";
  // One entry shows that the removal was tried once, under the project, id and type name, though
  // it failed.
  EXPECT_EQ(f.containers->removed, std::vector<std::string>{"p1-a1-m1"});
}

TEST(DriverInstanceTest, GroupQueries) {
  InstanceFixture f;
  f.store->rows.rows.clear();
  // A group with no rows is an error in both queries, not an empty list.
  EXPECT_EQ(Code(f.bll.QueryInstance(Context(), "p1", "g1").err), 130030027);
  EXPECT_EQ(Code(f.bll.QueryOneOrClusterInstance(Context(), "p1", "g1").err), 130030027);
  // The row added further down has no group id and is still returned, so the fake store does not
  // apply the filter. The filters are checked on the recorded queries instead.
  ASSERT_EQ(f.store->queries.size(), 2u);
  EXPECT_EQ(f.store->queries[0].Filter, (json::Value{{"groupId", "g1"}}));
  // This query leaves node instances out through its filter, so it does not need to read runMode,
  // while the first one asks for it in its projection.
  EXPECT_EQ(f.store->queries[1].Filter, (json::Value{{"groupId", "g1"}, {"runMode", {{"$ne", "node"}}}}));
  EXPECT_TRUE(f.store->queries[0].Project.contains("runMode"));
  EXPECT_FALSE(f.store->queries[1].Project.contains("runMode"));
  f.Add("a1", "n", "m1");
  auto rows = f.bll.QueryInstance(Context(), "p1", "g1");
  ASSERT_FALSE(rows.err);
  EXPECT_EQ(rows.value().size(), 1u);
}

// ---- command records

struct InstructFixture {
  // The ports and the budget come before bll, which takes them by reference and pointer. Built in
  // this order, they are ready when bll is made and outlive it when the fixture goes.
  std::shared_ptr<fakes::Rows<entity::DriverInstruct>> store = std::make_shared<fakes::Rows<entity::DriverInstruct>>();
  std::shared_ptr<fakes::LogRows> logs = std::make_shared<fakes::LogRows>();
  std::shared_ptr<fakes::Platform> platform = std::make_shared<fakes::Platform>();
  AnswerBudget budget{AnswerBudget::kDefaultLimit};
  DriverInstruct bll{*store, *logs, *platform, &budget};

  // The records argument is the JSON text of an array of record ids. Nullopt means the row has no
  // such value, which is not the same as the text [].
  void Add(std::string id, std::string user, std::string table, std::optional<std::string> records) {
    entity::DriverInstruct row;
    row.ID = std::move(id);
    row.User = std::move(user);
    row.Table = std::move(table);
    row.TableData = std::move(records);
    store->rows.push_back(row);
  }
  // The second is an offset from a fixed start, so it sets the time order of the logs. The id is
  // random, so tests find a log by its serial number.
  void Log(std::string serial, int second) {
    entity::DriverInstructLog row;
    row.ID = model::NewObjectID();
    row.SerialNo = std::move(serial);
    row.Status = "成功";
    row.Time = entity::TimePoint(std::chrono::seconds(1700000000 + second));
    logs->rows.push_back(row);
  }
  // Commands and logs are tied through these relation rows: one command id may have several serial
  // numbers, and one serial number several logs.
  void Relate(std::string instruct, std::string serial) {
    logs->relations.push_back({model::NewObjectID(), std::move(instruct), std::move(serial)});
  }
};

TEST(DriverInstructTest, ListJoinsInAFixedNumberOfCalls) {
  InstructFixture f;
  // Three rows, two of them on the same table and two by the same user, so a join done row by row
  // would show up in the call counts below.
  f.Add("r1", "u1", "t1", R"(["A"])");
  f.Add("r2", "u2", "t1", R"(["B"])");
  f.Add("r3", "u1", "", std::nullopt);
  f.platform->AddTable("t1");
  f.platform->AddRecord("t1", "A");
  f.platform->AddRecord("t1", "B");
  f.platform->AddUser("u1");
  // Serial s2 is related before s1 although its log lies between the two of s1. This separates
  // ordering by relation from ordering by time.
  f.Relate("r1", "s2");
  f.Relate("r1", "s1");
  f.Relate("r2", "s3");
  // A relation without a command id belongs to no row, and its s9 must not turn up in the log
  // filter below.
  f.Relate("", "s9");
  f.Log("s1", 1);
  f.Log("s2", 2);
  f.Log("s1", 3);
  f.Log("s3", 4);

  sqlstore::QueryOption q;
  auto page = f.bll.Query(Context(), "p1", q);
  ASSERT_FALSE(page.err) << page.err.Text();
  ASSERT_EQ(page.value().Items.size(), 3u);
  EXPECT_EQ(f.platform->Calls("QueryUser"), 1);
  EXPECT_EQ(f.platform->Calls("GetTableSchema"), 1);
  EXPECT_EQ(f.platform->Calls("QueryTableData"), 1);
  // The user ids are sent one per row, so u1 appears twice. Being calls[0], the users are also the
  // first thing asked of the platform.
  EXPECT_EQ(f.platform->calls[0].second.Filter, (json::Value{{"id", {"u1", "u2", "u1"}}}));
  EXPECT_EQ(f.platform->calls[0].second.Project, (json::Value{{"id", 1}, {"name", 1}}));
  ASSERT_EQ(f.logs->relationQueries.size(), 1u);
  EXPECT_EQ(f.logs->relationQueries[0].Filter, (json::Value{{"instructid", {{"$in", {"r1", "r2", "r3"}}}}}));
  ASSERT_EQ(f.logs->queries.size(), 1u);
  EXPECT_EQ(f.logs->queries[0].Sort, (json::Value{{"time", 1}}));
  // The serial numbers come in the order of the relations, and this order decides how the logs of
  // a row are grouped.
  EXPECT_EQ(f.logs->queries[0].Filter, (json::Value{{"serialNo", {{"$in", {"s2", "s1", "s3"}}}}}));

  const json::Value r1 = ToJSON(page.value().Items[0]);
  EXPECT_EQ(r1["user"]["name"], "user u1");
  EXPECT_EQ(r1["table"]["title"], "title of t1");
  EXPECT_EQ(r1["tableData"], json::Value::parse(R"([{"id":"A","name":"name of A"}])")) << "only its own records";
  ASSERT_EQ(r1["logs"].size(), 3u);
  // The logs follow the relations first and the time second: s2 at second 2, then s1 at seconds 1
  // and 3. Sorting all of them by time would put s1 first.
  EXPECT_EQ(r1["logs"][0]["serialNo"], "s2");
  EXPECT_EQ(r1["logs"][1]["serialNo"], "s1");
  EXPECT_EQ(r1["logs"][2]["serialNo"], "s1");
  // Comparing the texts works because both times have the same format and zone, so text order is
  // time order.
  EXPECT_LT(r1["logs"][1]["time"].get<std::string>(), r1["logs"][2]["time"].get<std::string>());

  const json::Value r2 = ToJSON(page.value().Items[1]);
  EXPECT_EQ(r2["user"]["id"], "u2") << "a user the platform did not return keeps its id";
  EXPECT_FALSE(r2["user"].contains("name"));
  EXPECT_EQ(r2["tableData"], json::Value::parse(R"([{"id":"B","name":"name of B"}])"));
  EXPECT_EQ(r2["logs"].size(), 1u);

  const json::Value r3 = ToJSON(page.value().Items[2]);
  // A row without a table still has the table key, with null, while a row without logs has no logs
  // key at all. Clients can tell the two apart.
  ASSERT_TRUE(r3.contains("table"));
  EXPECT_TRUE(r3["table"].is_null());
  EXPECT_FALSE(r3.contains("logs"));
}

TEST(DriverInstructTest, ListEdgeCases) {
  InstructFixture f;
  sqlstore::QueryOption q;
  auto empty = f.bll.Query(Context(), "p1", q);
  ASSERT_FALSE(empty.err);
  // With no rows there are no ids to join, so neither the platform nor the relations are asked.
  EXPECT_TRUE(f.platform->calls.empty());
  EXPECT_TRUE(f.logs->relationQueries.empty());

  // A table that cannot be read leaves its rows with ids, and the list still succeeds.
  f.Add("r1", "", "gone", R"(["A"])");
  auto page = f.bll.Query(Context(), "p1", q);
  ASSERT_FALSE(page.err) << page.err.Text();
  const json::Value r1 = ToJSON(page.value().Items[0]);
  EXPECT_EQ(r1["table"], (json::Value{{"id", "gone"}}));
  EXPECT_EQ(r1["tableData"], json::Value::parse(R"([{"id":"A"}])"));
  EXPECT_TRUE(f.logs->queries.empty()) << "no serial number, no log query";

  sqlstore::QueryOption bad;
  // A time bound given as text must use dashes. The slashed form is refused with a code rather
  // than compared as text.
  bad.Filter = json::Value{{"time", {{"$gte", "2024/01/01 00:00:00"}}}};
  EXPECT_EQ(Code(f.bll.Query(Context(), "p1", bad).err), 130040017);
  sqlstore::QueryOption good;
  // The dashed text is turned into a time value in place, and a bound that is not text, here 5, is
  // passed on as it is.
  good.Filter = json::Value{{"time", {{"$gte", "2024-01-01 00:00:00"}, {"$lt", 5}}}};
  ASSERT_FALSE(f.bll.Query(Context(), "p1", good).err);
  EXPECT_FALSE(good.Filter["time"]["$gte"].is_string()) << "the caller's filter holds the time value";
  EXPECT_EQ(good.Filter["time"]["$lt"], 5);
}

// The list's text, encoded row by row as the store reads them, is the JSON of Query's records byte for byte, for
// every kind of row: joined and unjoined users, tables and records, commands, tags, times and logs. The joins make
// the same calls.
TEST(DriverInstructTest, TheEncodedListIsTheJSONOfTheRecords) {
  InstructFixture f;
  f.platform->AddTable("t1");
  f.platform->AddTable("t2");
  f.platform->AddUser("u1");
  f.platform->AddUser("u<&>");
  for (const char* r : {"A", "B", "C"}) f.platform->AddRecord("t1", r);
  f.platform->AddRecord("t2", "A");
  // Users and tables both have four entries and so move in step: row 0 is u1 with t1, row 1 is u2
  // with t2, row 2 has no user and the unreadable table. The five record lists shift against them,
  // so all the pairings come up within 20 rows.
  const std::vector<std::string> users = {"u1", "u2", "", "u<&>"};
  const std::vector<std::string> tables = {"t1", "t2", "gone", ""};
  // These cover one id, several ids with an unknown Z, an empty array, no value, and the same id
  // twice.
  const std::vector<std::optional<std::string>> records = {R"(["A"])", R"(["B","A","Z"])", R"([])", std::nullopt,
                                                           R"(["C","C"])"};
  constexpr int kRows = 3000;
  for (int i = 0; i < kRows; ++i) {
    // Rows 5, 102, 199 and so on have an empty id, so several rows share it and relations are
    // added under it too.
    const std::string id = i % 97 == 5 ? "" : "r" + std::to_string(i);
    f.Add(id, users[i % users.size()], tables[i % tables.size()], records[i % records.size()]);
    auto& row = f.store->rows.back();
    // The steps 3, 5, 2, 4 and 11 differ so that optional fields meet in many combinations. Row 0,
    // for instance, has a command, a time and the serial numbers s0 and s7, but no tag.
    if (i % 3 == 0) row.Command = R"({"table":"t1","tableData":"A","name":"setSpeed","retry":2,"params":{"s":1.5}})";
    if (i % 5 == 1) row.Tag = R"({"table":"t1","tableData":"B","id":"tag\u00e9","params":[1,"x",null]})";
    if (i % 2 == 0) row.Time = entity::TimePoint(std::chrono::seconds(1700000000 + i));
    if (i % 4 != 3) f.Relate(id, "s" + std::to_string(i % 50));
    // These serial numbers run up to s59 while logs exist up to s54, so some relations lead to no
    // log: row 110 gives (110 + 7) % 60 = 57, hence s57.
    if (i % 11 == 0) f.Relate(id, "s" + std::to_string((i + 7) % 60));
  }
  f.Relate("", "s1");
  f.Relate("r1", "");
  // Seconds repeat every seven logs, s0 and s7 both at second 0, so the encoded list must also
  // agree with Query where times are equal.
  for (int s = 0; s < 55; ++s) f.Log("s" + std::to_string(s), s % 7);

  sqlstore::QueryOption q;
  q.WithCount = true;
  auto listed = f.bll.Query(Context(), "p1", q);
  ASSERT_FALSE(listed.err) << listed.err.Text();
  const auto callsOfQuery = f.platform->calls.size();
  auto want = json::Marshal(listed.value().Items);
  ASSERT_FALSE(want.err);

  // A fresh option, because Query may change the one it is given, as it does with the projection
  // and time filters.
  sqlstore::QueryOption again;
  again.WithCount = true;
  auto encoded = f.bll.QueryEncoded(Context(), "p1", again);
  ASSERT_FALSE(encoded.err) << encoded.err.Text();
  ASSERT_FALSE(encoded.value().Encoding);
  EXPECT_EQ(encoded.value().Count, listed.value().Count);
  // Compared as text and not as parsed JSON, so key order, escaping and number format have to
  // match too.
  EXPECT_EQ(encoded.value().Body, want.value());
  // The fake keeps adding to its call list, so twice the first count means the second listing made
  // as many platform calls as the first.
  EXPECT_EQ(f.platform->calls.size(), 2 * callsOfQuery);
  EXPECT_EQ(f.logs->relationQueries.size(), 2u);
  EXPECT_EQ(f.logs->queries.size(), 2u);

  // Against a text written out, for a few rows: a joined and an unjoined one.
  InstructFixture small;
  small.platform->AddTable("t1");
  small.platform->AddRecord("t1", "A");
  small.platform->AddUser("u1");
  small.Add("r1", "u1", "t1", R"(["A","Z"])");
  small.Add("r2", "u9", "gone", R"(["B"])");
  small.store->rows[1].Tag = R"({"table":"gone","tableData":"B","id":"x","params":7})";
  small.Relate("r1", "s1");
  small.Log("s1", 1);
  sqlstore::QueryOption none;
  auto two = small.bll.QueryEncoded(Context(), "p1", none);
  ASSERT_FALSE(two.err) << two.err.Text();
  const json::Value got = json::Value::parse(two.value().Body);
  EXPECT_EQ(got, ToJSON(small.bll.Query(Context(), "p1", none).value().Items));
  // Z is dropped because t1 could be read and does not hold it. Where the table itself cannot be
  // read, the rows keep their bare ids instead.
  EXPECT_EQ(got[0]["tableData"], json::Value::parse(R"([{"id":"A","name":"name of A"}])"));
  EXPECT_EQ(got[0]["user"]["name"], "user u1");
  EXPECT_EQ(got[0]["logs"][0]["serialNo"], "s1");
  EXPECT_EQ(got[1]["table"], json::Value::parse(R"({"id":"gone"})"));
  EXPECT_EQ(got[1]["user"]["id"], "u9");
  EXPECT_FALSE(got[1]["user"].contains("name"));
  EXPECT_EQ(got[1]["tag"]["params"], 7);
  EXPECT_FALSE(got[1].contains("logs"));

  // An empty page is an empty list; a row that does not convert ends the list with its error.
  InstructFixture empty;
  auto nothing = empty.bll.QueryEncoded(Context(), "p1", none);
  ASSERT_FALSE(nothing.err);
  EXPECT_EQ(nothing.value().Body, "[]");
  EXPECT_TRUE(empty.platform->calls.empty());
  empty.Add("r1", "", "", R"(not json)");
  EXPECT_EQ(Code(empty.bll.QueryEncoded(Context(), "p1", none).err), Code(empty.bll.Query(Context(), "p1", none).err));
  // Without this the comparison above would also hold if both calls succeeded and gave 0.
  EXPECT_NE(Code(empty.bll.Query(Context(), "p1", none).err), 0);
}

// The answers being built share one budget: a list that would pass it while another answer holds room is refused
// as busy and holds nothing; alone it is built however large; every answer gives its room back when it goes, and a
// large one asks for its freed memory to be returned.
TEST(DriverInstructTest, AnswersTakeTheirRoomFromOneBudget) {
  int freed = 0;
  // The limit is 65,536 bytes. The counter is declared before the budget because the callback
  // refers to it.
  AnswerBudget budget(64u << 10, [&] { ++freed; });
  fakes::Rows<entity::DriverInstruct> store;
  fakes::LogRows logs;
  fakes::Platform platform;
  DriverInstruct bll(store, logs, platform, &budget);
  // Each command is 67 bytes long, so 2000 rows hold 134,000 bytes of command text alone, about
  // twice the limit. The list is thus sure to need more room than the budget has.
  for (int i = 0; i < 2000; ++i) {
    entity::DriverInstruct row;
    row.ID = "r" + std::to_string(i);
    row.Command = R"({"table":"t1","tableData":"A","name":"setSpeed","params":{"s":1.5}})";
    store.rows.push_back(row);
  }
  sqlstore::QueryOption none;
  {
    // The charge gives its room back at the end of this block. Until then its 1024 bytes make the
    // list a second answer, which is what gets it refused.
    AnswerBudget::Charge other(budget);
    ASSERT_TRUE(other.Grow(1024));
    auto busy = bll.QueryEncoded(Context(), "p1", none);
    ASSERT_TRUE(busy.err);
    EXPECT_TRUE(errors::Is(busy.err, ErrAnswerBusy)) << busy.err.Text();
    EXPECT_EQ(busy.err.Text(), "server busy");
    // Exactly the other charge's 1024 bytes: whatever the refused list had taken while building is
    // back.
    EXPECT_EQ(budget.Used(), 1024u);
  }
  EXPECT_EQ(budget.Used(), 0u);
  {
    auto alone = bll.QueryEncoded(Context(), "p1", none);
    ASSERT_FALSE(alone.err) << alone.err.Text();
    EXPECT_EQ(json::Value::parse(alone.value().Body).size(), 2000u);
    EXPECT_GT(budget.Used(), 64u << 10) << "the answer holds its room until it goes";
    // While it holds it, any other answer is busy.
    AnswerBudget::Charge other(budget);
    // One byte is enough to be refused, since the list alone has already gone past the limit.
    EXPECT_FALSE(other.Grow(1));
  }
  EXPECT_EQ(budget.Used(), 0u);
  // Being over this small budget does not make an answer large; kLargeAnswer decides that on its
  // own.
  EXPECT_EQ(freed, 0) << "no answer was large";
  // Twice the large size, so the growth below fits within the limit and the size of the charge is
  // the one thing tested.
  AnswerBudget big(AnswerBudget::kLargeAnswer * 2, [&] { ++freed; });
  {
    AnswerBudget::Charge large(big);
    ASSERT_TRUE(large.Grow(AnswerBudget::kLargeAnswer));
    // A charge that has once reached the large size still counts as large after shrinking to
    // nothing, and the callback runs once for it.
    large.Shrink(AnswerBudget::kLargeAnswer);
  }
  EXPECT_EQ(freed, 1);
}

// The event and command-log lists take their room from the same budget as the command records: refused as busy
// while another answer holds the room they would pass, holding nothing then; built alone however large, holding
// their room until the page goes.
TEST(ListAnswersTest, EventAndLogListsTakeTheirRoomFromTheBudget) {
  AnswerBudget budget(64u << 10);
  fakes::Rows<entity::DriverEvent> events;
  fakes::LogRows logs;
  fakes::Platform platform;
  // The trigger and the runner are null because this test lists events and does not report one.
  DriverEvent eventBll(events, platform, nullptr, nullptr, &budget);
  DriverInstructLog logBll(logs, [] { return false; }, &budget);
  for (int i = 0; i < 2000; ++i) {
    entity::DriverEvent ev;
    ev.ID = "e" + std::to_string(i);
    ev.Event = "alarm";
    ev.Data = R"({"temperature":81.5,"unit":"C"})";
    events.rows.push_back(ev);
    entity::DriverInstructLog log;
    log.ID = "l" + std::to_string(i);
    log.SerialNo = "s" + std::to_string(i);
    log.Status = "ok";
    log.Desc = "run finished";
    logs.rows.push_back(log);
  }
  struct Case {
    const char* family;
    // The two pages are of different types, so each case hands out a count and the page's room as
    // an untyped shared pointer, and one loop can test both.
    std::function<Result<size_t>(std::shared_ptr<void>&)> list;  // the items listed; the page's room kept
  };
  sqlstore::QueryOption none;
  const std::vector<Case> cases = {
      {"events",
       [&](std::shared_ptr<void>& room) -> Result<size_t> {
         auto page = eventBll.Query(Context(), "p1", none);
         if (page.err) return page.err;
         // The page is gone when the lambda returns. Keeping its room pointer keeps the charge
         // alive, so the loop can look at the budget afterwards.
         room = page.value().Room;
         return page.value().Items.size();
       }},
      {"command logs",
       [&](std::shared_ptr<void>& room) -> Result<size_t> {
         auto page = logBll.Query(Context(), "p1", none);
         if (page.err) return page.err;
         room = page.value().Room;
         return page.value().Items.size();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    std::shared_ptr<void> room;
    {
      AnswerBudget::Charge other(budget);
      ASSERT_TRUE(other.Grow(1024));
      // On refusal the lambda returns before it sets room, so the pointer stays empty and holds
      // nothing of the budget.
      auto busy = c.list(room);
      ASSERT_TRUE(busy.err);
      EXPECT_TRUE(errors::Is(busy.err, ErrAnswerBusy)) << busy.err.Text();
      EXPECT_EQ(budget.Used(), 1024u);
    }
    auto alone = c.list(room);
    ASSERT_FALSE(alone.err) << alone.err.Text();
    EXPECT_EQ(alone.value(), 2000u);
    EXPECT_GT(budget.Used(), 64u << 10) << "the page holds its room until it goes";
    // Drops the last hold on the room. The next case needs the budget back at 0, or its own list
    // would no longer be alone.
    room.reset();
    EXPECT_EQ(budget.Used(), 0u);
  }
}

TEST(DriverInstructTest, GetJoinsTheFirstRecordOnly) {
  InstructFixture f;
  EXPECT_TRUE(errors::Is(f.bll.Get(Context(), "p1", "nope").err, errors::ErrNotFound));
  // Three ids, of which Get looks up A in full and leaves the others as bare ids.
  f.Add("r1", "u1", "t1", R"(["A","B","C"])");
  f.Add("r2", "", "", R"(["A"])");
  f.platform->AddTable("t1");
  f.platform->AddRecord("t1", "A");
  f.platform->AddUser("u1");
  auto got = f.bll.Get(Context(), "p1", "r1");
  ASSERT_FALSE(got.err) << got.err.Text();
  const json::Value r = ToJSON(got.value());
  // The secret field is missing from the list's records, which carry id and name, so finding it
  // here shows that Get does not use that short form.
  EXPECT_EQ(r["tableData"][0]["secret"], "x") << "the whole record";
  EXPECT_EQ(r["tableData"][1], (json::Value{{"id", "B"}}));
  EXPECT_EQ(r["user"]["name"], "user u1");
  // Record ids without a table cannot be looked up, and Get answers an error, while a list
  // tolerates a table it cannot read.
  EXPECT_EQ(Code(f.bll.Get(Context(), "p1", "r2").err), 130040015);

  entity::DriverInstructSchema rec;
  ASSERT_FALSE(f.bll.Create(Context(), "p1", rec));
  EXPECT_TRUE(IsObjectID(rec.ID));
  // By now rec carries the id generated by Create, so the check below shows that the id argument
  // wins over the one in the body.
  ASSERT_FALSE(f.bll.Replace(Context(), "p1", "r1", rec));
  EXPECT_EQ(f.store->replaces[0].ID, "r1");
}

// ---- command logs

TEST(DriverInstructLogTest, HandlerStoresDriverLogsInWholeSeconds) {
  auto store = std::make_shared<fakes::LogRows>();
  bool closed = false;
  // The predicate is asked again on each call, so the test can switch storing off and on by
  // changing the flag.
  DriverInstructLog bll(*store, [&] { return closed; });
  // 1700000000999 milliseconds become second 1700000000: the 999 are cut off, not rounded up.
  entity::Log log{"s1", "ok", 1700000000999, "done"};
  ASSERT_FALSE(bll.Handler(Context(), "p1", log));
  ASSERT_EQ(store->rows.size(), 1u);
  EXPECT_EQ(store->rows[0].Type, "驱动");
  EXPECT_EQ(store->rows[0].Time, entity::TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(IsObjectID(store->rows[0].ID));

  // Cut to the whole second like the stored time. With the fraction kept, a log stored within the
  // same second would seem to lie before it.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // No time, zero and a negative time all mean the driver gave none, and the time of receipt is
  // stored.
  for (std::optional<int64_t> t : {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(-5)}) {
    ASSERT_FALSE(bll.Handler(Context(), "p1", {"s2", "ok", t, ""}));
    EXPECT_GE(*store->rows.back().Time, before);
  }
  closed = true;
  ASSERT_FALSE(bll.Handler(Context(), "p1", log));
  // One log from the first call and three from the loop. The call made while closed reported
  // success but stored nothing.
  EXPECT_EQ(store->rows.size(), 4u);

  closed = false;
  store->failCreate = errors::New("store down");
  EXPECT_TRUE(bll.Handler(Context(), "p1", log));
  EXPECT_TRUE(errors::Is(bll.Get(Context(), "p1", "nope").err, errors::ErrNotFound));
}

// A driver's time is Unix milliseconds, worked out in seconds so that nothing wraps round; one whose year would
// pass 9999 counts as none (the receive time), with a warning.
TEST(ReportedTimeTextTest, ExactUpToTheYear9999AndTheReceiveTimeBeyond) {
  // The clock is shared by the whole process, so it is fixed here and put back at the end. The
  // loop uses EXPECT, which lets the test run on to that reset after a failure.
  timex::SetNowFunc([] { return timex::Time(std::chrono::seconds(1715768430)); });  // 2024-05-15T10:20:30Z
  const timex::Location utc = timex::Location::UTC();
  const timex::Location east8 = timex::Location::Fixed("CST", 8 * 3600);
  struct Case {
    std::optional<int64_t> millis;
    const timex::Location* loc;
    const char* want;
    bool warned;
  };
  // The bound is judged in the zone the text is written in. Second 253402300799 is the last of
  // 9999 in UTC but already in 10000 eight hours east, where the last one is 28,800 seconds
  // earlier, 253402271999. Zero, negative and absent times also give the receive time, but without
  // a warning, since nothing was out of range.
  const std::vector<Case> cases = {
      {1700000000999, &utc, "2023-11-14T22:13:20Z", false},
      {1000000000000, &utc, "2001-09-09T01:46:40Z", false},
      {32503680000000, &utc, "3000-01-01T00:00:00Z", false},  // past a nanosecond clock's 2262
      {253402300799000, &utc, "9999-12-31T23:59:59Z", false},
      {253402271999000, &east8, "9999-12-31T23:59:59+08:00", false},
      {253402300799000, &east8, "2024-05-15T18:20:30+08:00", true},  // 10000-01-01 in that zone
      {253402300800000, &utc, "2024-05-15T10:20:30Z", true},
      {1700000000123456, &utc, "2024-05-15T10:20:30Z", true},  // microseconds
      {std::numeric_limits<int64_t>::max(), &utc, "2024-05-15T10:20:30Z", true},
      {0, &utc, "2024-05-15T10:20:30Z", false},
      {-5, &utc, "2024-05-15T10:20:30Z", false},
      {std::nullopt, &utc, "2024-05-15T10:20:30Z", false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a warning from an earlier one cannot count for this one.
    testing::LogCapture log;
    EXPECT_EQ(ReportedTimeText(c.millis, *c.loc), c.want) << c.millis.value_or(-1);
    EXPECT_EQ(log.Text().find("超出9999年") != std::string::npos, c.warned) << c.millis.value_or(-1);
  }
  timex::SetNowFunc(nullptr);
}

// ---- events

struct EventFixture {
  // The trigger and runner are handed to bll as raw pointers. These members keep them alive and,
  // being declared first, are destroyed after it.
  std::shared_ptr<fakes::Rows<entity::DriverEvent>> store = std::make_shared<fakes::Rows<entity::DriverEvent>>();
  std::shared_ptr<fakes::Platform> platform = std::make_shared<fakes::Platform>();
  std::shared_ptr<fakes::Trigger> trigger = std::make_shared<fakes::Trigger>();
  std::shared_ptr<fakes::Runner> runner = std::make_shared<fakes::Runner>();
  DriverEvent bll{*store, *platform, trigger.get(), runner.get()};

  // Stores the event directly, without the table check of Handler, so tests can have rows with an
  // unknown or empty table.
  void Add(std::string table, std::string record) {
    entity::DriverEvent row;
    row.ID = model::NewObjectID();
    row.Event = "e1";
    row.Table = std::move(table);
    row.TableData = std::move(record);
    row.Time = entity::TimePoint(std::chrono::seconds(1700000000));
    store->rows.push_back(row);
  }
};

TEST(DriverEventTest, HandlerStoresThenTriggersOnTheRawEvent) {
  EventFixture f;
  entitys::DriverEvent ev{"unknown", "r1", "e1", 1700000000123, json::Value(12.5)};
  // An unknown table and an empty one are refused with the same code, before anything is stored or
  // queued.
  EXPECT_EQ(Code(f.bll.Handler(Context(), "p1", ev)), 130020009);
  ev.Table = "";
  EXPECT_EQ(Code(f.bll.Handler(Context(), "p1", ev)), 130020009);
  EXPECT_TRUE(f.store->rows.empty());
  EXPECT_TRUE(f.runner->tasks.empty());

  f.platform->AddTable("t1");
  ev.Table = "t1";
  ASSERT_FALSE(f.bll.Handler(Context(), "p1", ev));
  ASSERT_EQ(f.store->rows.size(), 1u);
  const auto& row = f.store->rows[0];
  EXPECT_EQ(row.Table, "t1");
  EXPECT_EQ(row.TableData, "r1");
  // The type is taken from the JSON value itself: 12.5 is a floating-point number.
  EXPECT_EQ(row.DataType, "float64");
  // The row keeps whole seconds and loses the 123 milliseconds, while the flows below still get
  // the full time.
  EXPECT_EQ(row.Time, entity::TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(f.trigger->events.empty()) << "the handler does not wait for the flows";
  ASSERT_EQ(f.runner->tasks.size(), 1u);
  // The fake runner keeps tasks until told to run them, which makes the moment between storing and
  // triggering visible.
  f.runner->RunAll();
  ASSERT_EQ(f.trigger->events.size(), 1u);
  EXPECT_EQ(f.trigger->events[0].first, "p1");
  EXPECT_EQ(f.trigger->events[0].second.UnixTime, 1700000000123) << "the event as reported";

  // When storing fails, the error is returned and no flow is left queued for an event that does
  // not exist.
  f.store->failCreate = errors::New("store down");
  EXPECT_TRUE(f.bll.Handler(Context(), "p1", ev));
  EXPECT_TRUE(f.runner->tasks.empty());
}

// Holds every flow start until Open.
class HeldTrigger : public EventTrigger {
 public:
  Error TriggerExecDriverEvent(const Context&, const std::string&, const entitys::DriverEvent&) override {
    std::unique_lock<std::mutex> l(mu);
    ++started;
    // Wakes AwaitStarted. The wait on the next line then releases the mutex, without which neither
    // AwaitStarted nor Open could go on.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    ++done;
    return nullptr;
  }
  bool AwaitStarted(int n) {
    std::unique_lock<std::mutex> l(mu);
    // The limit of 30 seconds turns a flow that does not start into a failed check instead of a
    // test that hangs.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return started >= n; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu);
      // Set under the mutex so that a flow about to wait cannot miss it. The flag stays set, so
      // flows started later pass straight through.
      open = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, done = 0;  // guarded by mu
  bool open = false;          // guarded by mu
};

// The flows of a stored event are never dropped: an event finds room for them in the queue before it is stored,
// or it is refused and not stored, so that the driver can send it again.
TEST(DriverEventTest, AnEventWithoutRoomForItsFlowsIsRefusedAndNotStored) {
  EventFixture f;
  f.platform->AddTable("t1");
  exec::WorkerPool pool("test-event", 1, 1);  // one flow runs, one waits
  auto trigger = std::make_shared<HeldTrigger>();
  internal::wire::PoolTaskRunner runner(pool, "event pool stopped");
  DriverEvent bll(*f.store, *f.platform, trigger.get(), &runner);
  entitys::DriverEvent ev{"t1", "r1", "e1", 1700000000123, json::Value(1)};
  ASSERT_FALSE(bll.Handler(Context::Background(), "p1", ev));
  // Waits until the worker has taken the first flow out of the queue. Otherwise the second event
  // might find the single place still taken and block.
  ASSERT_TRUE(trigger->AwaitStarted(1));
  ASSERT_FALSE(bll.Handler(Context::Background(), "p1", ev));  // waits in the queue

  // With a context already ended the handler cannot wait for room and must answer at once. A
  // background context would block here, because the running flow is held.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  testing::LogCapture log;
  Error full = bll.Handler(ended, "p1", ev);
  EXPECT_EQ(full.Text(), "驱动事件流程任务队列已满,事件未保存,请稍后重发");
  // Still the two accepted events: the refused one was turned away before it was stored.
  EXPECT_EQ(f.store->rows.size(), 2u);

  // A call that can wait gets the room as soon as the running flow is done.
  auto waiting = std::async(std::launch::async, [&] { return bll.Handler(Context::Background(), "p1", ev); });
  // Ends the first flow, so the second leaves the queue and its place is free for the waiting
  // event. It does not matter whether that call is already waiting when this runs.
  trigger->Open();
  EXPECT_FALSE(waiting.get());
  // Stops the pool before counting, so that the flows still queued have finished and all three
  // show in done.
  pool.Stop();
  EXPECT_EQ(f.store->rows.size(), 3u);
  std::lock_guard<std::mutex> l(trigger->mu);
  EXPECT_EQ(trigger->done, 3);
}

TEST(DriverEventTest, ListJoinsTwoCallsPerTableEachTableItsOwnRecords) {
  EventFixture f;
  f.platform->AddTable("t1");
  f.platform->AddTable("t2");
  // Both tables hold a record r1 with different names, so records joined by id alone, without
  // their table, would come out wrong.
  f.platform->records["t1"].push_back(json::Value{{"id", "r1"}, {"name", "of t1"}});
  f.platform->records["t2"].push_back(json::Value{{"id", "r1"}, {"name", "of t2"}});
  f.Add("t1", "r1");
  f.Add("t2", "r1");
  f.Add("t1", "r1");
  f.Add("t2", "missing");
  f.Add("", "");
  auto page = f.bll.Query(Context(), "p1", {});
  ASSERT_FALSE(page.err) << page.err.Text();
  // Two tables with two calls each. The event without a table adds none.
  EXPECT_EQ(f.platform->calls.size(), 4u);
  EXPECT_EQ(f.platform->Calls("GetTableSchema"), 2);
  EXPECT_EQ(f.platform->Calls("QueryTableDataByTableId"), 2);
  // The ids of both t1 events are sent as they stand, including the repeated r1.
  EXPECT_EQ(f.platform->calls[1].second.Filter, (json::Value{{"id", {"r1", "r1"}}}));
  const auto& items = page.value().Items;
  EXPECT_EQ(items[0].TableData.at("name"), "of t1");
  EXPECT_EQ(items[1].TableData.at("name"), "of t2");
  EXPECT_EQ(items[2].TableData.at("name"), "of t1");
  // An event keeps the bare id of a record its table does not hold, whereas the command list drops
  // such a record.
  EXPECT_EQ(items[3].TableData.value(), (json::Value{{"id", "missing"}}));
  EXPECT_EQ(items[0].Table->ID, "t1");

  // One table that cannot be read fails the whole event list, while the command list goes on with
  // bare ids.
  f.platform->tables.erase("t2");
  EXPECT_EQ(Code(f.bll.Query(Context(), "p1", {}).err), 130020013);
}

TEST(DriverEventTest, Get) {
  EventFixture f;
  EXPECT_TRUE(errors::Is(f.bll.Get(Context(), "p1", "nope").err, errors::ErrNotFound));
  f.Add("", "");
  auto bare = f.bll.Get(Context(), "p1", f.store->rows[0].ID);
  ASSERT_FALSE(bare.err);
  // An event with no table has nothing to join and is returned without asking the platform.
  EXPECT_TRUE(f.platform->calls.empty());
  f.Add("t1", "r1");
  f.platform->AddTable("t1");
  // The table exists but the record does not. Get answers an error here, where the list would give
  // the bare id.
  EXPECT_EQ(Code(f.bll.Get(Context(), "p1", f.store->rows[1].ID).err), 130020014);
  f.platform->AddRecord("t1", "r1");
  auto got = f.bll.Get(Context(), "p1", f.store->rows[1].ID);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value().TableData.at("secret"), "x");
  EXPECT_EQ(got.value().Table->Title, "title of t1");
}

}  // namespace
}  // namespace dms::bll
