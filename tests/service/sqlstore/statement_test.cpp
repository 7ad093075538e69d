// Statement building, names, the page step and record descriptors: everything that needs no server.
#include <gtest/gtest.h>

#include "service/sqlstore/db/model.h"
#include "service/sqlstore/db/sql.h"
#include "service/sqlstore/store.h"
#include "service/util/formatx/formatx.h"

namespace dms::sqlstore {
namespace {

using db::Dialect;

// Record behind the annotation tests. The last argument of a Field is its storage annotation, a
// list of parts split by semicolons. Name and CreateTime both name idx_name_time, so the two
// columns form one index in the order they are declared here.
struct Event {
  std::string Id;
  std::string Name;
  std::optional<int64_t> Level;
  db::Time CreateTime;
  std::string Note;    // not stored
  std::string Remark;  // stored, column named after the field
  json::Value Payload;

  // A type that has this function gives Model its table name; Three has none, and the ModelShape
  // test expects no name for it.
  static std::string TableName() { return "event"; }
  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Id", "id", &Event::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
        json::Field("Name", "name", &Event::Name, json::kNone, "column:name;size:64;not null;index:idx_name_time"),
        json::Field("Level", "level", &Event::Level, json::kNone, "column:level;comment:级别"),
        json::Field("CreateTime", "createTime", &Event::CreateTime, json::kNone,
                    "column:createTime;autoCreateTime;index:idx_name_time,sort:desc"),
        json::Field("Note", "note", &Event::Note),
        json::Field("Remark", "remark", &Event::Remark, json::kNone, "comment:备注"),
        json::Field("Payload", "payload", &Event::Payload, json::kNone, "column:payload;type:jsonb"));
  }
};

struct Base {
  std::string Id;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &Base::Id, json::kNone, "column:id;primaryKey"));
  }
};
// Embeds Base through json::kInline, without an annotation on B itself. Base's id still becomes a
// column of the table, ahead of title, while GetColumns leaves it out.
struct WithBase {
  Base B;
  std::string Title;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("B", "b", &WithBase::B, json::kInline),
                           json::Field("Title", "title", &WithBase::Title, json::kNone, "column:title"));
  }
};

// The column names differ from the member names, so a test can tell which of the two a function
// returns. C is annotated but names no column, which keeps it out of GetColumns.
struct Three {
  std::string A, B, C;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("A", "a", &Three::A, json::kNone, "column:id;primaryKey"),
                           json::Field("B", "b", &Three::B, json::kNone, "column:name"),
                           json::Field("C", "c", &Three::C, json::kNone, "comment:x"));
  }
};
// The annotation has the column key with nothing after the colon. GetColumns must treat that as no
// name instead of returning an empty string.
struct EmptyColumn {
  std::string A;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("A", "a", &EmptyColumn::A, json::kNone, "column:"));
  }
};

// Gives the SQL text and drops the bound parameters; tests that count parameters call RenderSelect
// themselves.
std::string Render(Dialect d, const db::Query& q) { return db::RenderSelect(d, q).sql; }

// Builds a Store whose executor carries a dialect and nothing else of use, which is enough for
// quoting, page steps and id checks.
Store MakeStore(Dialect d) {
  // A handle that is never asked to run anything.
  struct Fake final : db::Executor {
    explicit Fake(Dialect d) : db::Executor(d, std::make_shared<db::StatementLog>(1)) {}
    // Taking a connection fails with an error value, so a call that does reach for a server gets
    // an error back and opens nothing.
    Result<db::Lease> Take(const Context&) override { return errors::Plain("no server"); }
  };
  return Store(std::make_shared<Fake>(d));
}

TEST(Fragment, PlaceholdersAreNumberedPerDialectAndListsExpand) {
  db::Query q(db::TableRef{"p1", "driver_event"});
  q.Where(db::Fragment().Ident("a").Sql(" = ").Bind(std::string("x")));
  // Numbering runs on across conditions: x is $1, so the list 1, 2 becomes $2,$3. The empty list
  // is written as NULL and binds nothing, which leaves three parameters. In SQL a comparison with
  // NULL is neither true nor false, and NOT keeps it so, so that branch matches no row.
  q.Where(db::Cond::Or({db::Cond::Of(db::Fragment().Ident("b").Sql(" in ").BindList({int64_t{1}, int64_t{2}})),
                        db::Cond::Not(db::Cond::Of(db::Fragment().Ident("c").Sql(" in ").BindList({})))}));
  auto pg = db::RenderSelect(Dialect::kPostgres, q);
  EXPECT_EQ(pg.sql,
            R"(SELECT * FROM "p1"."driver_event" WHERE ("a" = $1) AND (("b" in ($2,$3)) OR (NOT ("c" in (NULL)))))");
  EXPECT_EQ(pg.params.size(), 3u);
  auto my = db::RenderSelect(Dialect::kMySQL, q);
  EXPECT_EQ(my.sql, "SELECT * FROM `p1`.`driver_event` WHERE (`a` = ?) AND ((`b` in (?,?)) OR (NOT (`c` in (NULL))))");
}

// Just the quote character of the dialect in use is doubled; the other one is an ordinary
// character inside the name. In the query below Postgres doubles the quote in the schema and
// leaves the backtick in the table, and MySQL does the reverse.
TEST(Fragment, IdentifiersWithQuotesAreDoubled) {
  EXPECT_EQ(db::QuoteIdent(Dialect::kMySQL, "a`b"), "`a``b`");
  EXPECT_EQ(db::QuoteIdent(Dialect::kPostgres, "a\"b"), "\"a\"\"b\"");
  db::Query q(db::TableRef{"p\"; DROP", "t`"});
  EXPECT_EQ(Render(Dialect::kPostgres, q), R"(SELECT * FROM "p""; DROP"."t`")");
  EXPECT_EQ(Render(Dialect::kMySQL, q), "SELECT * FROM `p\"; DROP`.`t```");
}

// Putting count(*) straight into a grouped query would give one count per group. The grouped query
// is therefore wrapped as a subquery and its rows are counted, while an ungrouped one is counted
// directly.
TEST(Fragment, CountOfAGroupedQueryCountsGroups) {
  db::Query q(db::TableRef{"p", "t"});
  q.SelectExpr(db::Fragment("DATE_FORMAT(`t`,'%Y') AS `y`")).GroupBy(db::Fragment("`y`"));
  EXPECT_EQ(db::RenderCount(Dialect::kMySQL, q).sql,
            "SELECT count(*) FROM (SELECT DATE_FORMAT(`t`,'%Y') AS `y` FROM `p`.`t` GROUP BY `y`) AS dms_count");
  db::Query plain(db::TableRef{"p", "t"});
  EXPECT_EQ(db::RenderCount(Dialect::kPostgres, plain).sql, R"(SELECT count(*) FROM "p"."t")");
}

// A scope is a function stored on the query and run by ApplyScopes. The counter is captured by
// reference, so it also counts runs made through a copy of the query.
TEST(Fragment, ScopesRunAtExecutionInOrder) {
  db::Query q(db::TableRef{"p", "t"});
  int runs = 0;
  q.AddScope([&](db::Query& s) {
    ++runs;
    s.Where(db::Fragment("1=1"));
  });
  q.AddScope([&](db::Query& s) { s.Limit(3); });
  // The scopes are copied along with the query, and applying them changes the copy alone. A single
  // condition is rendered without parentheses, unlike the pair in the placeholder test.
  db::Query copy = q;
  copy.ApplyScopes();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Render(Dialect::kPostgres, copy), R"(SELECT * FROM "p"."t" WHERE 1=1 LIMIT 3)");
  EXPECT_EQ(q.scopes.size(), 2u);  // the original keeps its scopes for the next execution
}

// Surrounding quotes of either kind are stripped first, then the dialect's own quote is doubled
// inside the name, then the name is wrapped. So a quoted name gives the same result as the bare
// one. A lone double quote on Postgres is kept as the name itself: doubled and wrapped, it comes
// out as four quotes.
TEST(GetFieldQuoting, IsIdempotentAndDoublesQuotes) {
  struct Case {
    Dialect d;
    const char* in;
    const char* out;
  } cases[] = {
      {Dialect::kMySQL, "name", "`name`"},
      {Dialect::kMySQL, "`name`", "`name`"},
      {Dialect::kMySQL, "\"name\"", "`name`"},
      {Dialect::kMySQL, "\"\"`name`\"", "`name`"},
      {Dialect::kMySQL, "na`me", "`na``me`"},
      {Dialect::kMySQL, "", "``"},
      {Dialect::kPostgres, "name", "\"name\""},
      {Dialect::kPostgres, "\"name\"", "\"name\""},
      {Dialect::kPostgres, "na\"me", "\"na\"\"me\""},
      {Dialect::kPostgres, "\"", "\"\"\"\""},
      {Dialect::kPostgres, "", "\"\""},
  };
  for (const auto& c : cases) {
    Store s = MakeStore(c.d);
    EXPECT_EQ(s.GetField(c.in), c.out) << c.in;
    // Quoting an already quoted plain name changes nothing.
    if (std::string_view(c.in).find_first_of("`\"") == std::string_view::npos) {
      EXPECT_EQ(s.GetField(s.GetField(c.in)), c.out) << c.in;
    }
  }
}

// The type of the value picks the form of the column. A time value gives the formatted column, so
// that text is compared with text to the second; a date written as a string, or null, gives the
// plain quoted column. GetTableName joins its two parts without quoting.
TEST(GetFieldByValueForm, TimesCompareThroughTheColumnsTextForm) {
  Store my = MakeStore(Dialect::kMySQL);
  Store pg = MakeStore(Dialect::kPostgres);
  json::Value t = db::TimeValue(db::Now());
  EXPECT_EQ(my.GetFieldByValue("createTime", t), "DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s')");
  EXPECT_EQ(pg.GetFieldByValue("createTime", t), "to_char(\"createTime\",'YYYY-MM-DD HH24:MI:SS')");
  EXPECT_EQ(my.GetFieldByValue("createTime", "2024-01-01"), "`createTime`");
  EXPECT_EQ(pg.GetFieldByValue("createTime", nullptr), "\"createTime\"");
  EXPECT_EQ(pg.GetTableName("p1", "driver_event"), "p1.driver_event");
}

TEST(Annotations, ColumnsIndexesAndTypesPerDialect) {
  const db::TableInfo& info = db::InfoOf<Event>();
  // Remark is missing here because its annotation has no column part, yet it is stored. That is
  // why info.columns has six entries, with Remark at index 4 and Payload at index 5, the positions
  // used below.
  EXPECT_EQ(info.named_columns, (std::vector<std::string>{"id", "name", "level", "createTime", "payload"}));
  ASSERT_EQ(info.columns.size(), 6u);  // Note is not stored, Remark is
  EXPECT_EQ(info.columns[4].name, "Remark");

  auto pg = info.Describe(Dialect::kPostgres, "event");
  // A type part in the annotation gives varchar(24) for Id, and size:64 gives varchar(64) for
  // Name. Without either, the member's C++ type and the dialect decide: the optional int64_t is a
  // bigint, and the plain string is text on Postgres but longtext on MySQL.
  EXPECT_EQ(pg.columns[0].type, "varchar(24)");
  EXPECT_TRUE(pg.columns[0].primary_key);
  EXPECT_EQ(pg.columns[1].type, "varchar(64)");
  EXPECT_TRUE(pg.columns[1].not_null);
  EXPECT_EQ(pg.columns[2].type, "bigint");
  EXPECT_EQ(pg.columns[2].comment, "级别");
  EXPECT_EQ(pg.columns[3].type, "timestamp(3) without time zone");
  EXPECT_EQ(pg.columns[4].type, "text");
  EXPECT_EQ(pg.columns[5].type, "json");
  ASSERT_EQ(pg.indexes.size(), 1u);
  EXPECT_EQ(pg.indexes[0].name, "idx_name_time");
  // The flag beside a column name means descending order; sort:desc in the annotation of
  // CreateTime sets it.
  EXPECT_EQ(pg.indexes[0].columns, (std::vector<std::pair<std::string, bool>>{{"name", false}, {"createTime", true}}));

  auto my = info.Describe(Dialect::kMySQL, "event");
  EXPECT_EQ(my.columns[3].type, "datetime(3)");
  EXPECT_EQ(my.columns[4].type, "longtext");
  EXPECT_EQ(my.columns[5].type, "json");

  // The parts uniqueIndex, index and unique add one index entry apiece, hence three. An annotation
  // of a single dash marks the field as ignored.
  auto a = db::ParseAnnotation("column:x;uniqueIndex;index;unique;default:abc");
  EXPECT_EQ(a.indexes.size(), 3u);
  EXPECT_EQ(a.default_value, "abc");
  EXPECT_TRUE(db::ParseAnnotation("-").ignored);
}

// A record and a pointer to it give the same names, but a list gives none, even though its element
// type is known.
TEST(Columns, GetColumnsFollowsOneReferenceOnly) {
  Three three;
  EXPECT_EQ(GetColumns(Model::Of(three)), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(GetColumns(Model::Of(&three)), (std::vector<std::string>{"id", "name"}));
  std::vector<Three> list;
  EXPECT_TRUE(GetColumns(Model::Of(list)).empty());
  EmptyColumn e;
  EXPECT_TRUE(GetColumns(Model::Of(e)).empty());
  WithBase w;
  EXPECT_EQ(GetColumns(Model::Of(w)), (std::vector<std::string>{"title"}));
  // The embedded record's stored fields are still columns of the table.
  ASSERT_EQ(db::InfoOf<WithBase>().columns.size(), 2u);
  EXPECT_EQ(db::InfoOf<WithBase>().columns[0].name, "id");
}

// The model reaches a record through at most one pointer and then one list. A list of pointers
// would need a further step and gives null, as do json values, which have no descriptor.
TEST(ModelShape, OneReferenceThenOneListStep) {
  Three t;
  std::vector<Three> list;
  std::vector<Three*> ptrs;
  std::vector<json::Value> maps;
  json::Value any;
  EXPECT_NE(Model::Of(t).record(), nullptr);
  EXPECT_NE(Model::Of(list).record(), nullptr);
  EXPECT_NE(Model::Of(&list).record(), nullptr);
  EXPECT_EQ(Model::Of(ptrs).record(), nullptr);
  EXPECT_EQ(Model::Of(maps).record(), nullptr);
  EXPECT_EQ(Model::Of(any).record(), nullptr);
  Event ev;
  EXPECT_EQ(Model::Of(ev).table_name(), "event");
  EXPECT_FALSE(Model::Of(t).table_name().has_value());
}

// A record type has known columns, so project keys that match none are dropped. Json maps have no
// columns to check against, so their sort keys are kept and quoted instead.
TEST(ProjectionAndSortFilter, RecordsKeepColumnsOthersGetQuoted) {
  Store my = MakeStore(Dialect::kMySQL);
  std::vector<Three> records;
  // Three has the columns id and name. The key nope is unknown, and Name differs from name in
  // case, so id alone is left.
  json::Value project = {{"id", 1}, {"nope", 1}, {"Name", 1}};
  my.filterProject(Model::Of(records), project);
  EXPECT_EQ(project.dump(), R"({"id":1})");

  std::vector<json::Value> maps;
  // One key is bare and one already quoted; both come out quoted once. The page step below writes
  // them as they are, so it must not quote them a second time.
  json::Value sort = json::Value::object();
  sort["b"] = 1;
  sort["`a`"] = -1;
  my.filterSort(Model::Of(maps), sort);
  EXPECT_EQ(sort.dump(), R"({"`b`":1,"`a`":-1})");

  db::Query q(db::TableRef{"p", "t"});
  QueryOption o;
  o.Sort = sort;
  my.queryOptionPage(q, &o);
  EXPECT_EQ(Render(Dialect::kMySQL, q), "SELECT * FROM `p`.`t` ORDER BY `b` asc,`a` desc");
}

TEST(PageStep, SelectOrderAndPaging) {
  auto opt = [](std::optional<int64_t> limit, std::optional<int64_t> skip) {
    QueryOption o;
    o.Limit = limit;
    o.Skip = skip;
    return o;
  };
  // The tail is empty when the limit is missing or either number is negative: a skip of 20 without
  // a limit adds nothing, and limit 5 with skip -1 adds nothing. A limit of 0 is a real limit, and
  // a skip of 0 leaves out OFFSET.
  struct Case {
    QueryOption o;
    const char* tail;
  } cases[] = {
      {opt(10, 20), " LIMIT 10 OFFSET 20"},
      {opt(std::nullopt, 20), ""},
      {opt(0, std::nullopt), " LIMIT 0"},
      {opt(-1, std::nullopt), ""},
      {opt(5, 0), " LIMIT 5"},
      {opt(5, -1), ""},
      {opt(-1, 5), ""},
  };
  Store pg = MakeStore(Dialect::kPostgres);
  for (const auto& c : cases) {
    db::Query q(db::TableRef{"p", "t"});
    pg.queryOptionPage(q, &c.o);
    EXPECT_EQ(Render(Dialect::kPostgres, q), std::string(R"(SELECT * FROM "p"."t")") + c.tail);
  }

  QueryOption o;
  o.Sort = json::Value::object();
  o.Sort["name"] = 1;
  o.Sort["createTime"] = -1;
  // A sort value must be 1 for asc or -1 for desc. With 2 the key is passed over, so other does
  // not appear in ORDER BY.
  o.Sort["other"] = 2;
  o.project = json::Value::object();
  o.project["id"] = 1;
  // The expression goes into the select list as written, whereas the plain key id is quoted.
  AddSelectExpression(o.project, "sum(\"amount\") AS \"total\"");
  db::Query q(db::TableRef{"p", "t"});
  pg.queryOptionPage(q, &o);
  EXPECT_EQ(Render(Dialect::kPostgres, q),
            R"(SELECT "id",sum("amount") AS "total" FROM "p"."t" ORDER BY "name" asc,"createTime" desc)");
  pg.queryOptionPage(q, nullptr);  // no option: nothing added
}

TEST(QueryOptionJson, DocumentOrderAndOmittedKeys) {
  QueryOption o;
  // Unmarshal returns an error, so false means success. Keys are matched without regard to case:
  // WITHTAGS fills WithTags and is written back as withTags. The sort keys z and a must keep their
  // order, since that is the order of the ORDER BY columns.
  ASSERT_FALSE(json::Unmarshal(
      R"({"limit":10,"skip":0,"sort":{"z":1,"a":-1},"filter":{"b":1,"a":{"$gt":2}},"withCount":false,"WITHTAGS":true})",
      o));
  EXPECT_EQ(o.Limit, 10);
  EXPECT_EQ(o.Skip, 0);
  EXPECT_EQ(o.WithCount, false);
  EXPECT_EQ(o.WithTags, true);
  EXPECT_FALSE(o.WithoutBody.has_value());
  EXPECT_TRUE(o.Filter["b"].is_number_float());  // numbers from documents are floating-point
  auto out = json::Marshal(o);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.value(),
            R"({"limit":10,"skip":0,"sort":{"z":1,"a":-1},"filter":{"b":1,"a":{"$gt":2}},"withCount":false,)"
            R"("withTags":true})");

  // An empty filter is left out of the output, and project is not written even when it is filled.
  QueryOption empty;
  empty.Filter = json::Value::object();
  empty.project = {{"x", 1}};
  EXPECT_EQ(json::Marshal(empty).value(), "{}");

  QueryOption t;
  t.Filter = {{"time", {{"$gte", db::TimeValue(*db::ParseTime("2024-03-01 08:00:00"))}}}};
  EXPECT_EQ(json::Marshal(t).value(), R"({"filter":{"time":{"$gte":"2024-03-01 08:00:00"}}})");

  // The relative-time converter's times encode as the store's own do.
  QueryOption rel;
  // The converter replaces the text with the range from midnight to the next midnight. Marshal
  // must then write those ends in the same text form as times made by db::TimeValue.
  ASSERT_FALSE(json::Unmarshal(R"({"filter":{"createTime":"今天"}})", rel));
  formatx::FormatDynamicTimeRangeMap(rel.Filter, nullptr, *db::ParseTime("2024-03-01 15:30:00"));
  EXPECT_EQ(json::Marshal(rel).value(),
            R"({"filter":{"createTime":{"$gte":"2024-03-01 00:00:00","$lt":"2024-03-02 00:00:00"}}})");
  EXPECT_EQ(db::GetTime(formatx::TimeValue(*db::ParseTime("2024-03-01 08:00:00"))),
            db::ParseTime("2024-03-01 08:00:00"));
}

// In a document the way a number is written counts: 10.0 and 1e1 are refused although both are
// whole.
TEST(QueryOptionJson, RejectsNonIntegers) {
  const char* bad[] = {R"({"limit":1.5})",  R"({"skip":"1"})",    R"({"sort":{"a":"asc"}})",
                       R"({"sort":[1]})",   R"({"withCount":1})", R"({"filter":[]})",
                       R"({"limit":10.0})", R"({"skip":1e1})",    R"({"sort":{"a":-1.0}})"};
  for (const char* doc : bad) {
    QueryOption o;
    EXPECT_TRUE(json::Unmarshal(doc, o)) << doc;
  }
  // A tree made in memory holds doubles: whole ones are integers there.
  QueryOption fromTree;
  ASSERT_FALSE(json::FromValue(json::Value{{"limit", 10.0}, {"sort", {{"a", -1.0}}}}, fromTree));
  EXPECT_EQ(fromTree.Limit, 10);
  QueryOption o;
  // Null leaves a field unset and unknown keys are ignored; neither is an error.
  EXPECT_FALSE(json::Unmarshal(R"({"limit":null,"filter":null,"unknown":1})", o));
  EXPECT_FALSE(o.Limit.has_value());
}

TEST(ProjectIds, RefusedUnlessAPlainNameOfOurOwn) {
  const char* bad[] = {"",
                       "a b",
                       "a.b",
                       "a;b",
                       "a`b",
                       "a\"b",
                       "mysql",
                       "SYS",
                       "information_schema",
                       "performance_schema",
                       "pg_catalog",
                       "pg_toast",
                       "Public"};
  // A refusal must carry a response with status 400 and the store's own code. The reserved names
  // are compared without regard to case, as SYS and Public show.
  for (const char* id : bad) {
    Error err = ValidateProjectId(id);
    ASSERT_TRUE(err) << id;
    const auto* r = errors::AsResponse(err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_EQ(r->Code, kStoreErrorCode);
  }
  // The general limit is 64 characters. Postgres has 63 for an identifier, so the dialect's own
  // check is one shorter than the general one.
  EXPECT_TRUE(ValidateProjectId(std::string(65, 'a')));
  EXPECT_FALSE(ValidateProjectId(std::string(64, 'a')));
  EXPECT_FALSE(ValidateProjectId("t_store-Proj_1"));
  EXPECT_TRUE(MakeStore(Dialect::kPostgres).CheckProjectId(std::string(64, 'a')));  // would be cut to 63
  EXPECT_FALSE(MakeStore(Dialect::kPostgres).CheckProjectId(std::string(63, 'a')));
  // The pg_ prefix is refused in either case, but just for a Postgres store; for MySQL these are
  // ordinary names.
  for (const char* own : {"pg_temp_1", "pg_toast_temp_1", "PG_x"}) {
    EXPECT_TRUE(MakeStore(Dialect::kPostgres).CheckProjectId(own)) << own;
    EXPECT_FALSE(MakeStore(Dialect::kMySQL).CheckProjectId(own)) << own;
  }
  EXPECT_TRUE(MakeStore(Dialect::kMySQL).CreateDB("mysql"));
}

}  // namespace
}  // namespace dms::sqlstore
