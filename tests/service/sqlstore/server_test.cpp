// The store against real servers, every case on both dialects. Needs DMS_TEST_PG_* and DMS_TEST_MYSQL_*.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "service/sqlstore/db/model.h"
#include "service/sqlstore/store.h"
#include "tests/support/relay.h"
#include "tests/support/servers.h"
#include "tests/support/sql_servers.h"

namespace dms::sqlstore {
namespace {

using db::Dialect;
using db::Fragment;

// The model most cases store. Its tags cover the shapes the migration has to handle: a sized key,
// two fields that share one named index, an index without a name, a column comment and a creation
// time that is filled on insert.
struct Row {
  std::string Id;
  std::string Name;
  // Optional, so the column is nullable and a stored NULL reads back differently from a stored
  // zero. The update and replace cases depend on that difference.
  std::optional<int64_t> Level;
  db::Time CreateTime;
  bool Done = false;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Id", "id", &Row::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
        json::Field("Name", "name", &Row::Name, json::kNone, "column:name;size:64;not null;index:idx_name_time"),
        json::Field("Level", "level", &Row::Level, json::kNone, "column:level;comment:级别"),
        json::Field("CreateTime", "createTime", &Row::CreateTime, json::kNone,
                    "column:createTime;autoCreateTime;index:idx_name_time,sort:desc"),
        json::Field("Done", "done", &Row::Done, json::kNone, "column:done;index"));
  }
};

// The same table a release later: a new field and a longer name.
struct RowV2 {
  std::string Id;
  std::string Name;
  std::string Extra;
  // The name grows from 64 to 128, a change the migration may apply. Level, CreateTime and Done
  // are left out so that a repair with this model shows what happens to columns the model lacks.
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &RowV2::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
                           json::Field("Name", "name", &RowV2::Name, json::kNone, "column:name;size:128;not null"),
                           json::Field("Extra", "extra", &RowV2::Extra, json::kNone, "column:extra;size:32"));
  }
};

// A later model that would narrow stored columns, and adds a required column to a table that has rows.
struct RowNarrow {
  std::string Id;
  std::string Name;
  // A 32-bit column holds at most 2147483647, while the column made from Row is a bigint, so
  // applying this type could lose stored values.
  int32_t Level = 0;
  // Required, but the tag gives no default, so rows already in the table have no value to put
  // here.
  std::string Note;
  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Id", "id", &RowNarrow::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
        json::Field("Name", "name", &RowNarrow::Name, json::kNone, "column:name;size:8;not null"),
        json::Field("Level", "level", &RowNarrow::Level, json::kNone, "column:level;type:int"),
        json::Field("Note", "note", &RowNarrow::Note, json::kNone, "column:note;size:16;not null"));
  }
};

// One more release: a further column, which a repair must still add.
struct RowNarrowV2 {
  std::string Id;
  std::string Note;
  std::string Tag;
  // Name and Level are gone, so a repair with this model has only the required note and the new
  // tag to deal with.
  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Id", "id", &RowNarrowV2::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
        json::Field("Note", "note", &RowNarrowV2::Note, json::kNone, "column:note;size:16;not null"),
        json::Field("Tag", "tag", &RowNarrowV2::Tag, json::kNone, "column:tag;size:16"));
  }
};

// Names its own table. The repair by error is handed a model but no table name, so TableName() is
// how it learns which table to change; Row has none and is turned away there.
struct NamedRow {
  std::string Id;
  std::string Extra;
  static std::string TableName() { return "row"; }
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &NamedRow::Id, json::kNone, "column:id;primaryKey;size:24"),
                           json::Field("Extra", "extra", &NamedRow::Extra, json::kNone, "column:extra;size:32"));
  }
};

// Empty when no server of the dialect is configured. SetUp checks for that, so code running inside
// a case dereferences the result without checking again.
std::optional<DBConfig> ConfigFor(Dialect d) { return dms::testing::SqlConfigFor(d, 4, 2); }

// A handle opened from fields, for tests that need their own pool settings or login.
// `port`, when given, replaces the server's (a relay in front of it).
Result<std::shared_ptr<db::DB>> OpenHandle(Dialect d, int max_open, int max_idle, std::string app,
                                           std::string user = "", std::string password = "", int port = 0) {
  auto cfg = ConfigFor(d);
  Config c;
  c.DBType = cfg->DBType;
  c.LogLevel = 1;
  c.MaxOpenConns = max_open;
  c.MaxIdleConns = max_idle;
  // The application name is passed on for PostgreSQL alone, where pg_stat_activity lets a test
  // find its own sessions by it. On MySQL the argument goes unused and a test that needs to tell
  // sessions apart logs in as its own user.
  if (d == Dialect::kPostgres) {
    c.Conn = {cfg->Postgres.Host, static_cast<int>(cfg->Postgres.Port),
              cfg->Postgres.User, cfg->Postgres.Password,
              "postgres",         "disable",
              std::move(app)};
  } else {
    c.Conn.host = cfg->MySQL.Host;
    c.Conn.port = static_cast<int>(cfg->MySQL.Port);
    c.Conn.user = cfg->MySQL.User;
    c.Conn.password = cfg->MySQL.Password;
  }
  // The password is replaced only together with the user. An empty user keeps the configured
  // login, even if a password is given.
  if (!user.empty()) {
    c.Conn.user = user;
    c.Conn.password = password;
  }
  if (port != 0) c.Conn.port = port;
  auto h = New(c);
  if (h.err) return h.err;
  return std::shared_ptr<db::DB>(std::move(h.value()));
}

// Gives each case a store of its own and a project named after the case, dropped before and after
// the run. Creating the project is left to the case, because several cases test what happens while
// it is missing. The helpers below read the catalogs through the store's own handle.
class StoreServer : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto cfg = ConfigFor(GetParam());
    DMS_REQUIRE_SERVER(!cfg, "no server of this dialect");
    auto [client, err] = NewDB(*cfg);
    ASSERT_FALSE(err) << err.Text();
    // The cases call members of the concrete Store, such as DB(), TableRef() and filterSort(), so
    // the pointer from NewDB is cast down and store_ takes over its ownership.
    store_.reset(dynamic_cast<Store*>(client.release()));
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    project_ = "t_store_";
    // A parameterised test is named "Case/Dialect". The part before the slash is cut to 40
    // characters and lowercased, so PagingSortingAndProjection gives
    // t_store_pagingsortingandprojection. With the 8-character prefix a name has at most 48
    // characters, below PostgreSQL's limit of 63 bytes. Two cases whose first 40 characters agree
    // would share a project.
    for (char c : name.substr(0, std::min<size_t>(name.find('/'), 40))) {
      if (std::isalnum(static_cast<unsigned char>(c))) project_ += static_cast<char>(std::tolower(c));
    }
    // Clears what an aborted run may have left. Usually there is nothing to drop, so dropping a
    // project that does not exist has to succeed.
    ASSERT_FALSE(store_->DropDB(project_));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, and then there is no store to drop
    // anything with.
    if (!store_) return;
    EXPECT_FALSE(store_->DropDB(project_));
    store_.reset();
  }

  // Uses EXPECT because an ASSERT cannot return from a function that has a result. A failed query
  // is recorded and the case runs on with whatever value the result holds.
  db::ResultSet Rows(const Fragment& f) {
    auto r = store_->DB()->Raw(Context::Background(), f);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value();
  }
  // The first cell of the first row as text. No row and a NULL both give an empty string, so a
  // caller cannot tell the two apart.
  std::string One(const Fragment& f) {
    db::ResultSet rs = Rows(f);
    if (rs.rows.empty() || !rs.rows[0][0]) return "";
    return *rs.rows[0][0];
  }
  // column -> (type, nullable) from information_schema.
  std::map<std::string, std::pair<std::string, std::string>> Columns(const std::string& table) {
    // In MySQL a database and a schema are the same thing, so one WHERE clause serves both
    // dialects. Cells are read by position, which makes the different case of the column names
    // harmless.
    const bool pg = GetParam() == Dialect::kPostgres;
    db::ResultSet rs = Rows(Fragment()
                                .Sql(pg ? "SELECT column_name, data_type, character_maximum_length, is_nullable "
                                        : "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE ")
                                .Sql("FROM information_schema.columns WHERE table_schema = ")
                                .Bind(project_)
                                .Sql(" AND table_name = ")
                                .Bind(table));
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (auto& r : rs.rows) {
      std::string type = *r[1];
      // The length is added only where the server reports one: varchar with 24 becomes
      // "varchar(24)", while bigint has none and stays as it is.
      if (r[2]) type += "(" + *r[2] + ")";
      out[*r[0]] = {type, *r[3]};
    }
    return out;
  }
  // index name -> columns in order.
  std::map<std::string, std::string> Indexes(const std::string& table) {
    if (GetParam() == Dialect::kPostgres) {
      db::ResultSet rs = Rows(Fragment()
                                  .Sql("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = ")
                                  .Bind(project_)
                                  .Sql(" AND tablename = ")
                                  .Bind(table));
      std::map<std::string, std::string> out;
      for (auto& r : rs.rows) {
        std::string def = *r[1];
        // Keeps what stands between the first opening and the last closing parenthesis. A
        // definition ending in "USING btree (name, "createTime" DESC)" becomes "name, "createTime"
        // DESC", the form the MySQL branch builds by hand.
        out[*r[0]] = def.substr(def.find('(') + 1, def.rfind(')') - def.find('(') - 1);
      }
      return out;
    }
    // This view has one row per index column, so the order by SEQ_IN_INDEX is what puts the joined
    // names in index order.
    db::ResultSet rs = Rows(Fragment()
                                .Sql("SELECT INDEX_NAME, COLUMN_NAME, COLLATION FROM information_schema.STATISTICS "
                                     "WHERE TABLE_SCHEMA = ")
                                .Bind(project_)
                                .Sql(" AND TABLE_NAME = ")
                                .Bind(table)
                                .Sql(" ORDER BY INDEX_NAME, SEQ_IN_INDEX"));
    std::map<std::string, std::string> out;
    for (auto& r : rs.rows) {
      std::string& cols = out[*r[0]];
      if (!cols.empty()) cols += ", ";
      // Written as PostgreSQL's index definitions write them.
      bool lower = std::all_of(r[1]->begin(), r[1]->end(), [](unsigned char c) { return !std::isupper(c); });
      // PostgreSQL quotes names that contain capitals, so createTime gets quotes and name does
      // not. A COLLATION of "D" marks a descending column.
      cols += (lower ? *r[1] : "\"" + *r[1] + "\"") + (r[2] && *r[2] == "D" ? " DESC" : "");
    }
    return out;
  }

  // Goes straight to the handle, so the table must already exist. The list is not const because
  // building the insert writes the creation time into the caller's rows.
  Error InsertRows(std::vector<Row>& rows) {
    auto ins = db::InsertOf(Model::Of(rows), store_->TableRef(project_, "row"), db::Now());
    if (ins.err) return ins.err;
    return store_->DB()->Insert(Context::Background(), ins.value()).err;
  }

  // Null until SetUp has opened the store, which is what TearDown tests.
  std::unique_ptr<Store> store_;
  std::string project_;
};

TEST_P(StoreServer, CreatesTableInANewProjectWithAnnotatedColumnsAndIndexes) {
  Context ctx;
  Row model;
  // The project's database or schema does not exist yet: the first migration reports it, it is created, and the
  // migration runs again.
  ASSERT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(model)));
  auto cols = Columns("row");
  const bool pg = GetParam() == Dialect::kPostgres;
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_EQ(cols["id"].first, pg ? "character varying(24)" : "varchar(24)");
  EXPECT_EQ(cols["id"].second, "NO");
  EXPECT_EQ(cols["name"].first, pg ? "character varying(64)" : "varchar(64)");
  EXPECT_EQ(cols["name"].second, "NO");
  // The tag gives no type for this field, so the column type follows from the C++ type: int64_t
  // becomes bigint, and the optional around it makes the column nullable.
  EXPECT_EQ(cols["level"].first, "bigint");
  EXPECT_EQ(cols["level"].second, "YES");
  EXPECT_EQ(cols["createTime"].first, pg ? "timestamp without time zone" : "datetime");
  EXPECT_EQ(cols["done"].first, pg ? "boolean" : "tinyint");

  auto idx = Indexes("row");
  // Two fields name the same index and so form one index, with the columns in field order. The
  // sort option applies to its own column alone.
  EXPECT_EQ(idx["idx_name_time"], "name, \"createTime\" DESC");
  // An index tag without a name gets one built from the table and the column: row and done give
  // idx_row_done.
  EXPECT_EQ(idx["idx_row_done"], "done");
  EXPECT_EQ(idx.count(pg ? "row_pkey" : "PRIMARY"), 1u);

  // PostgreSQL keeps column comments apart from information_schema, so the comment is looked up by
  // table oid and column number. MySQL lists it with the column.
  std::string comment =
      pg ? One(Fragment()
                   .Sql("SELECT col_description(c.oid, a.attnum) FROM pg_class c JOIN pg_namespace n ON "
                        "n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = c.oid WHERE n.nspname = ")
                   .Bind(project_)
                   .Sql(" AND c.relname = 'row' AND a.attname = 'level'"))
         : One(Fragment()
                   .Sql("SELECT COLUMN_COMMENT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ")
                   .Bind(project_)
                   .Sql(" AND TABLE_NAME = 'row' AND COLUMN_NAME = 'level'"));
  EXPECT_EQ(comment, "级别");

  // Creating again is a no-op, also for a model with more columns; creating the database twice is fine.
  RowV2 v2;
  EXPECT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(v2)));
  // The table was already there, so the wider model left it alone. Adding columns is the work of
  // UpdateTable.
  EXPECT_EQ(Columns("row").count("extra"), 0u);
  EXPECT_FALSE(store_->CreateDB(project_));
  EXPECT_FALSE(store_->CreateDB(project_));
}

TEST_P(StoreServer, UpdateTableMigratesNewFieldsAndTypes) {
  Context ctx;
  // One stored row, so that the migration runs on a table with data and the name can be read back
  // afterwards.
  std::vector<Row> rows{{"a1", "first", 1, {}, false}};
  ASSERT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(rows)));
  ASSERT_FALSE(InsertRows(rows));
  // An empty list is enough: the migration needs the fields of the element type, not a row.
  std::vector<RowV2> empty;
  ASSERT_FALSE(store_->UpdateTable(ctx, project_, "row", Model::Of(&empty)));
  auto cols = Columns("row");
  const bool pg = GetParam() == Dialect::kPostgres;
  EXPECT_EQ(cols["extra"].first, pg ? "character varying(32)" : "varchar(32)");
  EXPECT_EQ(cols["name"].first, pg ? "character varying(128)" : "varchar(128)");
  EXPECT_EQ(cols.count("level"), 1u);  // columns the model no longer has stay
  EXPECT_EQ(One(Fragment().Sql("SELECT name FROM ").Append(db::TableFragment(store_->TableRef(project_, "row")))),
            "first");
  // A list of pointers is no model: nothing happens.
  std::vector<RowV2*> ptrs;
  EXPECT_FALSE(store_->UpdateTable(ctx, project_, "other", Model::Of(ptrs)));
}

TEST_P(StoreServer, MigrationNeverNarrowsColumnsOrRequiresValuesThatAreMissing) {
  Context ctx;
  const bool pg = GetParam() == Dialect::kPostgres;
  // 60 characters fit the stored size of 64 but not the 8 of the narrower model, so a narrowing
  // that went through would have to fail or cut the name.
  const std::string longName(60, 'n');
  // 5000000000000 is far above the 32-bit maximum of 2147483647, so the smaller integer type could
  // not hold it.
  std::vector<Row> rows{{"a1", longName, int64_t{5000000000000}, {}, false}};
  ASSERT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(rows)));
  ASSERT_FALSE(InsertRows(rows));
  auto table = db::TableFragment(store_->TableRef(project_, "row"));

  // A shorter name and a smaller integer would cut stored values: refused, and the rest of the repair goes on.
  RowNarrow narrow;
  ASSERT_FALSE(store_->UpdateTable(ctx, project_, "row", Model::Of(narrow)));
  auto cols = Columns("row");
  EXPECT_EQ(cols["name"].first, pg ? "character varying(64)" : "varchar(64)");
  EXPECT_EQ(cols["level"].first, "bigint");
  // The refused changes to name and level come earlier in the field list, so finding note proves
  // that the repair carried on past them. MySQL can add a NOT NULL column to a filled table
  // because it gives existing rows the type's implicit default.
  ASSERT_EQ(cols.count("note"), 1u);
  EXPECT_EQ(One(Fragment().Sql("SELECT name FROM ").Append(table)), longName);
  EXPECT_EQ(One(Fragment().Sql("SELECT level FROM ").Append(table)), "5000000000000");
  // PostgreSQL adds the required column nullable (the row has no value for it) and does not require it later:
  // every further repair still works.
  EXPECT_EQ(cols["note"].second, pg ? "YES" : "NO");
  ASSERT_FALSE(store_->UpdateTable(ctx, project_, "row", Model::Of(narrow)));
  RowNarrowV2 v2;
  ASSERT_FALSE(store_->UpdateTable(ctx, project_, "row", Model::Of(v2)));
  EXPECT_EQ(Columns("row").count("tag"), 1u);

  // Once every row has a value, the column becomes required.
  ASSERT_FALSE(store_->DB()->Exec(ctx, Fragment().Sql("UPDATE ").Append(table).Sql(" SET note = 'x'")).err);
  // The model is the same as in the repair before; only the data has changed. On PostgreSQL this
  // run can set NOT NULL, while on MySQL the column was required from the start.
  ASSERT_FALSE(store_->UpdateTable(ctx, project_, "row", Model::Of(v2)));
  EXPECT_EQ(Columns("row")["note"].second, "NO");
}

TEST_P(StoreServer, ClassifiesRealServerErrors) {
  Context ctx;
  const bool pg = GetParam() == Dialect::kPostgres;
  Row model;
  // The description is made by hand so that Migrate can be called on the handle directly.
  // CreateTable would create the missing project and hide the error this case wants to see.
  db::TableDesc desc = db::InfoOf<Row>().Describe(GetParam(), "row");

  Error missing_db = store_->DB()->Migrate(ctx, store_->TableRef(project_, "row"), desc);
  ASSERT_TRUE(missing_db);
  EXPECT_TRUE(errors::Is(store_->CheckErr(project_, missing_db), ErrDBNotExist)) << missing_db.Text();
  // The same error checked for another project does not count as that project missing, so a caller
  // must pass the id the failed statement was for.
  EXPECT_FALSE(errors::Is(store_->CheckErr("t_store_other", missing_db), ErrDBNotExist));

  ASSERT_FALSE(store_->CreateDB(project_));
  auto missing_table = store_->DB()->Find(ctx, db::Query(store_->TableRef(project_, "row")));
  ASSERT_TRUE(missing_table.err);
  EXPECT_TRUE(errors::Is(store_->CheckErr(project_, missing_table.err), ErrTableNotExist)) << missing_table.err.Text();
  // rfind with position 0 looks only at the start of the text, so this checks a prefix: the
  // store's wording has to begin as shown for each dialect.
  EXPECT_EQ(missing_table.err.Text().rfind(pg ? "ERROR: relation \"" : "Error 1146 (42S02): Table '", 0), 0u)
      << missing_table.err.Text();

  ASSERT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(model)));
  db::Query q(store_->TableRef(project_, "row"));
  // The table exists by now, so the unknown column is the one thing wrong with this query.
  q.Select("nope");
  auto missing_column = store_->DB()->Find(ctx, q);
  ASSERT_TRUE(missing_column.err);
  EXPECT_TRUE(errors::Is(store_->CheckErr(project_, missing_column.err), ErrUnknownColumn))
      << missing_column.err.Text();

  // Repair by error: a model that names its table gets the missing column and asks for the statement again.
  EXPECT_EQ(store_->CheckErrAndCreate(ctx, project_, Model::Of(model), missing_column.err).Text(), "格式不正确");
  NamedRow named;
  // The repair brings the table in line with the model and does not look for the column named in
  // the error: extra is added although the query asked for nope. The original error still comes
  // back, which tells the caller to run its statement again.
  EXPECT_TRUE(errors::Is(store_->CheckSchemaErrAndCreate(ctx, project_, Model::Of(named), missing_column.err),
                         ErrUnknownColumn));
  EXPECT_EQ(Columns("row").count("extra"), 1u);
  // An error that is not about the schema has to come back unchanged.
  Error other = errors::Plain("something else");
  EXPECT_TRUE(errors::Is(store_->CheckSchemaErrAndCreate(ctx, project_, Model::Of(named), other), other));

  // Prepared statements belong to one server session, so PREPARE, ALTER TABLE and both EXECUTEs
  // must share a connection. The transaction pins one, and its rollback also removes the added
  // column.
  if (pg) {
    // A prepared plan goes stale when its table changes under it.
    auto tx = std::static_pointer_cast<db::DB>(store_->Handle())->Begin(ctx);
    ASSERT_FALSE(tx.err);
    ASSERT_FALSE(tx.value()
                     ->Exec(ctx, Fragment()
                                     .Sql("PREPARE s AS SELECT * FROM ")
                                     .Append(db::TableFragment(store_->TableRef(project_, "row"))))
                     .err);
    // Runs once before the table changes, so the later failure can only come from the new column,
    // which alters the result row of SELECT *.
    ASSERT_FALSE(tx.value()->Exec(ctx, Fragment("EXECUTE s")).err);
    ASSERT_FALSE(tx.value()
                     ->Exec(ctx, Fragment()
                                     .Sql("ALTER TABLE ")
                                     .Append(db::TableFragment(store_->TableRef(project_, "row")))
                                     .Sql(" ADD COLUMN z int"))
                     .err);
    auto stale = tx.value()->Exec(ctx, Fragment("EXECUTE s"));
    ASSERT_TRUE(stale.err);
    EXPECT_TRUE(errors::Is(store_->CheckErr(project_, stale.err), ErrCachePlan)) << stale.err.Text();
    // The failed EXECUTE has put the transaction into its aborted state, in which PostgreSQL
    // accepts little more than a rollback.
    EXPECT_FALSE(tx.value()->Rollback());
  }
}

TEST_P(StoreServer, ContextEndStopsARunningStatement) {
  const bool pg = GetParam() == Dialect::kPostgres;
  std::string app = project_ + "_" + std::to_string(getpid());
  // One connection at most, so the session queries and the sleeping statement use the same one
  // unless the pool has to replace it.
  auto h = OpenHandle(GetParam(), 1, 1, app);
  ASSERT_FALSE(h.err) << h.err.Text();
  // Returns the server's own id for the session, which changes if the pool opens a new connection.
  auto session = [&] {
    auto r = h.value()->Raw(Context::Background(), Fragment(pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()"));
    EXPECT_FALSE(r.err);
    return r.err ? std::string() : *r.value().rows[0][0];
  };
  std::string before = session();

  // The deadline of one second falls well inside the five-second sleep, so the statement is
  // certain to be running when it passes.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto r = h.value()->Raw(ctx, Fragment(pg ? "SELECT pg_sleep(5)" : "SELECT SLEEP(5)"));
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(db::IsCanceled(r.err)) << r.err.Text();
  // The deadline's own error on both stores, not the server's wording of the cancel.
  EXPECT_EQ(r.err.Text(), "context deadline exceeded: the statement took longer than its request's time");
  // The store's error handling must pass the deadline text through instead of taking it for a
  // schema problem.
  EXPECT_EQ(store_->CheckErr(project_, StoreError(r.err)).Text(), r.err.Text());

  // The same server session runs the next statement (it would still be sleeping had only the client given up),
  // and the server's own list no longer shows the sleep on it.
  EXPECT_EQ(session(), before);
  // Together with the unchanged session id this shows that the connection was kept, not closed and
  // opened again.
  EXPECT_EQ(h.value()->pool().Stats().open, 1);
  // Asked through the fixture's store, not the handle under test. PostgreSQL goes on showing the
  // last query of an idle session, hence the test on state, and the session id keeps out sleeps of
  // other clients.
  std::string running =
      pg ? One(Fragment()
                   .Sql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(5)' AND state = 'active'"
                        " AND pid = ")
                   .Bind(int64_t{std::stoll(before)}))
         : One(Fragment()
                   .Sql("SELECT count(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(5)' AND id = ")
                   .Bind(int64_t{std::stoll(before)}));
  EXPECT_EQ(running, "0");
}

// A write that the server completes although the cancel request reached it first is reported as done: a caller
// told otherwise would think a row missing that is there. A cancelled read stays an error.
TEST_P(StoreServer, AWriteCompletedPastItsCancelIsReportedDone) {
  const bool pg = GetParam() == Dialect::kPostgres;
  auto h = OpenHandle(GetParam(), 1, 1, project_ + "_c" + std::to_string(getpid()));
  ASSERT_FALSE(h.err) << h.err.Text();
  const Context bg = Context::Background();
  const std::string table = project_ + ".cancel_probe";
  ASSERT_FALSE(
      h.value()
          ->Raw(bg, Fragment((pg ? "CREATE SCHEMA IF NOT EXISTS " : "CREATE DATABASE IF NOT EXISTS ") + project_))
          .err);
  ASSERT_FALSE(h.value()->Raw(bg, Fragment("CREATE TABLE " + table + " (v int)")).err);
  // PostgreSQL: a function that takes the cancel and carries on, so the statement completes after it; MariaDB's
  // SLEEP() ends early on one and answers 1.
  if (pg) {
    // The inner block catches query_canceled from pg_sleep, so the function goes on to return 1
    // and the INSERT around it completes with one row.
    ASSERT_FALSE(h.value()
                     ->Raw(bg, Fragment("CREATE FUNCTION " + project_ +
                                        ".swallow(d float8) RETURNS int AS $$ BEGIN BEGIN PERFORM pg_sleep(d); "
                                        "EXCEPTION WHEN query_canceled THEN NULL; END; RETURN 1; END $$ "
                                        "LANGUAGE plpgsql"))
                     .err);
  }
  const std::string slow = pg ? project_ + ".swallow(5)" : "SLEEP(5)";
  // A lambda called on the spot keeps the short-lived context to this one statement; the count
  // after it runs without a deadline.
  Result<db::ResultSet> wrote = [&] {
    auto [ctx, cancel] = Context::WithTimeout(bg, std::chrono::milliseconds(300));
    auto r = h.value()->Raw(ctx, Fragment("INSERT INTO " + table + " SELECT " + slow));
    cancel();
    return r;
  }();
  auto count = h.value()->Raw(bg, Fragment("SELECT count(*) FROM " + table));
  ASSERT_FALSE(count.err) << count.err.Text();
  const bool there = *count.value().rows.at(0).at(0) == "1";
  // What was reported has to match what is in the table, whichever way the race went. For MySQL
  // this agreement is all that is asserted, since the outcome depends on how the server ends the
  // sleep.
  EXPECT_EQ(!wrote.err, there) << (wrote.err ? wrote.err.Text() : "no error");
  if (pg) {
    EXPECT_FALSE(wrote.err) << wrote.err.Text();
    EXPECT_TRUE(there);
  }

  // The same slow expression without a write. Nothing was stored that a caller could be misled
  // about, so the cancel is reported.
  auto [ctx, cancel] = Context::WithTimeout(bg, std::chrono::milliseconds(300));
  auto read = h.value()->Raw(ctx, Fragment("SELECT " + slow));
  cancel();
  ASSERT_TRUE(read.err);
  EXPECT_TRUE(db::IsCanceled(read.err)) << read.err.Text();
}

TEST_P(StoreServer, MaxOpenConnsBoundsServerConnections) {
  const bool pg = GetParam() == Dialect::kPostgres;
  // At most 20 characters of the project and 5 digits of the process id give 25 characters, within
  // MySQL's limit of 32 for a user name. The digits keep runs at the same time apart.
  std::string who = project_.substr(0, 20) + std::to_string(getpid() % 100000);
  std::string password = "pw_" + who;
  if (!pg) {
    // MySQL sessions are told apart by their user.
    ASSERT_FALSE(store_->DB()
                     ->Exec(Context::Background(), Fragment()
                                                       .Sql("CREATE USER IF NOT EXISTS ")
                                                       .Sql(db::QuoteLiteral(Dialect::kMySQL, who))
                                                       .Sql("@'%' IDENTIFIED BY ")
                                                       .Sql(db::QuoteLiteral(Dialect::kMySQL, password)))
                     .err);
  }
  auto h = pg ? OpenHandle(GetParam(), 2, 2, who) : OpenHandle(GetParam(), 2, 2, "", who, password);
  ASSERT_FALSE(h.err) << h.err.Text();
  // Counted over the fixture's store, so that the observer does not take one of the two
  // connections being measured.
  Fragment count = pg ? Fragment().Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = ").Bind(who)
                      : Fragment().Sql("SELECT count(*) FROM information_schema.processlist WHERE user = ").Bind(who);
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> workers;
  // Six sleeps of 0.3 seconds over two connections need about three rounds, or 0.9 seconds. The
  // other workers must wait for a free connection, and the loop below has time to look several
  // times.
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&] {
      auto r = h.value()->Raw(Context::Background(), Fragment(pg ? "SELECT pg_sleep(0.3)" : "SELECT SLEEP(0.3)"));
      if (r.err) ++failed;
      ++done;
    });
  }
  int most = 0;
  // Failed statements count as done too, so the loop ends even if the workers get errors.
  while (done.load() < 6) {
    most = std::max(most, std::stoi(One(count)));
    EXPECT_LE(h.value()->pool().Stats().open, 2);
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(most, 2);
  // Without a lower bound the case would also pass if the count query never matched the workers'
  // sessions and returned 0 each time.
  EXPECT_GE(most, 1);
  // Closes the pool before the MySQL user is dropped, so no session of that user is left open.
  h.value()->Close();
  if (!pg) {
    EXPECT_FALSE(
        store_->DB()
            ->Exec(Context::Background(),
                   Fragment().Sql("DROP USER IF EXISTS ").Sql(db::QuoteLiteral(Dialect::kMySQL, who)).Sql("@'%'"))
            .err);
  }
}

TEST_P(StoreServer, PagingSortingAndProjection) {
  Context ctx;
  std::vector<Row> rows;
  auto base = *db::ParseTime("2024-01-01 00:00:00");
  for (int i = 1; i <= 30; ++i) {
    // Everything follows from i: row 16 is r16, even, level 16, 16 hours after the base and done,
    // since 16 is above 15. The padded ids make text order equal to number order.
    rows.push_back(Row{fmt::format("r{:02d}", i), i % 2 ? "odd" : "even", i, base + std::chrono::hours(i), i > 15});
  }
  ASSERT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(rows)));
  ASSERT_FALSE(InsertRows(rows));

  // Runs a list query from the store's separate steps and returns both the ids and the rows. The
  // filter is not applied here; only projection, sort and paging are.
  auto run = [&](QueryOption o) {
    std::vector<Row> out;
    db::Query q(store_->TableRef(project_, "row"));
    // Without a sort the server may return rows in any order, so the page checks fall back to
    // ordering by id.
    if (!HasEntries(o.Sort)) o.Sort = {{"id", 1}};
    // The caller's Project stays as given; the lowercase copy is the one filterProject works on.
    o.project = o.Project;
    store_->filterProject(Model::Of(out), o.project);
    store_->filterSort(Model::Of(out), o.Sort);
    // The last step before the query runs: q gets nothing but the table until this call, so the
    // prepared sort and projection must be in the options by now.
    store_->queryOptionPage(q, &o);
    auto rs = store_->DB()->Find(ctx, q);
    EXPECT_FALSE(rs.err) << rs.err.Text();
    EXPECT_FALSE(Model::Of(out).Fill(rs.value()));
    std::vector<std::string> ids;
    for (auto& r : out) ids.push_back(r.Id);
    return std::make_pair(ids, out);
  };
  auto page = [](std::optional<int64_t> limit, std::optional<int64_t> skip) {
    QueryOption o;
    o.Limit = limit;
    o.Skip = skip;
    return o;
  };
  // Skips 20 of the 30 rows and takes 10, which gives r21 to r30.
  auto ids = run(page(10, 20)).first;
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), "r21");
  EXPECT_EQ(ids.back(), "r30");
  // A skip without a limit is ignored, so all 30 rows come back instead of the last 10.
  EXPECT_EQ(run(page(std::nullopt, 20)).first.size(), 30u);
  // A limit of 0 means no rows, while a negative one, checked next, means no limit. The two must
  // not be treated alike.
  EXPECT_EQ(run(page(0, std::nullopt)).first.size(), 0u);
  EXPECT_EQ(run(page(-1, std::nullopt)).first.size(), 30u);
  ids = run(page(5, 0)).first;
  EXPECT_EQ(ids, (std::vector<std::string>{"r01", "r02", "r03", "r04", "r05"}));

  QueryOption sorted;
  sorted.Sort = json::Value::object();
  sorted.Sort["name"] = 1;
  sorted.Sort["createTime"] = -1;
  sorted.Limit = 3;
  // Even comes before odd by name, and within it the newest comes first: r30, r28, r26. Had
  // createTime been taken as the first key, the result would be r30, r29, r28, so this also checks
  // that the keys keep the order they were given in.
  EXPECT_EQ(run(sorted).first, (std::vector<std::string>{"r30", "r28", "r26"}));

  QueryOption projected;
  // The second key names no field of Row. It has to be dropped before the query runs, or the
  // server would refuse the unknown column.
  projected.Project = {{"id", 1}, {"nope", 1}};
  projected.Limit = 1;
  auto [pids, prows] = run(projected);
  ASSERT_EQ(prows.size(), 1u);
  EXPECT_EQ(prows[0].Id, "r01");
  EXPECT_EQ(prows[0].Name, "");  // only the id column was selected
  EXPECT_FALSE(prows[0].Level.has_value());

  // Rows read back with their values.
  auto all = run(page(1, 15)).second;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Level, 16);
  EXPECT_TRUE(all[0].Done);
  EXPECT_EQ(all[0].CreateTime, base + std::chrono::hours(16));

  std::vector<json::Value> maps;
  // Reads into generic maps, where no field types guide the conversion; the level must still
  // arrive as a number and not as text.
  auto rs = store_->DB()->Find(ctx, db::Query(store_->TableRef(project_, "row")).Select("id").Select("level").Limit(1));
  ASSERT_FALSE(rs.err);
  ASSERT_FALSE(Model::Of(maps).Fill(rs.value()));
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_TRUE(maps[0]["level"].is_number_integer());
}

TEST_P(StoreServer, WritesTransactionsAndRefusedDeletes) {
  Context ctx;
  Row r{"w1", "one", std::nullopt, {}, false};
  ASSERT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(r)));
  std::vector<Row> one{r};
  ASSERT_FALSE(InsertRows(one));
  EXPECT_NE(one[0].CreateTime.time_since_epoch().count(), 0);  // filled on insert

  auto t = store_->TableRef(project_, "row");
  // Non-zero fields only: a set optional counts even when it holds zero; a false plain bool is not written.
  Row patch{"w1", "", int64_t{0}, {}, false};
  // The key condition takes the id from the patch itself, so the same object supplies both the new
  // values and the row to change.
  auto n = store_->DB()->Update(ctx, t, db::NonZeroOf(db::InfoOf<Row>(), &patch, db::Now()),
                                db::KeyCond(db::InfoOf<Row>(), &patch));
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value(), 1);
  // Writing equal values still reports the matched row.
  n = store_->DB()->Update(ctx, t, db::MapAssignments({{"name", "one"}}),
                           db::Cond::Of(Fragment().Ident("id").Sql(" = ").Bind(std::string("w1"))));
  ASSERT_FALSE(n.err);
  // By default MySQL counts only rows whose values changed and would give 0 here. Callers can
  // therefore read 0 as "no such row" on both dialects.
  EXPECT_EQ(n.value(), 1);

  Row back;
  auto rs = store_->DB()->Find(ctx, db::Query(t).Where(Fragment().Ident("id").Sql(" = ").Bind(std::string("w1"))));
  ASSERT_FALSE(rs.err);
  ASSERT_FALSE(Model::Of(back).Fill(rs.value()));
  // The empty name in the patch was left out, so the stored one survives, while the level went
  // from NULL to the zero that was set.
  EXPECT_EQ(back.Name, "one");
  EXPECT_EQ(back.Level, 0);

  // An empty condition would address the whole table, so update and delete both refuse it before
  // touching a row.
  EXPECT_EQ(store_->DB()->Delete(ctx, t, db::Cond()).err.Text(), "WHERE conditions required");
  EXPECT_EQ(store_->DB()->Update(ctx, t, db::MapAssignments({{"name", "x"}}), db::Cond()).err.Text(),
            "WHERE conditions required");

  {
    auto tx = std::static_pointer_cast<db::DB>(store_->Handle())->Begin(ctx);
    ASSERT_FALSE(tx.err);
    std::vector<Row> more{{"w2", "two", 2, {}, true}};
    auto ins = db::InsertOf(Model::Of(more), t, db::Now());
    ASSERT_FALSE(tx.value()->Insert(ctx, ins.value()).err);
    // The transaction sees its own insert: w1 and w2 make 2. After the rollback the count outside
    // it is 1 again.
    EXPECT_EQ(tx.value()->Count(ctx, db::Query(t)).value(), 2);
    EXPECT_FALSE(tx.value()->Rollback());
    EXPECT_TRUE(tx.value()->Rollback());  // already done
  }
  EXPECT_EQ(store_->DB()->Count(ctx, db::Query(t)).value(), 1);

  // A save of a list: insert, or update every column on a key conflict.
  std::vector<Row> save{{"w1", "uno", 7, {}, true}, {"w3", "three", 3, {}, false}};
  auto up = db::InsertOf(Model::Of(save), t, db::Now());
  // These two lists turn the plain insert into an upsert. Here w1 exists and is updated, w3 is
  // inserted, so the table ends with 2 rows. The creation time is not among the updated columns,
  // so w1 keeps its own.
  up.value().conflict_keys = {"id"};
  up.value().update_columns = {"name", "level", "done"};
  ASSERT_FALSE(store_->DB()->Insert(ctx, up.value()).err);
  EXPECT_EQ(store_->DB()->Count(ctx, db::Query(t)).value(), 2);
  EXPECT_EQ(One(Fragment().Sql("SELECT name FROM ").Append(db::TableFragment(t)).Sql(" WHERE id = 'w1'")), "uno");
}

TEST_P(StoreServer, ReplaceWithoutCreationTimeKeepsTheStoredOne) {
  Context ctx;
  Row r{"k1", "one", 1, {}, false};
  ASSERT_FALSE(store_->CreateTable(ctx, project_, "row", Model::Of(r)));
  std::vector<Row> one{r};
  ASSERT_FALSE(InsertRows(one));
  Row before;
  // Compares against the value read back, not the one in memory, so any rounding by the column
  // type falls on both sides of the later comparison.
  ASSERT_FALSE(store_->FindByID(ctx, project_, "row", "k1", Model::Of(before)));
  ASSERT_NE(before.CreateTime.time_since_epoch().count(), 0);

  // Leaves both the level and the creation time unset. The replace writes the first as NULL but
  // must treat the second as not given.
  Row next{"k1", "two", std::nullopt, {}, true};
  auto n = store_->ReplaceByID(ctx, project_, "row", "k1", Model::Of(next));
  ASSERT_FALSE(n.err) << n.err.Text();
  Row back;
  ASSERT_FALSE(store_->FindByID(ctx, project_, "row", "k1", Model::Of(back)));
  EXPECT_EQ(back.Name, "two");
  EXPECT_FALSE(back.Level);  // every other column is written, empty ones included
  EXPECT_TRUE(back.Done);
  EXPECT_EQ(back.CreateTime, before.CreateTime);

  // A given creation time is written.
  Row dated{"k1", "three", 3, before.CreateTime + std::chrono::hours(1), false};
  ASSERT_FALSE(store_->ReplaceByID(ctx, project_, "row", "k1", Model::Of(dated)).err);
  ASSERT_FALSE(store_->FindByID(ctx, project_, "row", "k1", Model::Of(back)));
  EXPECT_EQ(back.CreateTime, before.CreateTime + std::chrono::hours(1));
}

TEST_P(StoreServer, StoreEntriesRefuseBadProjectIds) {
  Context ctx;
  Row model;
  // An empty id, a character that is not allowed, the system schemas and a name above 63 bytes.
  // Both dialects refuse all of them here, including the names that are special to just one
  // server.
  for (std::string id : {std::string(), std::string("x;drop"), std::string("information_schema"),
                         std::string("pg_catalog"), std::string(70, 'a')}) {
    for (Error err : {store_->CreateDB(id), store_->DropDB(id), store_->CreateTable(ctx, id, "row", Model::Of(model)),
                      store_->UpdateTable(ctx, id, "row", Model::Of(model))}) {
      ASSERT_TRUE(err) << id;
      ASSERT_NE(errors::AsResponse(err), nullptr);
      EXPECT_EQ(errors::AsResponse(err)->StatusCode, 400);
    }
  }

  // Every data operation checks the id: on PostgreSQL two ids sharing their first 63 bytes would address one
  // schema, and a system schema would read system tables.
  const bool pg = GetParam() == Dialect::kPostgres;
  // 12 characters and 51 more make 63, the longest name PostgreSQL keeps whole, so this id is
  // valid and one more byte is too many.
  const std::string base = "t_store_long" + std::string(51, 'x');
  ASSERT_EQ(base.size(), 63u);
  Row row{"r1", "one", 1, {}, false};
  // This project is not the fixture's, so TearDown does not know about it and the case has to drop
  // it at both ends.
  ASSERT_FALSE(store_->DropDB(base));
  // No table was created before, so Save has to make the project and the table itself. The row it
  // stores is what the refused calls could reach.
  Result<int64_t> saved = store_->Save(ctx, base, "row", Model::Of(row));
  ASSERT_FALSE(saved.err) << saved.err.Text();
  // With one more character the id has 64 bytes. PostgreSQL would cut it back to the valid name
  // and the calls would read or change that project's row.
  std::vector<std::string> bad = {"information_schema", pg ? "pg_catalog" : "mysql", pg ? base + "y" : "x;drop"};
  if (pg) bad.push_back("pg_toast");
  QueryOption all;
  all.Filter = {{"id", "r1"}};
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    std::vector<Row> out;
    Row one;
    // Calls that return a bare error are wrapped in a result with value 0, so one loop can check
    // them all. The index printed on failure is the position in this list.
    std::vector<Result<int64_t>> results = {
        store_->Save(ctx, id, "row", Model::Of(row)),
        store_->Create(ctx, id, "row", Model::Of(row)),
        store_->FindFilter(ctx, id, pg ? "pg_class" : "user", all, Model::Of(out)),
        store_->Count(ctx, id, "row", all, Model::Of(row)),
        store_->FindCount(ctx, id, "row", all),
        store_->UpdateFilter(ctx, id, "row", all, Model::Of(row)),
        store_->DeleteFilter(ctx, id, "row", all),
        store_->ReplaceByID(ctx, id, "row", "r1", Model::Of(row)),
        store_->CountWhere(ctx, id, "row", "", {}),
        Result<int64_t>(int64_t{0}, store_->FindByID(ctx, id, "row", "r1", Model::Of(one))),
        Result<int64_t>(int64_t{0}, store_->DeleteByID(ctx, id, "row", "r1")),
        Result<int64_t>(int64_t{0}, store_->FindWhere(ctx, id, "row", Model::Of(out), "", {})),
    };
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_NE(errors::AsResponse(results[i].err), nullptr) << i;
      EXPECT_EQ(errors::AsResponse(results[i].err)->StatusCode, 400) << i;
      EXPECT_EQ(results[i].err.Text(), "invalid project id") << i;
    }
    EXPECT_TRUE(out.empty());
  }
  Row back;
  // The row still has its name, so none of the updates, replaces and deletes above reached it
  // through the overlong id.
  ASSERT_FALSE(store_->FindByID(ctx, base, "row", "r1", Model::Of(back)));
  EXPECT_EQ(back.Name, "one");
  EXPECT_FALSE(store_->DropDB(base));
}

TEST_P(StoreServer, WrongLoginFailsStartUpWithoutShowingThePassword) {
  auto cfg = *ConfigFor(GetParam());
  const std::string secret = "S3cret-never-shown";
  cfg.LogLevel = 0;
  if (GetParam() == Dialect::kPostgres) {
    // The test server trusts every local login, so an unknown role stands in for a refused one.
    cfg.Postgres.User = "t_store_nobody";
    cfg.Postgres.Password = secret;
  } else {
    cfg.MySQL.Password = secret;
  }
  ::testing::internal::CaptureStdout();
  auto [client, err] = NewDB(cfg);
  // Ends the capture before any assertion can leave the case; otherwise standard output would stay
  // redirected for the cases after it.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(client, nullptr);
  EXPECT_NE(out.find("failed to initialize database, got error"), std::string::npos) << out;
  EXPECT_EQ(out.find(secret), std::string::npos);
  // The full text can hold more than the message shown to callers, so it is searched as well.
  EXPECT_EQ(err.FullText().find(secret), std::string::npos);
  EXPECT_NE(err.Text().find(GetParam() == Dialect::kPostgres ? "t_store_nobody" : "Access denied"), std::string::npos)
      << err.Text();
}

// A transaction whose context ends while the answer to its BEGIN is on its way: the server has begun it, so the
// connection holds an open transaction, and it must not serve the next caller, whose writes would stay uncommitted
// in it (and go when the connection goes).
TEST_P(StoreServer, ATransactionCancelledWhileBeginningLeavesNoOpenTransactionBehind) {
  const bool pg = GetParam() == Dialect::kPostgres;
  constexpr auto kGuard = std::chrono::seconds(30);  // only against hangs
  auto cfg = ConfigFor(GetParam());
  // Only the handle under test goes through the relay. The fixture's store connects directly, so
  // it can still create the table and count rows while the relay holds traffic back.
  dms::testing::Relay relay(pg ? static_cast<int>(cfg->Postgres.Port) : static_cast<int>(cfg->MySQL.Port));
  ASSERT_NE(relay.Port(), 0);
  auto h = OpenHandle(GetParam(), 1, 1, project_ + "_b", "", "", relay.Port());
  ASSERT_FALSE(h.err) << h.err.Text();
  const Context bg;
  const std::string table = project_ + ".begun";
  Rows(Fragment((pg ? "CREATE SCHEMA IF NOT EXISTS " : "CREATE DATABASE IF NOT EXISTS ") + project_));
  Rows(Fragment("CREATE TABLE " + table + " (v int)"));
  // Connecting has to be over before the relay starts to hold. Otherwise Begin would open a
  // connection first and the answer held back would belong to the login.
  ASSERT_FALSE(h.value()->Ping(bg));  // the handle's one connection is open and idle

  relay.Hold();
  auto [ctx, cancel] = Context::WithCancel(bg);
  // Begin blocks until its answer arrives, so it needs a thread of its own; the async policy rules
  // out a deferred call that would start only at get(). The context is captured by a copy under
  // its own name because a structured binding cannot be captured directly in C++17.
  auto begun = std::async(std::launch::async, [&h, ctx = ctx] { return h.value()->Begin(ctx); });
  ASSERT_TRUE(relay.WaitKept(kGuard));  // the server has begun the transaction; its answer is held back
  // Read before the cancel. Read afterwards, it might already include the cancel's connection, and
  // the wait for one more would run into the guard time.
  const int ended = relay.Ended();
  cancel();
  ASSERT_TRUE(relay.WaitEnded(ended + 1, kGuard));  // the cancel request, over a connection of its own, is done
  // The answer is let through only now, so Begin sees a cancel that is finished together with a
  // transaction the server did start.
  relay.Release();
  auto tx = begun.get();
  ASSERT_TRUE(tx.err);
  EXPECT_TRUE(db::IsCanceled(tx.err)) << tx.err.Text();

  // The next caller's write outside any transaction is there for everyone at once.
  auto wrote = h.value()->Raw(bg, Fragment("INSERT INTO " + table + " (v) VALUES (1)"));
  ASSERT_FALSE(wrote.err) << wrote.err.Text();
  // Counted over another connection, which sees committed rows only. The handle has a single
  // connection slot, so a reused one with an open transaction would give 0 here.
  EXPECT_EQ(One(Fragment("SELECT count(*) FROM " + table)), "1");
}

// A statement binds at most 65,535 parameters: a longer `$in` list goes to PostgreSQL as one array parameter and
// is written into the statement on MySQL, with sort, paging and count as for a short list.
TEST_P(StoreServer, InListsPastTheParameterLimit) {
  Context ctx;
  const std::string quoted = "q'\\\"x";  // quotes and a backslash survive the writing-in
  std::vector<Row> rows;
  for (const std::string& id : {std::string("r0"), std::string("r1"), std::string("r2"), std::string("r3"), quoted})
    rows.push_back(Row{id, "n", std::nullopt, {}, false});
  ASSERT_FALSE(store_->Save(ctx, project_, "row", Model::Of(rows)).err);

  json::Value big = json::Value::array();
  // These 70,000 values match no row. With the three real ids below, the list has 70,003 entries,
  // past the limit of 65,535.
  for (int i = 0; i < 70000; ++i) big.push_back("x" + std::to_string(i));
  big.push_back("r1");
  big.push_back("r3");
  big.push_back(quoted);
  struct Case {
    const char* name;
    json::Value filter;
    std::vector<std::string> ids;
  };
  // Each form of filter must reach the handling for long lists. The negated ones return the rows
  // not listed, r0 and r2; in the others the quoted id comes first because q sorts before r.
  const std::vector<Case> cases = {
      {"$in", {{"id", {{"$in", big}}}}, {quoted, "r1", "r3"}},
      {"$nin", {{"id", {{"$nin", big}}}}, {"r0", "r2"}},
      {"plain list", {{"id", big}}, {quoted, "r1", "r3"}},
      {"$or map", {{"$or", {{"id", big}}}}, {quoted, "r1", "r3"}},
      {"$not", {{"id", {{"$not", big}}}}, {"r0", "r2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOption o;
    o.Filter = c.filter;
    o.Sort = {{"id", 1}};
    std::vector<Row> out;
    auto n = store_->FindFilter(ctx, project_, "row", o, Model::Of(out));
    ASSERT_FALSE(n.err) << n.err.Text();
    std::vector<std::string> ids;
    for (const auto& r : out) ids.push_back(r.Id);
    EXPECT_EQ(ids, c.ids);
  }
  QueryOption paged;
  paged.Filter = {{"id", {{"$in", big}}}};
  paged.Sort = {{"id", -1}};
  paged.Limit = 1;
  paged.WithCount = true;
  std::vector<Row> out;
  auto n = store_->FindFilter(ctx, project_, "row", paged, Model::Of(out));
  ASSERT_FALSE(n.err) << n.err.Text();
  // The count covers all three matching rows, although the limit lets a single one through.
  EXPECT_EQ(n.value(), 3);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Id, "r3");
}

// A NUL cannot stand in a name on either server, and PostgreSQL's client cuts a text value at it: a key holding
// one is refused as a bad request, also where it names no column, and on PostgreSQL such a value with a store
// error that says why, before anything is sent. MariaDB keeps such values whole.
TEST_P(StoreServer, NulCharactersInNamesAndValues) {
  Context ctx;
  const bool pg = GetParam() == Dialect::kPostgres;
  Row r{"n1", "one", std::nullopt, {}, false};
  ASSERT_FALSE(store_->Save(ctx, project_, "row", Model::Of(r)).err);
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);

  struct Case {
    const char* name;
    std::function<void(QueryOption&)> set;
  };
  // Each entry puts the name in a different part of a fresh set of options, so a failure points to
  // the one place that lets it through.
  const std::vector<Case> keys = {
      {"filter key",
       [&](QueryOption& o) {
         o.Filter = {{nul, 1}};
       }},
      {"operator filter key",
       [&](QueryOption& o) {
         o.Filter = {{nul, {{"$gt", 1}}}};
       }},
      {"sort key",
       [&](QueryOption& o) {
         o.Sort = {{nul, 1}};
       }},
      {"projection key",
       [&](QueryOption& o) {
         o.Project = {{nul, 1}};
       }},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.name);
    QueryOption o;
    c.set(o);
    std::vector<json::Value> maps;
    std::vector<Row> records;  // where keys that name no column are dropped
    auto n = store_->FindFilter(ctx, project_, "row", o, Model::Of(records));
    ASSERT_TRUE(n.err);
    EXPECT_EQ(errors::AsResponse(n.err)->Code, 100020001) << n.err.FullText();
    n = store_->FindFilter(ctx, project_, "row", o, Model::Of(maps));
    ASSERT_TRUE(n.err);
    const auto* resp = errors::AsResponse(n.err);
    ASSERT_NE(resp, nullptr) << n.err.Text();
    EXPECT_EQ(resp->StatusCode, 400);
    EXPECT_EQ(resp->Code, 100020001);  // a request the store will not run
    // The text for callers need not give the reason; the full text has to contain it.
    EXPECT_NE(n.err.FullText().find(db::ErrNulName.Text()), std::string::npos) << n.err.FullText();
  }

  Row v{nul, nul, std::nullopt, {}, false};
  // The same write and search run on both dialects, and only the expected outcome differs. The
  // searched id equals the stored one, so on MySQL the search also proves that the value was
  // compared whole.
  auto saved = store_->Save(ctx, project_, "row", Model::Of(v));
  QueryOption byId;
  byId.Filter = {{"id", nul}};
  std::vector<Row> back;
  auto found = store_->FindFilter(ctx, project_, "row", byId, Model::Of(back));
  if (pg) {
    ASSERT_TRUE(saved.err);
    EXPECT_EQ(errors::AsResponse(saved.err)->Code, kStoreErrorCode);
    EXPECT_EQ(saved.err.Text(), db::ErrNulText.Text());
    EXPECT_EQ(found.err.Text(), db::ErrNulText.Text());
    // The one row is n1 from the start of the case. A value cut at the NUL would have been stored
    // as a second row with the id "a".
    EXPECT_EQ(One(Fragment().Sql("SELECT count(*) FROM ").Append(db::TableFragment(store_->TableRef(project_, "row")))),
              "1");  // nothing cut short was stored
  } else {
    ASSERT_FALSE(saved.err) << saved.err.Text();
    ASSERT_FALSE(found.err) << found.err.Text();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Id, nul);
    EXPECT_EQ(back[0].Name, nul);
  }
}

// Runs each case once per dialect. The dialect's name becomes the part after the slash, which
// SetUp cuts off, so both runs use the same project name, each on its own server.
INSTANTIATE_TEST_SUITE_P(Dialects, StoreServer, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
}  // namespace dms::sqlstore
