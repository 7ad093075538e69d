// The driver stores against real servers, every case on both dialects. Needs DMS_TEST_PG_* and DMS_TEST_MYSQL_*.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "internal/model/model/model.h"
#include "service/util/timex/micro.h"
#include "service/util/timex/timex.h"
#include "tests/support/servers.h"
#include "tests/support/sql_servers.h"

namespace dms::model {
namespace {

using sqlstore::db::Dialect;
using sqlstore::db::Fragment;

// The result is empty when no server is configured for the dialect, so callers must test it before
// they dereference it.
std::optional<sqlstore::DBConfig> ConfigFor(Dialect d) { return dms::testing::SqlConfigFor(d); }

// Splits on whitespace into a set, so the order and repeats of the words do not matter. An empty
// string gives an empty set, which is how a table states that it expects nothing.
std::set<std::string> Words(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// Unmarshal returns an error that is empty on success. A text that fails to parse is recorded as a
// non-fatal failure, so the test goes on with whatever v holds.
json::Value J(const char* text) {
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(text, v));
  return v;
}

// Reduces an error to its response code for comparison. The result is 0 both for success and for
// an error that carries no response, so tests that must tell these apart also look at the error
// itself.
int64_t Code(const Error& err) {
  auto* r = errors::AsResponse(err);
  return r ? r->Code : 0;
}

// Records every user lookup and answers with the users it was given.
class FakeUsers : public UserQuerier {
 public:
  // The filter is recorded but not applied: out receives the whole users list whatever ids were
  // asked for, so a test can answer with missing or repeated users. The list is handed over even
  // when fail is set.
  Error QueryUser(const Context&, std::string_view projectId, const sqlstore::QueryOption& query,
                  std::vector<entitys::UserSchema>& out) override {
    // The project id arrives as a view, so it is copied into an owned string that stays valid
    // after the call returns.
    calls.push_back({std::string(projectId), query.Filter, query.Project});
    out = users;
    return fail;
  }
  struct Call {
    std::string project;
    json::Value filter, projection;
  };
  std::vector<Call> calls;
  std::vector<entitys::UserSchema> users;
  // Returned by every lookup from the moment it is set. Its default value is an empty error,
  // meaning success.
  Error fail;
};

// Fixture that runs each case once per dialect against a project of its own. SetUp connects and
// builds the four stores on one shared client, the tests write and read through them, and the
// catalogue helpers look past them at the tables they created. TearDown then drops the whole
// project, so tests need not remove their rows.
class DriverStores : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto cfg = ConfigFor(GetParam());
    // Has to come before the dereference of cfg below, which is only valid when a configuration
    // was found.
    DMS_REQUIRE_SERVER(!cfg, "no server of this dialect");
    auto [client, err] = sqlstore::NewDB(*cfg);
    ASSERT_FALSE(err) << err.Text();
    client_ = std::move(client);
    // The same object as client_, seen as the SQL store, because the helpers need its raw DB
    // handle and TearDown needs DropDB.
    store_ = std::dynamic_pointer_cast<sqlstore::Store>(client_);
    std::random_device rd;
    // A random suffix from 0 to 99999999 keeps runs that share a server apart. The name becomes
    // the Postgres schema or the MySQL database that the catalogue queries below filter on.
    project_ = "t_dm_" + std::to_string(rd() % 100000000);
    users_ = std::make_shared<FakeUsers>();
    events_ = std::make_unique<DriverEvent>(*client_, nullptr);
    // The instance store gets a bare pointer to the fake, so the fixture must keep users_ alive
    // for as long as the store.
    instances_ = std::make_unique<DriverInstance>(*client_, nullptr, users_.get());
    instructs_ = std::make_unique<DriverInstruct>(*client_, nullptr);
    logs_ = std::make_unique<DriverInstructLog>(*client_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early. In that case store_ is still null and no
    // project was made that would need dropping.
    if (!store_) return;
    EXPECT_FALSE(store_->DropDB(project_));
  }
  bool pg() const { return GetParam() == Dialect::kPostgres; }
  Context ctx() const { return Context::Background(); }

  sqlstore::db::ResultSet Rows(const Fragment& f) {
    auto r = store_->DB()->Raw(Context::Background(), f);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value();
  }

  // A length of 0 means that the column is not a bounded varchar. An empty comment means that the
  // database holds none.
  struct Column {
    bool nullable = true;
    int length = 0;
    std::string comment;
  };
  // Reads the real column definitions from the server's catalogue. Both queries select name,
  // nullability, length, comment and type in that order, so one loop can read either result by
  // position.
  std::map<std::string, Column> Columns(const std::string& table) {
    Fragment f;
    if (pg()) {
      f.Sql(
           "SELECT c.column_name, c.is_nullable, c.character_maximum_length, "
           "col_description(format('%I.%I', c.table_schema, c.table_name)::regclass, c.ordinal_position), "
           "c.data_type FROM information_schema.columns c WHERE c.table_schema = ")
          .Bind(project_)
          .Sql(" AND c.table_name = ")
          .Bind(table);
    } else {
      f.Sql(
           "SELECT COLUMN_NAME, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, COLUMN_COMMENT, DATA_TYPE "
           "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ")
          .Bind(project_)
          .Sql(" AND TABLE_NAME = ")
          .Bind(table);
    }
    std::map<std::string, Column> out;
    for (const auto& r : Rows(f).rows) {
      Column c;
      c.nullable = *r[1] == "YES";
      // MySQL reports a maximum length for its text types too, so the type is checked as well and
      // only varchar columns get a length. The two names are the MySQL and Postgres spellings of
      // that type.
      if (r[2] && (*r[4] == "varchar" || *r[4] == "character varying")) c.length = std::atoi(r[2]->c_str());
      // Postgres gives null for a column without a comment, so the value is tested before it is
      // read.
      if (r[3]) c.comment = *r[3];
      out[*r[0]] = c;
    }
    return out;
  }

  // index name -> "unique? column"
  std::map<std::string, std::string> Indexes(const std::string& table) {
    std::map<std::string, std::string> out;
    if (pg()) {
      auto rs = Rows(Fragment()
                         .Sql("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = ")
                         .Bind(project_)
                         .Sql(" AND tablename = ")
                         .Bind(table));
      for (const auto& r : rs.rows) {
        const std::string& def = *r[1];
        // Takes the text between the last pair of parentheses and strips the quotes that Postgres
        // puts around mixed-case names. A definition ending in btree ("serialNo") thus yields
        // serialNo, which matches what MySQL reports.
        std::string col = def.substr(def.rfind('(') + 1, def.rfind(')') - def.rfind('(') - 1);
        col.erase(std::remove(col.begin(), col.end(), '"'), col.end());
        // Searching backwards from position 0 is a prefix test: it matches only when the
        // definition starts with CREATE UNIQUE.
        out[*r[0]] = (def.rfind("CREATE UNIQUE", 0) == 0 ? "unique " : "") + col;
      }
      return out;
    }
    auto rs = Rows(Fragment()
                       .Sql("SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS "
                            "WHERE TABLE_SCHEMA = ")
                       .Bind(project_)
                       .Sql(" AND TABLE_NAME = ")
                       .Bind(table));
    // MySQL returns one row for each column of an index, with NON_UNIQUE at 0 for a unique one.
    // The expected indexes in these tests cover a single column each, so one entry per index name
    // is enough.
    for (const auto& r : rs.rows) out[*r[0]] = (*r[1] == "0" ? "unique " : "") + *r[2];
    return out;
  }

  // Builds a row with the required texts filled in. CreateTime is left unset, which Create
  // accepts, and an empty id asks Create to generate one. Names must differ within a project,
  // because the table has a unique index on name.
  entity::DriverInstance Instance(std::string id, std::string name, std::optional<std::string> user = {}) {
    entity::DriverInstance row;
    row.ID = std::move(id);
    row.Name = std::move(name);
    row.GroupId = "g1";
    row.DriverType = "modbus";
    row.RunMode = "one";
    row.Distributed = "all";
    row.UserId = std::move(user);
    return row;
  }

  // Members are destroyed in reverse order, so the stores go first, and the client and the fake
  // users they were built on go after them.
  sqlstore::ClientPtr client_;
  std::shared_ptr<sqlstore::Store> store_;
  std::string project_;
  std::shared_ptr<FakeUsers> users_;
  std::unique_ptr<DriverEvent> events_;
  std::unique_ptr<DriverInstance> instances_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
};

// Writes one row to each of the five tables in a project that does not exist yet, which makes the
// stores create them. It then compares what the server's catalogue says with the expected layout.
TEST_P(DriverStores, OneRowOfEachKindCreatesTheTables) {
  entity::DriverEvent ev;
  ev.Event = "e1";
  ev.Table = "t1";
  ev.TableData = "r1";
  ASSERT_FALSE(events_->Create(ctx(), project_, &ev));  // no time: filled at insertion
  auto inst = Instance("", "n1");
  inst.Distributed.reset();
  entity::DriverInstanceSchema shape;
  shape.Name = "n1";
  shape.ID = "i1";
  auto converted = shape.ToEntity();  // an absent distribution is stored as ""
  ASSERT_FALSE(converted.err);
  ASSERT_FALSE(instances_->Create(ctx(), project_, &converted.value()));
  entity::DriverInstruct ins;
  ins.User = "u1";
  ASSERT_FALSE(instructs_->Create(ctx(), project_, &ins));
  entity::DriverInstructLog log;
  log.Type = "driver";
  log.SerialNo = "s1";
  log.Status = "ok";
  ASSERT_FALSE(logs_->Create(ctx(), project_, &log));
  entity::DriverInstructRelation rel;
  // Create has filled in the generated id by now, so the relation can point at the stored record.
  rel.InstructID = ins.ID;
  rel.SerialNo = "s1";
  ASSERT_FALSE(logs_->CreateInstructLogRelation(ctx(), project_, &rel));

  // What one table must look like. Columns, NOT NULL columns and lengths are compared as complete
  // sets, so an extra one fails too. Comments and indexes are only checked for the entries listed.
  struct Table {
    const char* name;
    const char* columns;
    const char* not_null;
    const char* lengths;  // bounded texts other than the dialect's index length
    std::map<std::string, std::string> comments;
    std::map<std::string, std::string> indexes;  // name (empty: any) -> "unique? column"
  };
  const std::string time_ix = "idx_time", serial_ix = "idx_serialno";
  const Table tables[] = {
      {"driver_event",
       "id event table tableData data dataType time",
       "id event table tableData time",
       "id:30",
       {{"id", "唯一标识"}, {"dataType", "事件数据类型"}, {"time", "创建时间"}},
       {}},
      {"driver_instance",
       "id name groupId driverType IsDriverTemplate runMode userId disable device template distributed autoReload "
       "createTime",
       "id name groupId driverType runMode distributed createTime",
       "userId:24",
       {{"IsDriverTemplate", "是否是驱动模板"}, {"runMode", "运行模式(one:单实例,cluster:集群,node:集群节点)"}},
       {}},
      {"driver_instruct",
       "id user table tableData command tag time",
       "id user time",
       "id:30",
       {{"tableData", "工作表数据ID数组"}, {"tag", "数据点"}},
       {{time_ix, "time"}}},
      {"driver_instruct_relations",
       "id instructid serialNo",
       "id instructid serialNo",
       "id:30",
       {{"instructid", "驱动指令id"}, {"serialNo", "流水号"}},
       {{serial_ix, "serialNo"}}},
      {"driver_instruct_log",
       "id type serialNo status desc time",
       "id type serialNo status time",
       "id:30",
       {{"desc", "描述"}, {"status", "状态"}},
       {{"idx_instruct_log_serialno", "serialNo"}, {"idx_instruct_log_time", "time"}}},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    auto cols = Columns(t.name);
    std::set<std::string> names, not_null, lengths;
    for (const auto& [name, c] : cols) {
      names.insert(name);
      if (!c.nullable) not_null.insert(name);
      // A column bounded at 30 is recorded as id:30, while 191 is skipped. An id with no entry in
      // the expected lengths, such as that of driver_instance, must therefore be 191 long or
      // unbounded.
      if (c.length > 0 && c.length != 191) lengths.insert(name + ":" + std::to_string(c.length));
    }
    EXPECT_EQ(names, Words(t.columns));
    EXPECT_EQ(not_null, Words(t.not_null));
    EXPECT_EQ(lengths, Words(t.lengths));
    // Indexing the map with an unknown name inserts an empty Column, so a missing column shows up
    // as a comment mismatch rather than a crash.
    for (const auto& [col, comment] : t.comments) EXPECT_EQ(cols[col].comment, comment) << col;
    auto idx = Indexes(t.name);
    std::set<std::string> unique;
    for (const auto& [name, def] : idx) {
      // Dropping the first seven characters turns "unique id" into "id". Only the column is kept,
      // because the dialects name their primary key indexes differently.
      if (def.rfind("unique ", 0) == 0) unique.insert(def.substr(7));
    }
    EXPECT_EQ(unique.count("id"), 1u);
    if (std::string(t.name) == "driver_instance") {
      EXPECT_EQ(unique.count("name"), 1u);
    }
    // An index that is absent reads as an empty string here and so fails the comparison.
    for (const auto& [name, def] : t.indexes) EXPECT_EQ(idx[name], def) << name;
  }
}

// Follows one instance through its life: create, read, two partial updates, a full replace and a
// delete. Later steps reuse the id that the first create generated, so their order matters.
TEST_P(DriverStores, CreateGetUpdateReplace) {
  auto row = Instance("", "a");
  ASSERT_FALSE(instances_->Create(ctx(), project_, &row));
  // An empty id is replaced by 24 lowercase hex digits, written back into the caller's row.
  ASSERT_EQ(row.ID.size(), 24u);
  EXPECT_EQ(row.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The name differs from the first row's, so only the repeated id can make this create fail.
  auto dup = Instance(row.ID, "b");
  EXPECT_TRUE(instances_->Create(ctx(), project_, &dup));
  // A null row is answered with an error instead of being dereferenced, and each kind of record
  // has its own code for it.
  EXPECT_EQ(Code(instances_->Create(ctx(), project_, nullptr)), 130030017);
  EXPECT_EQ(Code(events_->Create(ctx(), project_, nullptr)), 130020008);
  EXPECT_EQ(Code(instructs_->Create(ctx(), project_, nullptr)), 130040008);
  EXPECT_EQ(Code(logs_->Create(ctx(), project_, nullptr)), 130050008);
  EXPECT_EQ(Code(logs_->CreateInstructLogRelation(ctx(), project_, nullptr)), 130050010);

  // A failing save still leaves the new id in the caller's row.
  entity::DriverInstructLog badlog;  // the bad project name makes the save fail
  EXPECT_TRUE(logs_->Create(ctx(), "bad name!", &badlog));
  EXPECT_EQ(badlog.ID.size(), 24u);

  auto got = instances_->Get(ctx(), project_, row.ID);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value().Name, "a");
  // A row that is not found is not an error: Get succeeds with a default instance. Callers
  // therefore have to look at the id to learn whether the row exists.
  auto missing = instances_->Get(ctx(), project_, "nope");
  ASSERT_FALSE(missing.err);
  EXPECT_EQ(missing.value(), entity::DriverInstance{});

  // An update writes the row named by the id text, whatever id the row carries; a present false is written.
  auto change = Instance("other", "");
  change.Disable = true;
  ASSERT_FALSE(instances_->Update(ctx(), project_, row.ID, change).err);
  // The second update starts from an empty row, so the two false values are all it has to write.
  change = entity::DriverInstance{};
  change.Disable = false;
  change.IsDriverTemplate = false;
  ASSERT_FALSE(instances_->Update(ctx(), project_, row.ID, change).err);
  // Update changes its argument too: the id that was passed in separately is put into the row.
  EXPECT_EQ(change.ID, row.ID);
  got = instances_->Get(ctx(), project_, row.ID);
  EXPECT_EQ(got.value().Disable, std::optional<bool>(false));
  EXPECT_EQ(got.value().IsDriverTemplate, std::optional<bool>(false));
  // Both updates carried an empty name, yet the stored one is still "a". An empty text counts as
  // not given in an update, whereas a false held in an optional counts as given.
  EXPECT_EQ(got.value().Name, "a");

  auto whole = Instance("", "c");  // a replace writes every column, so the NOT NULL ones must be given
  // The cast brings the current time to the precision that the entity stores.
  whole.CreateTime = std::chrono::time_point_cast<entity::TimePoint::duration>(timex::Now());
  auto replaced = instances_->Replace(ctx(), project_, row.ID, whole);
  ASSERT_FALSE(replaced.err) << replaced.err.FullText();
  got = instances_->Get(ctx(), project_, row.ID);
  EXPECT_EQ(got.value().Name, "c");
  EXPECT_EQ(got.value().ID, row.ID);
  // The replacement row had no Disable, so the false written earlier is now null. An update would
  // have left it alone.
  EXPECT_EQ(got.value().Disable, std::nullopt);
  ASSERT_FALSE(instances_->Delete(ctx(), project_, row.ID));
  got = instances_->Get(ctx(), project_, row.ID);
  EXPECT_EQ(got.value().ID, "");
}

// Nothing has been created here, so the project has no tables yet. A list must still succeed with
// no rows, and without rows there is no user to look up.
TEST_P(DriverStores, QueriesOnAFreshProject) {
  auto ev = events_->Query(ctx(), project_, {});
  ASSERT_FALSE(ev.err) << ev.err.Text();
  EXPECT_EQ(ev.value().Count, 0);
  EXPECT_TRUE(ev.value().Items.empty());
  sqlstore::QueryOption q;
  auto in = instances_->Query(ctx(), project_, q);
  ASSERT_FALSE(in.err);
  EXPECT_TRUE(in.value().Items.empty());
  EXPECT_TRUE(users_->calls.empty());
}

// The id check rejects blank and taken ids. The name check compares the owner of a name with the
// given id, so i1 may keep "alpha" but may not take "beta". A new instance passes an empty id and
// therefore collides with any taken name.
TEST_P(DriverStores, CheckIDAndName) {
  auto a = Instance("i1", "alpha");
  auto b = Instance("i2", "beta");
  ASSERT_FALSE(instances_->Create(ctx(), project_, &a));
  ASSERT_FALSE(instances_->Create(ctx(), project_, &b));
  struct Case {
    const char* what;
    Error err;
    int64_t code;
  };
  // The calls run while this array is being built, after both instances are stored. The loop below
  // only compares their results.
  const Case cases[] = {
      {"blank id", instances_->CheckID(ctx(), project_, "   "), 130030011},
      {"taken id", instances_->CheckID(ctx(), project_, "i1"), 130030012},
      {"free id", instances_->CheckID(ctx(), project_, "i3"), 0},
      {"own name", instances_->CheckName(ctx(), project_, "i1", "alpha"), 0},
      {"other's name", instances_->CheckName(ctx(), project_, "i1", "beta"), 130030016},
      {"new instance, taken name", instances_->CheckName(ctx(), project_, "", "beta"), 130030016},
      {"blank name", instances_->CheckName(ctx(), project_, "i1", " "), 130030013},
      {"free name", instances_->CheckName(ctx(), project_, "", "gamma"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(c.err), c.code) << c.what << ": " << c.err.Text();
    if (c.code != 0) {
      // Only a case with a code has a response to inspect, so the status is read only inside this
      // condition.
      EXPECT_EQ(errors::AsResponse(c.err)->StatusCode, 400) << c.what;
    }
  }
}

// Covers how the instance list splits a projection between its own table and the user lookup, and
// how the users that come back are matched to rows. The call counts build on one another, so the
// queries must stay in this order.
TEST_P(DriverStores, InstanceListJoinsUsers) {
  auto a = Instance("i1", "alpha", "u1");
  auto b = Instance("i2", "beta");
  auto c = Instance("i3", "gamma", "u2");
  for (auto* r : {&a, &b, &c}) ASSERT_FALSE(instances_->Create(ctx(), project_, r));
  entitys::UserSchema u1, u2;
  u1.ID = "u1";
  u1.Name = "first";
  // Both users carry the id u1 on purpose: the later one has to win. No user is given for u2,
  // which leaves the third instance without one.
  u2.ID = "u1";
  u2.Name = "later";
  users_->users = {u1, u2};

  sqlstore::QueryOption q;
  // The user.phone field goes to the user lookup, which adds id and name to it. The instance read
  // gets userId instead, since the join needs it, together with id and name.
  q.Project = J(R"({"user.phone":1,"driverType":1})");
  q.Sort = J(R"({"id":1})");
  auto list = instances_->Query(ctx(), project_, q);
  ASSERT_FALSE(list.err) << list.err.Text();
  ASSERT_EQ(users_->calls.size(), 1u);
  EXPECT_EQ(users_->calls[0].project, project_);
  // One lookup serves the whole page and asks for the user ids found on its rows. The second
  // instance has no user and adds nothing to the list.
  EXPECT_EQ(users_->calls[0].filter, J(R"({"id":["u1","u2"]})"));
  EXPECT_EQ(users_->calls[0].projection, J(R"({"id":1,"name":1,"phone":1})"));
  EXPECT_EQ(q.Project, J(R"({"driverType":1,"userId":1,"id":1,"name":1})"));  // changed in place
  ASSERT_EQ(list.value().Items.size(), 3u);
  const auto& items = list.value().Items;
  EXPECT_EQ(items[0].DriverType, "modbus");
  EXPECT_EQ(items[0].GroupId, "");  // not read
  ASSERT_TRUE(items[0].User);
  EXPECT_EQ(items[0].User->Name, "later");
  EXPECT_FALSE(items[1].User);
  EXPECT_FALSE(items[2].User);  // the platform did not return u2

  sqlstore::QueryOption only_user;
  // Asking for the user as a whole names no field of it, so the lookup requests just id and name.
  only_user.Project = J(R"({"user":1})");
  ASSERT_FALSE(instances_->Query(ctx(), project_, only_user).err);
  ASSERT_EQ(users_->calls.size(), 2u);
  EXPECT_EQ(users_->calls[1].projection, J(R"({"id":1,"name":1})"));

  // Without a projection no user was asked for, so the call count stays at 2 and the rows carry
  // only id and name.
  sqlstore::QueryOption none;
  auto plain = instances_->Query(ctx(), project_, none);
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(users_->calls.size(), 2u);
  ASSERT_EQ(plain.value().Items.size(), 3u);
  for (const auto& s : plain.value().Items) {
    EXPECT_FALSE(s.ID.empty());
    EXPECT_FALSE(s.Name.empty());
    EXPECT_EQ(s.DriverType, "");
    EXPECT_FALSE(s.User);
  }

  // Set last because it makes every later lookup fail. The list then fails as a whole with its own
  // code instead of returning rows without users.
  users_->fail = errors::New("down");
  sqlstore::QueryOption failing;
  failing.Project = J(R"({"user.name":1})");
  EXPECT_EQ(Code(instances_->Query(ctx(), project_, failing).err), 130030020);
}

// The projection asks for a user field, but no row on the page has a user id. The lookup is
// skipped, and the list still succeeds.
TEST_P(DriverStores, NoUserIdMeansNoPlatformCall) {
  auto a = Instance("i1", "alpha");
  ASSERT_FALSE(instances_->Create(ctx(), project_, &a));
  sqlstore::QueryOption q;
  q.Project = J(R"({"user.phone":1})");
  auto list = instances_->Query(ctx(), project_, q);
  ASSERT_FALSE(list.err);
  EXPECT_TRUE(users_->calls.empty());
  ASSERT_EQ(list.value().Items.size(), 1u);
  EXPECT_FALSE(list.value().Items[0].User);
}

TEST_P(DriverStores, TimeFiltersAndProjections) {
  const auto t0 = std::chrono::time_point_cast<entity::TimePoint::duration>(timex::Date(2024, 5, 1, 10, 0, 0));
  // Stores events and records at 10:00, 11:00 and 12:00. The records belong to u1, u1 and u2,
  // which gives the two groups expected at the end.
  for (int i = 0; i < 3; ++i) {
    entity::DriverEvent ev;
    ev.Event = "e";
    ev.Table = "t";
    ev.TableData = "r";
    ev.Time = t0 + std::chrono::hours(i);
    ASSERT_FALSE(events_->Create(ctx(), project_, &ev));
    entity::DriverInstruct ins;
    ins.User = i == 2 ? "u2" : "u1";
    ins.Time = ev.Time;
    ASSERT_FALSE(instructs_->Create(ctx(), project_, &ins));
  }
  sqlstore::QueryOption q;
  // The bound is inclusive, so the rows of 11:00 and 12:00 match and the one of 10:00 does not.
  q.Filter = J(R"({"time":{"$gte":"2024-05-01 11:00:00"}})");
  auto ev = events_->Query(ctx(), project_, q);
  ASSERT_FALSE(ev.err) << ev.err.Text();
  EXPECT_EQ(ev.value().Items.size(), 2u);
  EXPECT_EQ(q.Filter, J(R"({"time":{"$gte":"2024-05-01 11:00:00"}})"));  // taken by value

  // The T between date and time is not an accepted format here. The event list answers with a
  // plain error that has no response, while the record and log lists answer with codes of their
  // own.
  q.Filter = J(R"({"time":{"$gte":"2024-05-01T11:00:00"}})");
  ev = events_->Query(ctx(), project_, q);
  ASSERT_TRUE(ev.err);
  EXPECT_EQ(errors::AsResponse(ev.err), nullptr);
  EXPECT_EQ(ev.err.Text().rfind("时间范围字段格式错误:", 0), 0u) << ev.err.Text();
  EXPECT_EQ(Code(instructs_->Query(ctx(), project_, q).err), 130040009);
  EXPECT_EQ(Code(logs_->Query(ctx(), project_, q).err), 130050009);

  // With no projection the record list reads only the ids, so user and time keep their defaults.
  sqlstore::QueryOption ids;
  auto rows = instructs_->Query(ctx(), project_, ids);
  ASSERT_FALSE(rows.err) << rows.err.Text();
  ASSERT_EQ(rows.value().Items.size(), 3u);
  for (const auto& r : rows.value().Items) {
    EXPECT_FALSE(r.ID.empty());
    EXPECT_EQ(r.User, "");
    EXPECT_EQ(r.Time, std::nullopt);
  }

  // Grouping three records by user leaves one row for u1 and one for u2. The id is not part of the
  // projection, so it stays empty.
  sqlstore::QueryOption grouped;
  grouped.GroupBy = J(R"({"user":"user"})");
  grouped.Project = J(R"({"user":1})");
  auto groups = instructs_->Query(ctx(), project_, grouped);
  ASSERT_FALSE(groups.err) << groups.err.Text();
  EXPECT_EQ(groups.value().Items.size(), 2u);
  for (const auto& r : groups.value().Items) EXPECT_EQ(r.ID, "");
}

// The command-record list read row by row hands on the rows of Query, in order, with the same count; a row that
// the reader refuses ends the read with the reader's error.
TEST_P(DriverStores, InstructRowsHandedOnAsTheyAreRead) {
  // The users cycle through u0, u1 and u2, giving them 17, 17 and 16 records. The filter on u0 and
  // u2 thus matches 33, more than the limit of 30, which lets the test tell the total from the
  // page size.
  for (int i = 0; i < 50; ++i) {
    entity::DriverInstruct ins;
    ins.User = "u" + std::to_string(i % 3);
    ins.Table = "t1";
    ins.TableData = R"(["A"])";
    ins.Command = R"({"name":"c)" + std::to_string(i) + R"("})";
    // Times one second apart leave no ties, so sorting by time gives a single possible order and
    // the two lists can be compared row by row.
    ins.Time = entity::TimePoint(std::chrono::seconds(1700000000 + i));
    ASSERT_FALSE(instructs_->Create(ctx(), project_, &ins));
  }
  sqlstore::QueryOption q;
  q.Project = J(R"({"user":1,"table":1,"tableData":1,"command":1,"time":1})");
  q.Sort = J(R"({"time":-1})");
  q.Filter = J(R"({"user":{"$in":["u0","u2"]}})");
  q.Limit = 30;
  q.WithCount = true;
  auto page = instructs_->Query(ctx(), project_, q);
  ASSERT_FALSE(page.err) << page.err.Text();
  std::vector<entity::DriverInstruct> handed;
  auto n = instructs_->QueryEach(ctx(), project_, q, [&](entity::DriverInstruct& row) -> Error {
    handed.push_back(row);
    return nullptr;
  });
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value(), page.value().Count);
  // The count covers all rows that match the filter, not just the 30 handed on.
  EXPECT_EQ(n.value(), 33);
  ASSERT_EQ(handed.size(), 30u);
  EXPECT_EQ(handed, page.value().Items);

  int seen = 0;
  const Error refused = errors::Plain("refused");
  // The reader accepts two rows and refuses the third. If seen is still 3 afterwards, no further
  // row was handed on after the refusal.
  auto stopped = instructs_->QueryEach(
      ctx(), project_, q, [&](entity::DriverInstruct&) -> Error { return ++seen == 3 ? refused : nullptr; });
  ASSERT_TRUE(stopped.err);
  EXPECT_EQ(seen, 3);
  // Searches for the reader's message within the full text, so the error may also carry context
  // around it.
  EXPECT_NE(stopped.err.FullText().find("refused"), std::string::npos) << stopped.err.FullText();
}

// The event and command-log lists read row by row hand on Query's rows, in order, with the same count, their
// filters' times read as Query reads them.
TEST_P(DriverStores, EventAndLogRowsHandedOnAsTheyAreRead) {
  for (int i = 0; i < 12; ++i) {
    entity::DriverEvent ev;
    ev.Event = "e" + std::to_string(i % 2);
    ev.Table = "t1";
    ev.TableData = "A";
    ev.Data = R"({"n":)" + std::to_string(i) + "}";
    ev.Time = entity::TimePoint(std::chrono::seconds(1700000000 + i));
    ASSERT_FALSE(events_->Create(ctx(), project_, &ev));
    entity::DriverInstructLog log;
    log.Type = "run";
    log.SerialNo = "s" + std::to_string(i % 3);
    log.Status = "ok";
    log.Time = entity::TimePoint(std::chrono::seconds(1700000000 + i));
    ASSERT_FALSE(logs_->Create(ctx(), project_, &log));
  }
  sqlstore::QueryOption q;
  // The bound lies before all twelve times, which start in mid-November 2023. It excludes nothing,
  // but makes both ways of reading convert a time text.
  q.Filter = J(R"({"time":{"$gte":"2023-11-01 00:00:00"}})");
  q.Sort = J(R"({"time":1})");
  q.Limit = 5;
  q.WithCount = true;
  auto events = events_->Query(ctx(), project_, q);
  ASSERT_FALSE(events.err) << events.err.Text();
  std::vector<entity::DriverEvent> handedEvents;
  auto n = events_->QueryEach(ctx(), project_, q, [&](entity::DriverEvent& row) -> Error {
    handedEvents.push_back(row);
    return nullptr;
  });
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value(), events.value().Count);
  EXPECT_EQ(handedEvents, events.value().Items);
  EXPECT_EQ(handedEvents.size(), 5u);
  EXPECT_EQ(n.value(), 12);

  // The same options serve both stores, since they filter and sort only on time, a column that
  // both tables have.
  auto logs = logs_->Query(ctx(), project_, q);
  ASSERT_FALSE(logs.err) << logs.err.Text();
  std::vector<entity::DriverInstructLog> handedLogs;
  auto m = logs_->QueryEach(ctx(), project_, q, [&](entity::DriverInstructLog& row) -> Error {
    handedLogs.push_back(row);
    return nullptr;
  });
  ASSERT_FALSE(m.err) << m.err.Text();
  EXPECT_EQ(m.value(), logs.value().Count);
  EXPECT_EQ(handedLogs, logs.value().Items);
  EXPECT_EQ(handedLogs.size(), 5u);
}

// A time in a list filter compares at the microsecond over the columns' whole range: before 1970, past a
// nanosecond time point's 2262-04-11 and up to 9999-12-31. Each case stores a row a day before its time and one at
// it, in each table, and asks for the rows from that time on and for those before it.
TEST_P(DriverStores, FilterTimesOverTheColumnsWholeRange) {
  const std::vector<std::string> cases = {"1969-07-20 20:17:40", "2262-04-12 01:02:03", "2300-01-02 03:04:05",
                                          "9999-12-31 23:59:59"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& text = cases[i];
    SCOPED_TRACE(text);
    // The cases share their tables, so each marks its rows with a tag of its own. Every query
    // below filters on that tag as well, which keeps rows of other cases out of the counts.
    const std::string tag = "c" + std::to_string(i);
    const entity::TimePoint at = timex::ParseLocalTimeMicros(text).value();
    for (const entity::TimePoint t : {at - std::chrono::hours(24), at}) {
      entity::DriverEvent ev;
      ev.Event = tag;
      ev.Table = "t";
      ev.TableData = "r";
      ev.Time = t;
      ASSERT_FALSE(events_->Create(ctx(), project_, &ev));
      entity::DriverInstruct ins;
      ins.User = tag;
      ins.Time = t;
      ASSERT_FALSE(instructs_->Create(ctx(), project_, &ins));
      entity::DriverInstructLog log;
      log.Type = "driver";
      log.SerialNo = tag;
      log.Status = "ok";
      log.Time = t;
      ASSERT_FALSE(logs_->Create(ctx(), project_, &log));
      // Instance names must be unique, so the two rows of a case get different endings, such as
      // c1-before and c1-at. The ending later shows which of them a filter returned.
      auto inst = Instance("", tag + (t == at ? "-at" : "-before"));
      inst.GroupId = tag;
      inst.CreateTime = t;
      ASSERT_FALSE(instances_->Create(ctx(), project_, &inst));
    }
    // The two operators split the pair of rows at the bound: $gte must return only the row at the
    // time itself, $lt only the one a day earlier.
    for (const char* op : {"$gte", "$lt"}) {
      SCOPED_TRACE(op);
      sqlstore::QueryOption q;
      q.Filter = {{"time", {{op, text}}}};
      q.Filter["event"] = tag;
      auto ev = events_->Query(ctx(), project_, q);
      ASSERT_FALSE(ev.err) << ev.err.Text();
      ASSERT_EQ(ev.value().Items.size(), 1u);
      EXPECT_EQ(ev.value().Items[0].Time, std::string(op) == "$gte" ? at : at - std::chrono::hours(24));

      // Each table holds the tag in a different column, so that condition is swapped from query to
      // query while the time condition stays.
      q.Filter.erase("event");
      q.Filter["user"] = tag;
      auto ins = instructs_->Query(ctx(), project_, q);
      ASSERT_FALSE(ins.err) << ins.err.Text();
      // No projection is set at this point, so this list does not read the time and only the
      // number of rows is checked.
      EXPECT_EQ(ins.value().Items.size(), 1u);

      q.Filter.erase("user");
      q.Filter["serialNo"] = tag;
      // The time is compared below, so the log query asks for it explicitly.
      q.Project = {{"time", 1}};
      auto logs = logs_->Query(ctx(), project_, q);
      ASSERT_FALSE(logs.err) << logs.err.Text();
      ASSERT_EQ(logs.value().Items.size(), 1u);
      EXPECT_EQ(logs.value().Items[0].Time, std::string(op) == "$gte" ? at : at - std::chrono::hours(24));

      // Instances have no time reading of their own: the store's relative-time walk reads the text.
      sqlstore::QueryOption iq;
      iq.Filter = {{"createTime", {{op, text}}}, {"groupId", tag}};
      auto inst = instances_->Query(ctx(), project_, iq);
      ASSERT_FALSE(inst.err) << inst.err.Text();
      ASSERT_EQ(inst.value().Items.size(), 1u);
      EXPECT_EQ(inst.value().Items[0].Name, tag + (std::string(op) == "$gte" ? "-at" : "-before"));
    }
  }
}

// Event and command-log times of the years 2262 to 9999 lie past a nanosecond time point: they are stored, read
// back and answered exactly.
TEST_P(DriverStores, TimesPastTheYear2262AreKeptExactly) {
  for (const char* text : {"2262-04-12 01:02:03", "2300-01-02 03:04:05", "9999-12-31 23:59:59"}) {
    SCOPED_TRACE(text);
    // The expected answer is built from whole seconds since the epoch, a count that does not run
    // out in these years as nanoseconds do.
    const std::string rfc = timex::FormatRFC3339At(
        std::chrono::floor<std::chrono::seconds>(timex::ParseLocalTimeMicros(text).value()).time_since_epoch().count());
    // Checks the expected text itself before it is used: its first 19 characters must be the input
    // with a T in place of the space. The zone offset after them is not compared.
    ASSERT_EQ(rfc.substr(0, 19), std::string(text).replace(10, 1, "T"));

    entity::DriverEventSchema ev;
    ev.Event = "e";
    ev.Table.emplace().ID = "t1";
    ev.TableData = entitys::Object(json::Value{{"id", "r1"}});
    ev.Time = text;
    auto evRow = ev.ToEntity();
    ASSERT_FALSE(evRow.err) << evRow.err.Text();
    ASSERT_FALSE(events_->Create(ctx(), project_, &evRow.value()));
    auto evBack = events_->Get(ctx(), project_, evRow.value().ID);
    ASSERT_FALSE(evBack.err) << evBack.err.Text();
    // Compares the stored time with the one that was parsed, before any formatting, so a loss in
    // the database shows up separately from one in the conversion to text.
    EXPECT_EQ(evBack.value().Time, evRow.value().Time);
    entity::DriverEventSchema evOut;
    ASSERT_FALSE(evOut.FromEntity(&evBack.value()));
    EXPECT_EQ(evOut.Time, rfc);

    entity::DriverInstructLogSchema log;
    log.Type = "driver";
    log.SerialNo = "s1";
    log.Status = "ok";
    log.Time = text;
    auto logRow = log.ToEntity();
    ASSERT_FALSE(logs_->Create(ctx(), project_, &logRow));
    auto logBack = logs_->Get(ctx(), project_, logRow.ID);
    ASSERT_FALSE(logBack.err) << logBack.err.Text();
    EXPECT_EQ(logBack.value().Time, logRow.Time);
    entity::DriverInstructLogSchema logOut;
    logOut.FromEntity(&logBack.value());
    EXPECT_EQ(logOut.Time, rfc);
  }
}

// A command record and its relation are one transaction: a failing relation insert (here a taken relation id)
// leaves no record, a failing record insert no relation.
TEST_P(DriverStores, InstructAndRelationAreWrittenTogether) {
  entity::DriverInstruct ins;
  ins.User = "u1";
  entity::DriverInstructRelation rel;
  rel.SerialNo = "s1";
  // Starts as true so that the check after the first call proves that the call itself cleared it.
  bool relationFailed = true;
  // The first pair of a project creates its schema and tables.
  Error first = logs_->CreateInstructWithRelation(ctx(), project_, ins, rel, &relationFailed);
  ASSERT_FALSE(first) << first.FullText();
  EXPECT_FALSE(relationFailed);
  ASSERT_EQ(ins.ID.size(), 24u);
  // The caller leaves InstructID empty; the call fills it with the record's new id.
  EXPECT_EQ(rel.InstructID, ins.ID);
  // Counts the relations stored under a serial number. Each attempt below uses its own number, so
  // its traces can be told apart.
  auto relations = [&](const std::string& serial) {
    sqlstore::QueryOption q;
    q.Filter = {{"serialNo", serial}};
    auto page = logs_->QueryRelations(ctx(), project_, q);
    EXPECT_FALSE(page.err);
    return page.value().Items.size();
  };
  EXPECT_EQ(relations("s1"), 1u);
  EXPECT_EQ(instructs_->Get(ctx(), project_, ins.ID).value().ID, ins.ID);

  entity::DriverInstruct second;
  second.User = "u2";
  entity::DriverInstructRelation taken;
  // Reusing the stored relation's id makes the second insert of the transaction fail, after the
  // record's insert has succeeded.
  taken.ID = rel.ID;
  taken.SerialNo = "s2";
  EXPECT_TRUE(logs_->CreateInstructWithRelation(ctx(), project_, second, taken, &relationFailed));
  EXPECT_TRUE(relationFailed);
  // The generated id stays in the caller's row even though the write failed, and the lookup below
  // uses it to show that no such record was kept.
  ASSERT_EQ(second.ID.size(), 24u);
  auto gone = instructs_->Get(ctx(), project_, second.ID);
  ASSERT_FALSE(gone.err);
  EXPECT_EQ(gone.value().ID, "");  // the record's insert was rolled back

  entity::DriverInstruct dup;
  // This time the record's own id is taken, so the record insert fails. The flag, still true from
  // the attempt before, must go back to false, because the relation was not the cause.
  dup.ID = ins.ID;
  dup.User = "u3";
  entity::DriverInstructRelation fresh;
  fresh.SerialNo = "s3";
  EXPECT_TRUE(logs_->CreateInstructWithRelation(ctx(), project_, dup, fresh, &relationFailed));
  EXPECT_FALSE(relationFailed);
  EXPECT_EQ(relations("s3"), 0u);
  EXPECT_EQ(relations("s2"), 0u);
}

// Runs every case of the fixture once per dialect. The lambda names the runs, so a report shows
// Postgres or MySQL in place of an index.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverStores, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         [](const auto& info) { return info.param == Dialect::kPostgres ? "Postgres" : "MySQL"; });

}  // namespace
}  // namespace dms::model
