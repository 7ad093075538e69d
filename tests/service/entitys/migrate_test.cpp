// Every stored platform record creates its table on real servers: columns, lengths, nullability, comments and
// indexes. Needs DMS_TEST_PG_* and DMS_TEST_MYSQL_*.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/entitys/entitys.h"
#include "service/sqlstore/db/model.h"
#include "service/sqlstore/store.h"
#include "tests/support/servers.h"
#include "tests/support/sql_servers.h"

namespace dms::entitys {
namespace {

using sqlstore::Model;
using sqlstore::db::Dialect;
using sqlstore::db::Fragment;

// The result is empty when no server is configured for the dialect, and SetUp relies on that to
// stop before it connects.
std::optional<sqlstore::DBConfig> ConfigFor(Dialect d) { return dms::testing::SqlConfigFor(d); }

// Splits at white space into a set, so the order of names in the tables below does not matter and
// a repeated name counts once. An empty text gives an empty set, which in the exact comparisons
// means that no such column may exist.
std::set<std::string> Words(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// One stored kind with what its table must look like.
struct Kind {
  // Not unique by itself: "user" exists in both projects with different columns, so a table is
  // identified by project and name together.
  const char* table;
  const char* project;  // accounts live apart from a project's users
  // Hides the record type behind one signature, which lets the tests loop over unrelated records.
  std::function<Error(sqlstore::Store&, const std::string& project)> create;
  std::string columns;                                     // every column
  std::string not_null;                                    // the NOT NULL columns
  // A length of 191 cannot be expected here, because the test filters that value out before it
  // compares.
  std::string lengths;                                     // "column:length" of the bounded texts
  // Compared exactly, so an additional unique index fails the test. A primary key belongs here as
  // well, since both servers list its index as a unique one.
  std::string unique;                                      // single-column unique indexes
  // Checked in one direction only: the listed indexes must exist, but further plain ones are
  // accepted.
  std::string single_index;                                // single-column plain indexes
  // Column order and direction are part of the expectation: "time DESC,user" is a different index
  // from "user,time DESC".
  std::vector<std::pair<std::string, std::string>> named;  // named indexes: name, "col[ DESC],col..."
};

// Binds a record type to a table name. The returned function keeps the bare pointer, so the name
// must outlive it; the string literals used below do.
template <class T>
std::function<Error(sqlstore::Store&, const std::string&)> Create(const char* table) {
  return [table](sqlstore::Store& s, const std::string& project) {
    // The record holds no data and just supplies the model that describes the columns. As a named
    // local it stays alive until CreateTable returns.
    T rec;
    return s.CreateTable(Context::Background(), project, table, Model::Of(rec));
  };
}

// Built once on first use and shared by the tests of both dialects, so the expectations have to
// hold on either server.
const std::vector<Kind>& Kinds() {
  // Adding a column to a record means adding it to the matching text here, since columns are
  // compared as whole sets. An index with a fixed name goes into the last field: the log's user
  // column is covered by idx_user there and is therefore not repeated among the plain indexes.
  static const std::vector<Kind> kinds = {
      {"user",
       "t_ent_project",
       Create<User>("user"),
       "id name password isSuper isShare tableSetting tableDataSetting email type openid openName nickName dduserid "
       "phone industry permission createTime extra remark onlyNode expireUse expires dashboard startTime noChildDept "
       "disabled binddingtalk adminAccess pageSetting mainmenu shareUserType timeoutTimeUse warningFilter "
       "noOpTimeouttime noOpTimeouttimeAdmin pwdTimeouttime pwdExpireConfig errorLoginTimeouttime "
       "errorLoginTimeouttimeAdmin custom settings bindwechatee wechateeuserid tableFieldsSetting tableSizeSetting "
       "status isFirstLogin",
       "id name password createTime",
       "",
       "id name",
       "",
       {}},
      {"dept",
       "t_ent_project",
       Create<Dept>("dept"),
       "id name fullName dataSetting parent createTime modifyTime",
       "id name createTime",
       "",
       "id name",
       "",
       {}},
      {"role",
       "t_ent_project",
       Create<Role>("role"),
       "id name description permission createTime dashboard disabled mainmenu",
       "id name createTime",
       "",
       "id name",
       "",
       {}},
      {"user",
       "t_ent_spm",
       Create<SpmUser>("user"),
       "id name password ak sk type industry telephone company remarks privileges createTime status",
       "id name password ak sk createTime",
       "id:24 name:100 password:50",
       "id name",
       "",
       {}},
      {"project",
       "t_ent_spm",
       Create<Project>("project"),
       "id name user industry remarks createTime default status bgColor projectType planId",
       "id name user createTime",
       "id:24 name:100 user:24",
       "id name",
       "",
       {}},
      {"flow",
       "t_ent_project",
       Create<Flow>("flow"),
       "id name flow settings type disable isDelete invalid createTime modifyTime startTime endTime extra publishFlow "
       "status",
       "id name createTime",
       "id:30 name:100",
       "id name",
       "",
       {}},
      {"log",
       "t_ent_project",
       Create<Log>("log"),
       "id remoteAddr time message data oldData user userops table tableData tableDatas flow role confirmUser warning "
       "dashboard event eventHandler report systemVariable ext extName userName type diff needPermission extra "
       "signatures authorizers",
       "id remoteAddr time type",
       "user:24 userops:24 table:24 flow:24 role:24 confirmUser:24 warning:24 dashboard:24 event:24 eventHandler:24 "
       "report:24 systemVariable:24",
       "id",
       "userops table tableData flow role confirmUser warning dashboard event eventHandler report systemVariable",
       {{"idx_time", "time DESC"},
        {"idx_user", "user"},
        {"idx_type", "type"},
        {"idx_user_time", "time DESC,user"},
        {"idx_type_time", "time DESC,type"}}},
      {"warning",
       "t_ent_project",
       Create<Warning>("warning"),
       "id level uid type status processed desc audio interval ruleid remark table tableData fields recoveryFields "
       "time recoveryTime confirmTime handleTime other warnTag timesOfPlay handle alert handleUser confirmUser",
       "id table time",
       "level:10 uid:100 type:100 status:10 processed:10 desc:100 audio:100 ruleid:100 remark:100 table:24 "
       "handleUser:24 confirmUser:24",
       "id",
       "table tableData handleUser confirmUser",
       {{"idx_status", "status"},
        {"idx_processed", "processed"},
        {"idx_status_time", "status,time DESC"},
        {"idx_processed_time", "processed,time DESC"},
        {"idx_status_processed_time", "status,processed,time DESC"}}},
      {"report",
       "t_ent_project",
       Create<Report>("report"),
       "id name interval interval_num type reportType canEdit startTime createTime catalog tableInfo tableData table "
       "creator modifyUser exportUser printUser modifyTime printTime exportTime dataList",
       "id name createTime",
       "interval:100 type:100 reportType:100 canEdit:100 startTime:100 catalog:24 tableInfo:24 creator:24 "
       "modifyUser:24 exportUser:24 printUser:24",
       "id name",
       "catalog tableInfo tableData creator modifyUser exportUser printUser",
       {}},
      {"table",
       "t_ent_project",
       Create<Table>("table"),
       "id title schema permission createTime creator function catalog defaultProperties order showField icon draft "
       "dataSource",
       "id title createTime",
       "creator:24 catalog:24",
       "id",
       "creator catalog",
       {}},
      {"catalog",
       "t_ent_project",
       Create<Catalog>("catalog"),
       "id name type user parent order createTime site",
       "id name createTime",
       "user:24 site:24",
       "id",
       "user site",
       {}},
      {"dashboard",
       "t_ent_project",
       Create<Dashboard>("dashboard"),
       "id name cover needPermission remark draftStatus draft data dashboardModel focus isDelete notShowCode "
       "createTime modifyTime site user table tableData catalog settings autosave applyStyle resource",
       "id name createTime",
       "site:24 user:24 table:24 catalog:24",
       "id",
       "site user table tableData catalog",
       {}},
      {"site",
       "t_ent_project",
       Create<Site>("site"),
       "id name terminal terminalType terminalSize dashboard theme createTime routes homeRoute isDefault settings",
       "id name createTime",
       "dashboard:24 theme:24",
       "id name",
       "dashboard theme",
       {}},
      {"system_variable",
       "t_ent_project",
       Create<SystemVariable>("system_variable"),
       "id name type uid value createTime catalog",
       "id name type uid value createTime",
       "catalog:24",
       "id uid",
       "catalog",
       {}},
      {"event",
       "t_ent_project",
       Create<Event>("event"),
       "id name settings type",
       "id name",
       "id:24 name:100",
       "id name",
       "",
       {}},
      {"event_handler",
       "t_ent_project",
       Create<EventHandler>("event_handler"),
       "id handlername settings type event",
       "id handlername",
       "id:24 handlername:100 event:24",
       "id handlername",
       "event",
       {}},
      {"theme", "t_ent_project", Create<Theme>("theme"), "id name config themeType", "id name", "", "id name", "", {}},
  };
  return kinds;
}

// The common form into which both servers' index descriptions are brought, so that one expectation
// serves both.
struct Index {
  bool unique = false;
  std::string columns;  // "col[ DESC],col..."
};

class EntityTables : public ::testing::TestWithParam<Dialect> {
 protected:
  // The configuration check must come before cfg is dereferenced. Dropping both projects next
  // clears what an interrupted run may have left behind; without it, old tables could hide a
  // missing column or index. DropDB must also succeed when the project does not exist yet, as on a
  // new server.
  void SetUp() override {
    auto cfg = ConfigFor(GetParam());
    DMS_REQUIRE_SERVER(!cfg, "no server of this dialect");
    auto [client, err] = sqlstore::NewDB(*cfg);
    ASSERT_FALSE(err) << err.Text();
    store_.reset(dynamic_cast<sqlstore::Store*>(client.release()));
    for (const char* p : {"t_ent_project", "t_ent_spm"}) ASSERT_FALSE(store_->DropDB(p));
  }
  // GoogleTest runs this even if SetUp stopped early, and then there is no store to clean up.
  // EXPECT is used so that a failed drop of the first project does not keep the second from being
  // dropped.
  void TearDown() override {
    if (!store_) return;
    for (const char* p : {"t_ent_project", "t_ent_spm"}) EXPECT_FALSE(store_->DropDB(p));
  }
  bool pg() const { return GetParam() == Dialect::kPostgres; }

  // EXPECT is needed because the ASSERT macros cannot be used in a function that returns a value.
  sqlstore::db::ResultSet Rows(const Fragment& f) {
    auto r = store_->DB()->Raw(Context::Background(), f);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value();
  }

  struct Column {
    bool nullable = true;
    int length = 0;  // of a varchar
    std::string comment;
  };
  // Both queries select name, nullability, length, comment and type in this same order, because
  // the loop below reads the cells by position for either dialect. A change to one select list
  // must be made in the other too.
  std::map<std::string, Column> Columns(const std::string& project, const std::string& table) {
    Fragment f;
    if (pg()) {
      f.Sql(
           "SELECT c.column_name, c.is_nullable, c.character_maximum_length, "
           "col_description(format('%I.%I', c.table_schema, c.table_name)::regclass, c.ordinal_position), "
           "c.data_type FROM information_schema.columns c WHERE c.table_schema = ")
          .Bind(project)
          .Sql(" AND c.table_name = ")
          .Bind(table);
    } else {
      // On MySQL a project is a database, which information_schema calls TABLE_SCHEMA.
      f.Sql(
           "SELECT COLUMN_NAME, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, COLUMN_COMMENT, DATA_TYPE "
           "FROM information_schema.COLUMNS "
           "WHERE TABLE_SCHEMA = ")
          .Bind(project)
          .Sql(" AND TABLE_NAME = ")
          .Bind(table);
    }
    std::map<std::string, Column> out;
    for (const auto& r : Rows(f).rows) {
      Column c;
      c.nullable = *r[1] == "YES";
      // Only bounded texts have a length of their own (MySQL reports one for its text types too).
      if (r[2] && (*r[4] == "varchar" || *r[4] == "character varying")) c.length = std::atoi(r[2]->c_str());
      // PostgreSQL returns null for a column without a comment and MySQL an empty text; both end
      // up as "".
      if (r[3]) c.comment = *r[3];
      out[*r[0]] = c;
    }
    return out;
  }

  // Maps index names to the common form, such as "status,time DESC". PostgreSQL supplies a whole
  // CREATE INDEX statement that has to be cut apart, MySQL one row per indexed column that has to
  // be joined.
  std::map<std::string, Index> Indexes(const std::string& project, const std::string& table) {
    std::map<std::string, Index> out;
    if (pg()) {
      auto rs = Rows(Fragment()
                         .Sql("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = ")
                         .Bind(project)
                         .Sql(" AND tablename = ")
                         .Bind(table));
      for (const auto& r : rs.rows) {
        const std::string& def = *r[1];
        Index ix;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        ix.unique = def.rfind("CREATE UNIQUE", 0) == 0;
        // Takes what stands between the last pair of parentheses. From (status, "time" DESC) the
        // text status, "time" DESC remains; the next two steps remove the quotes and the blank
        // after the comma, leaving status,time DESC.
        std::string cols = def.substr(def.rfind('(') + 1, def.rfind(')') - def.rfind('(') - 1);
        cols.erase(std::remove(cols.begin(), cols.end(), '"'), cols.end());
        for (size_t p; (p = cols.find(", ")) != std::string::npos;) cols.replace(p, 2, ",");
        ix.columns = cols;
        out[*r[0]] = ix;
      }
      return out;
    }
    // The sort by SEQ_IN_INDEX matters, because the loop appends columns in the order they arrive.
    auto rs = Rows(Fragment()
                       .Sql("SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, COLLATION FROM information_schema.STATISTICS "
                            "WHERE TABLE_SCHEMA = ")
                       .Bind(project)
                       .Sql(" AND TABLE_NAME = ")
                       .Bind(table)
                       .Sql(" ORDER BY INDEX_NAME, SEQ_IN_INDEX"));
    for (const auto& r : rs.rows) {
      // The first row of an index creates its entry, and later rows of the same index extend it.
      Index& ix = out[*r[0]];
      ix.unique = *r[1] == "0";
      if (!ix.columns.empty()) ix.columns += ",";
      // MySQL marks a descending column with "D" in COLLATION; the value can be null, hence the
      // check first.
      ix.columns += *r[2] + (r[3] && *r[3] == "D" ? " DESC" : "");
    }
    return out;
  }

  // Null until SetUp has connected, which TearDown uses to tell whether there is anything to drop.
  std::unique_ptr<sqlstore::Store> store_;
};

// Creates each kind twice and then compares the server's own catalog with the expectations, so the
// outcome does not depend on what the store reports about itself.
TEST_P(EntityTables, EveryStoredKindCreatesItsTable) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(std::string(k.project) + "." + k.table);
    Error err = k.create(*store_, k.project);
    ASSERT_FALSE(err) << err.FullText();
    // A second migration finds nothing to do.
    err = k.create(*store_, k.project);
    ASSERT_FALSE(err) << err.FullText();

    auto cols = Columns(k.project, k.table);
    std::set<std::string> names, not_null;
    for (const auto& [name, c] : cols) {
      names.insert(name);
      if (!c.nullable) not_null.insert(name);
    }
    EXPECT_EQ(names, Words(k.columns));
    EXPECT_EQ(not_null, Words(k.not_null));
    std::set<std::string> lengths;
    for (const auto& [name, c] : cols) {
      // Zero stands for a column without a length of its own. A column "id" with length 24 is
      // recorded as "id:24".
      if (c.length > 0 && c.length != 191) lengths.insert(name + ":" + std::to_string(c.length));
    }
    // Unbounded texts may get the dialect's index length (191 on MySQL); the lengths the records give are exact.
    EXPECT_EQ(lengths, Words(k.lengths));

    auto idx = Indexes(k.project, k.table);
    std::set<std::string> unique, single;
    for (const auto& [name, ix] : idx) {
      // Indexes over several columns are checked by name further down. A single descending column
      // such as "time DESC" has no comma and lands in the plain set, where it does no harm because
      // that set may hold extras.
      if (ix.columns.find(',') != std::string::npos) continue;
      (ix.unique ? unique : single).insert(ix.columns);
    }
    EXPECT_EQ(unique, Words(k.unique));
    for (const auto& col : Words(k.single_index)) EXPECT_EQ(single.count(col), 1u) << col;
    for (const auto& [name, columns] : k.named) {
      // This must stop the test on a missing name, since idx[name] would otherwise insert an empty
      // entry and report misleading differences.
      ASSERT_EQ(idx.count(name), 1u) << name;
      EXPECT_EQ(idx[name].columns, columns) << name;
      EXPECT_FALSE(idx[name].unique) << name;
    }
  }
}

// Samples columns from several tables, including one whose comment equals its name and one without
// any. The Chinese texts also show that comments survive the connection's character encoding.
TEST_P(EntityTables, ColumnsCarryTheirComments) {
  struct Comment {
    const char* project;
    const char* table;
    const char* column;
    const char* text;
  };
  for (const Kind& k : Kinds()) ASSERT_FALSE(k.create(*store_, k.project));
  for (const auto& c : std::vector<Comment>{
           {"t_ent_project", "user", "isSuper", "判断用户是否是超级管理员的标志位"},
           {"t_ent_project", "user", "expireUse", "有效时长(秒)"},
           {"t_ent_project", "user", "noOpTimeouttimeAdmin", "不操作预期超时时间(中台)"},
           {"t_ent_project", "user", "custom", "custom"},
           {"t_ent_project", "log", "time", "日志创建时间"},
           {"t_ent_project", "log", "eventHandler", "事件handle的ID"},
           {"t_ent_project", "warning", "status", "报警确认状态"},
           {"t_ent_project", "system_variable", "value", "值"},
           {"t_ent_project", "event_handler", "handlername", "事件handle名称"},
           {"t_ent_spm", "user", "createTime", "模型创建时间"},
           {"t_ent_spm", "project", "bgColor", ""},
       }) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    auto cols = Columns(c.project, c.table);
    ASSERT_EQ(cols.count(c.column), 1u);
    EXPECT_EQ(cols[c.column].comment, c.text);
  }
}

// A stored row reads back with its optional fields absent or present as written.
TEST_P(EntityTables, RowsReadBackThroughTheirRecords) {
  // Serves first as the description of the table and then, once filled, as the row to insert.
  Log row;
  ASSERT_FALSE(store_->CreateTable(Context::Background(), "t_ent_project", "log", Model::Of(row)));
  row.ID = "l1";
  row.RemoteAddr = "10.0.0.1";
  row.Type = "发送指令";
  row.UserID = "u1";
  // An empty text that is set must come back as set, while Diff, which is not assigned, must come
  // back absent. The pair shows that empty and null stay distinct in the database.
  row.Message = "";
  row.Data = json::Value::object();
  row.Data["name"] = "start";
  auto t = store_->TableRef("t_ent_project", "log");
  // No time is assigned to the row, yet the column is NOT NULL and the check below expects a
  // value, so the insert has to fill it in.
  auto ins = sqlstore::db::InsertOf(Model::Of(row), t, sqlstore::db::Now());
  ASSERT_FALSE(ins.err) << ins.err.Text();
  ASSERT_FALSE(store_->DB()->Insert(Context::Background(), ins.value()).err);
  // The query has no filter: SetUp dropped the project, so the row just inserted is the only one.
  auto rs = store_->DB()->Find(Context::Background(), sqlstore::db::Query(t));
  ASSERT_FALSE(rs.err) << rs.err.Text();
  Log back;
  ASSERT_FALSE(Model::Of(back).Fill(rs.value()));
  EXPECT_EQ(back.ID, "l1");
  EXPECT_EQ(back.Message, std::optional<std::string>(""));
  EXPECT_FALSE(back.Diff.has_value());
  EXPECT_TRUE(back.Time.has_value());
  EXPECT_EQ(back.Data["name"], "start");
}

// The function gives the runs readable suffixes. GoogleTest requires such names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, EntityTables, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         [](const auto& info) { return info.param == Dialect::kPostgres ? "postgres" : "mysql"; });

}  // namespace
}  // namespace dms::entitys
