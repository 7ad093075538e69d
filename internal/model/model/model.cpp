/*
 * Stores and queries driver events, instances, commands and command logs through the shared DB
 * object. TableStore does the work common to the row types: it fills in ids, picks the table and
 * passes rows to the database. The event, command and log queries first copy the caller's options
 * and turn time texts into time values, then either fill a page or feed rows to a callback.
 * Instance queries instead change the caller's options and fetch the users in a second call. A
 * command and its relation are written together, and missing tables or columns are made before one
 * more try.
 */
#include "internal/model/model/model.h"

#include <atomic>
#include <chrono>
#include <map>
#include <random>

#include "internal/codes/codes.h"
#include "service/sqlstore/db/value.h"
#include "service/util/timex/micro.h"
#include "service/util/timex/timex.h"

namespace dms::model {
namespace {

// Answers with status 400 and the given business code. Coded does the same and also names the
// input field at fault.
Error EmptyData(int64_t code, const char* msg) { return errors::NewResponseText(400, code, errors::EmptyData(), msg); }
Error Coded(int64_t code, std::string field, const char* msg) {
  return errors::NewResponseWithFieldText(400, std::move(field), code, errors::EmptyData(), msg);
}

// Adds the row id to the selected columns. Call it on a copy of the caller's options, since it
// changes the projection in place.
void ProjectID(sqlstore::QueryOption& query) {
  if (!query.Project.is_object()) query.Project = json::Value::object();
  // A grouped query is left without the id: a column that is neither grouped nor aggregated is
  // refused in SQL, and grouping by it would split the groups into single rows.
  if (!sqlstore::HasEntries(query.GroupBy)) query.Project["id"] = 1;
}

}  // namespace

// Replaces the texts under the filter's time key by time values, keeping the operators. It works
// in place and stops at the first bad text, when earlier ones may already be converted, so the
// callers pass a copy and drop it on error.
Error ConvertFilterTimes(sqlstore::QueryOption& query) {
  // A filter without a time object is no error. A time given directly as text, not as an object of
  // operators, also passes through as it is.
  if (!query.Filter.is_object()) return nullptr;
  auto it = query.Filter.find("time");
  if (it == query.Filter.end() || !it->is_object()) return nullptr;
  // Static, so the layout is turned into a pattern on the first call that needs it and reused
  // afterwards.
  static const timex::TimePattern kLayout = timex::FormatTimeFormat("2006-01-02 15:04:05");
  for (auto& [key, value] : it->items()) {
    if (!value.is_string()) continue;
    const std::string text = value.get<std::string>();
    // The layout has exactly 19 characters. A text without leading zeros, such as "2024-1-1
    // 00:00:00" with 17, is refused before parsing.
    if (text.size() != 19) {
      return errors::New("parsing time \"" + text + "\" as \"2006-01-02 15:04:05\": cannot parse");
    }
    // To the microsecond, as the rows' times: a nanosecond time point would clamp years past 2262.
    auto t = timex::ConvertStringToTimeMicros(kLayout, text, timex::Location::Local());
    if (t.err) return t.err;
    // value refers into the filter, so this assignment changes the query itself.
    value = sqlstore::db::TimeValue(t.value());
  }
  return nullptr;
}

// Builds 12 bytes and writes them as 24 hex digits: 4 bytes of seconds, 5 of a number fixed for
// the process and 3 of a counter. The process number keeps two servers apart within one second,
// and the counter does so for two ids of one process.
std::string NewObjectID() {
  // Drawn once per process. Of its 64 bits the low 40 end up in the id.
  static const uint64_t kProcessRandom = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) | rd();
  }();
  // Starts at a random number, so a restarted process does not begin again from the same count.
  // The low 24 bits are used, so the sequence repeats after 16,777,216 ids.
  static std::atomic<uint32_t> counter{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The atomic addition gives concurrent callers different numbers. Relaxed order is enough
  // because no other data is published through the counter.
  const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  uint8_t b[12];
  // The highest byte comes first, so ids from different seconds sort by time as text: 0x65000001
  // gives ids that start with 65000001.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) b[4 + i] = static_cast<uint8_t>(kProcessRandom >> (8 * i));
  for (int i = 0; i < 3; ++i) b[9 + i] = static_cast<uint8_t>(n >> (16 - 8 * i));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (uint8_t x : b) {
    // The high half of the byte comes first: 0xa3 becomes a and then 3.
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0xf]);
  }
  return out;
}

// The static belongs to one instantiation of the template, so each row type has its own name,
// built once. The returned reference stays valid for the rest of the program.
template <class Row, class Port>
const std::string& TableStore<Row, Port>::Table() {
  static const std::string name(Row::TableName());
  return name;
}

// Refuses a null row with the store's own code. An id set by the caller is kept; a generated one
// is written into the caller's row, where it can be read after the call.
template <class Row, class Port>
Error TableStore<Row, Port>::Create(const Context& ctx, std::string_view dbName, Row* row) {
  if (row == nullptr) return EmptyData(empty_code_, "数据为空");
  if (row->ID.empty()) row->ID = NewObjectID();
  return DB->Save(ctx, dbName, Table(), sqlstore::Model::Of(*row)).err;
}

// The id argument wins over the one in the row, so the data written cannot carry a different key
// from the record it is addressed to. The caller's row is changed as well.
template <class Row, class Port>
Result<int64_t> TableStore<Row, Port>::Update(const Context& ctx, std::string_view dbName, std::string_view id,
                                              Row& row) {
  row.ID = std::string(id);
  auto r = DB->UpdateByID(ctx, dbName, Table(), id, sqlstore::Item::Of(row));
  if (r.err) return r.err;
  return r.value();
}

// Sets the id as Update does, but goes through ReplaceByID.
template <class Row, class Port>
Result<int64_t> TableStore<Row, Port>::Replace(const Context& ctx, std::string_view dbName, std::string_view id,
                                               Row& row) {
  row.ID = std::string(id);
  auto r = DB->ReplaceByID(ctx, dbName, Table(), id, sqlstore::Item::Of(row));
  if (r.err) return r.err;
  return r.value();
}

template <class Row, class Port>
Error TableStore<Row, Port>::Delete(const Context& ctx, std::string_view dbName, std::string_view id) {
  return DB->DeleteByID(ctx, dbName, Table(), id);
}

template <class Row, class Port>
Result<Row> TableStore<Row, Port>::Get(const Context& ctx, std::string_view dbName, std::string_view id) {
  Row row;
  if (Error err = DB->FindByID(ctx, dbName, Table(), id, sqlstore::Model::Of(row))) return err;
  return row;
}

// Count is the number reported by FindFilter and is kept apart from the size of Items. On an error
// the partly filled page is dropped.
template <class Row, class Port>
Result<Page<Row>> TableStore<Row, Port>::QueryRows(const Context& ctx, std::string_view dbName,
                                                   const sqlstore::QueryOption& query) const {
  Page<Row> page;
  auto n = DB->FindFilter(ctx, dbName, Table(), query, sqlstore::Model::Of(page.Items));
  if (n.err) return n.err;
  page.Count = n.value();
  return page;
}

// The template bodies are in this source file, so other files can link just to the instantiations
// listed here. A new row type needs a line of its own.
template class TableStore<entity::DriverEvent>;
template class TableStore<entity::DriverInstance, InstanceStore>;
template class TableStore<entity::DriverInstruct>;
template class TableStore<entity::DriverInstructLog, InstructLogStore>;

// Unlike the command and log queries, this one leaves the projection as given, and a bad time
// gives a plain error without a business code.
Result<Page<entity::DriverEvent>> DriverEvent::Query(const Context& ctx, std::string_view dbName,
                                                     const sqlstore::QueryOption& given) {
  sqlstore::QueryOption query = given;
  if (Error err = ConvertFilterTimes(query)) return errors::New("时间范围字段格式错误:" + err.Text());
  return QueryRows(ctx, dbName, query);
}

// Hands the rows to the callback instead of gathering them in a page, so a large result need not
// be held in a Page. The filter is treated as in Query.
Result<int64_t> DriverEvent::QueryEach(const Context& ctx, std::string_view dbName, const sqlstore::QueryOption& given,
                                       const std::function<Error(entity::DriverEvent&)>& each) {
  sqlstore::QueryOption query = given;
  if (Error err = ConvertFilterTimes(query)) return errors::New("时间范围字段格式错误:" + err.Text());
  return DB->FindFilter(ctx, dbName, Table(), query, sqlstore::Model::Each<entity::DriverEvent>(each));
}

namespace {
// Shared by Query and QueryEach, so that both select the same rows and report a bad time with the
// same code.
Result<sqlstore::QueryOption> InstructQuery(const sqlstore::QueryOption& given) {
  sqlstore::QueryOption query = given;
  if (Error err = ConvertFilterTimes(query)) return codes::Wrap(err, codes::kInstructStoreTime);
  ProjectID(query);
  return query;
}
}  // namespace

Result<Page<entity::DriverInstruct>> DriverInstruct::Query(const Context& ctx, std::string_view dbName,
                                                           const sqlstore::QueryOption& given) {
  auto query = InstructQuery(given);
  // The options may be taken from the Result after this test; on an error there are none to run.
  if (query.err) return query.err;
  return QueryRows(ctx, dbName, query.value());
}

Result<int64_t> DriverInstruct::QueryEach(const Context& ctx, std::string_view dbName,
                                          const sqlstore::QueryOption& given,
                                          const std::function<Error(entity::DriverInstruct&)>& each) {
  auto query = InstructQuery(given);
  if (query.err) return query.err;
  return DB->FindFilter(ctx, dbName, Table(), query.value(), sqlstore::Model::Each<entity::DriverInstruct>(each));
}

// Takes the same steps as the command query but wraps a bad time in the log's own code. QueryEach
// below repeats them, so change the two together.
Result<Page<entity::DriverInstructLog>> DriverInstructLog::Query(const Context& ctx, std::string_view dbName,
                                                                 const sqlstore::QueryOption& given) {
  sqlstore::QueryOption query = given;
  if (Error err = ConvertFilterTimes(query)) return codes::Wrap(err, codes::kInstructLogStoreTime);
  ProjectID(query);
  return QueryRows(ctx, dbName, query);
}

Result<int64_t> DriverInstructLog::QueryEach(const Context& ctx, std::string_view dbName,
                                             const sqlstore::QueryOption& given,
                                             const std::function<Error(entity::DriverInstructLog&)>& each) {
  sqlstore::QueryOption query = given;
  if (Error err = ConvertFilterTimes(query)) return codes::Wrap(err, codes::kInstructLogStoreTime);
  ProjectID(query);
  return DB->FindFilter(ctx, dbName, Table(), query, sqlstore::Model::Each<entity::DriverInstructLog>(each));
}

// Relation rows have no time column, so the filter goes to the database unchanged. The table is
// named explicitly because the inherited one is that of the logs.
Result<Page<entity::DriverInstructRelation>> DriverInstructLog::QueryRelations(const Context& ctx,
                                                                               std::string_view dbName,
                                                                               const sqlstore::QueryOption& query) {
  Page<entity::DriverInstructRelation> page;
  auto n = DB->FindFilter(ctx, dbName, DriverInstructRelationTable, query, sqlstore::Model::Of(page.Items));
  if (n.err) return n.err;
  page.Count = n.value();
  return page;
}

// InstructID is not filled in here, so the caller must have set it to the command's id.
Error DriverInstructLog::CreateInstructLogRelation(const Context& ctx, std::string_view dbName,
                                                   entity::DriverInstructRelation* relation) {
  if (relation == nullptr) return EmptyData(codes::kRelationEmpty, "关系数据为空");
  if (relation->ID.empty()) relation->ID = NewObjectID();
  return DB->Save(ctx, dbName, DriverInstructRelationTable, sqlstore::Model::Of(*relation)).err;
}

// Writes the command and its relation together and, after certain failures, tries once more. On
// return relationFailed, if given, tells whether the error came from the relation row.
Error DriverInstructLog::CreateInstructWithRelation(const Context& ctx, std::string_view dbName,
                                                    entity::DriverInstruct& instruct,
                                                    entity::DriverInstructRelation& relation, bool* relationFailed) {
  if (instruct.ID.empty()) instruct.ID = NewObjectID();
  if (relation.ID.empty()) relation.ID = NewObjectID();
  // Must follow the line that fills the command's id and come before the write, or the relation
  // would point to nothing. A value set by the caller is overwritten.
  relation.InstructID = instruct.ID;
  bool second = false;
  const sqlstore::Model a = sqlstore::Model::Of(instruct), b = sqlstore::Model::Of(relation);
  // Both rows in one unit: one round trip where the server allows.
  auto pair = [&]() -> Error {
    // Index of the row that failed, in the order of the list below: 0 is the command, 1 the
    // relation.
    size_t failed = 0;
    Error err = DB->CreateAll(ctx, {{dbName, DriverInstructTable, &a}, {dbName, DriverInstructRelationTable, &b}},
                              &failed);
    // Set anew on each try, so a first failure on the relation is forgotten when the second try
    // succeeds.
    second = err && failed == 1;
    return err;
  };
  Error err = pair();
  if (err) {
    // A project, table or column that is not there yet is made outside the transaction, as Save does for one
    // row, and the pair is written once more.
    const Error cls = DB->CheckErr(dbName, err);
    // A missing database means that its tables are missing too, so the next line treats it as
    // both.
    const bool project = errors::Is(cls, sqlstore::ErrDBNotExist);
    const bool table = project || errors::Is(cls, sqlstore::ErrTableNotExist);
    // One error is recognised by its identity, the other by its text inside the message, so a
    // change of the wording of ErrLackColumn affects this test.
    const bool column = errors::Is(cls, sqlstore::ErrUnknownColumn) ||
                        cls.Text().find(sqlstore::ErrLackColumn.Text()) != std::string::npos;
    if (table || column) {
      Error repair;
      // Every step runs, also after one that failed: a step that lost a race to another writer's same step (a
      // duplicate table) says nothing of the next table, which that writer may still be making.
      const auto step = [&repair](Error err) {
        // Keeps the first error, the one nearest to the cause; later ones are dropped.
        if (!repair) repair = std::move(err);
      };
      if (project) step(DB->CreateDB(dbName));
      // Creating a table makes a missing database first; an existing table is left alone.
      if (table) step(DB->CreateTable(ctx, dbName, DriverInstructTable, a));
      if (table) step(DB->CreateTable(ctx, dbName, DriverInstructRelationTable, b));
      // Both tables are brought up to date without asking which row met the missing column, so the
      // retry does not fail on the other one.
      if (column) step(DB->UpdateTable(ctx, dbName, DriverInstructTable, a));
      if (column) step(DB->UpdateTable(ctx, dbName, DriverInstructRelationTable, b));
      // A repair that lost a race to another writer's leaves the tables in place: the pair is tried anyway.
      err = pair();
      // When the retry fails after a failed repair, the repair's error is returned as the likelier
      // cause. It belongs to neither row, so the mark for the relation is cleared.
      if (err && repair) {
        err = repair;
        second = false;
      }
    } else if (errors::Is(cls, sqlstore::ErrCachePlan)) {
      // Nothing has to be repaired for this class of error, so the same pair is simply sent a
      // second time.
      err = pair();
    }
  }
  // A null pointer means that the caller does not want to know. On success the answer is false.
  if (relationFailed != nullptr) *relationFailed = err && second;
  return err;
}

namespace {
// Removes ASCII white space at both ends. For " ab " the first kept index is 1 and the last is 2,
// so 2 characters are taken; a text of blanks alone gives an empty one.
std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

// Returns null when the id may be used. Trimming serves the test for blank input, while the search
// uses the id exactly as given. The result is a check and no reservation: another writer may take
// the id before it is saved.
Error DriverInstance::CheckID(const Context& ctx, std::string_view dbName, const std::string& id) {
  if (Trim(id).empty()) return Coded(codes::kInstanceIdEmpty, "id", "驱动实例编号为空");
  sqlstore::QueryOption q;
  q.Filter = json::Value{{"id", id}};
  entity::DriverInstance row;
  auto n = DB->Count(ctx, dbName, DriverInstanceTable, q, sqlstore::Model::Of(row));
  if (n.err) return codes::Wrap(n.err, codes::kInstanceIdCount, "id");
  if (n.value() > 0) return Coded(codes::kInstanceIdTaken, "id", "驱动实例编号已被占用");
  return nullptr;
}

// Leaves the instance's own id out of the search, so saving it under its present name is no
// conflict. If a1 is named pump, checking pump for a1 counts 0 rows, and for b2 it counts 1.
Error DriverInstance::CheckName(const Context& ctx, std::string_view dbName, const std::string& id,
                                const std::string& name) {
  if (Trim(name).empty()) return Coded(codes::kInstanceNameEmpty, "name", "驱动实例名称为空");
  sqlstore::QueryOption q;
  // The double braces make an object, {"$not": id}. With a single pair the two texts would become
  // an array.
  q.Filter = json::Value{{"id", {{"$not", id}}}, {"name", name}};
  entity::DriverInstance row;
  auto n = DB->Count(ctx, dbName, DriverInstanceTable, q, sqlstore::Model::Of(row));
  if (n.err) return codes::Wrap(n.err, codes::kInstanceNameCount, "name");
  if (n.value() > 0) return Coded(codes::kInstanceNameTaken, "name", "驱动实例名称已被占用");
  return nullptr;
}

// Changes the caller's projection, reads the instances, then fetches their users from the platform
// and merges them by id. Users are not in this table, so the user fields are taken out before the
// database sees the projection.
Result<Page<entity::DriverInstanceSchema>> DriverInstance::Query(const Context& ctx, std::string_view dbName,
                                                                 sqlstore::QueryOption& query) {
  // Stays empty unless user fields are requested, and is tested further down to decide whether
  // users are looked up at all.
  json::Value user_project = json::Value::object();
  if (query.Project.is_object()) {
    json::Value kept = json::Value::object();
    bool wants_user = false;
    for (auto& [key, value] : query.Project.items()) {
      // Matches user itself and keys that start with user and a dot. The key userId fits neither
      // and stays a normal column.
      if (key == "user" || key.rfind("user.", 0) == 0) {
        wants_user = true;
        user_project["id"] = 1;
        user_project["name"] = 1;
        // The prefix with its dot has 5 characters: user.phone adds phone, while plain user adds
        // nothing beyond id and name.
        if (key.size() > 5) user_project[key.substr(5)] = value;
        continue;
      }
      kept[key] = value;
    }
    // The column that links to the user must be read, or there would be no ids to look up.
    if (wants_user) kept["userId"] = 1;
    query.Project = std::move(kept);
  } else {
    // Without a projection no user fields are requested, so the lookup is skipped and the rows are
    // asked for id and name.
    query.Project = json::Value::object();
  }
  query.Project["id"] = 1;
  query.Project["name"] = 1;

  std::vector<entity::DriverInstance> rows;
  auto n = DB->FindFilter(ctx, dbName, DriverInstanceTable, query, sqlstore::Model::Of(rows));
  if (n.err) return codes::Wrap(n.err, codes::kInstanceQuery);

  Page<entity::DriverInstanceSchema> page;
  page.Count = n.value();
  json::Value user_ids = json::Value::array();
  for (const auto& row : rows) {
    entity::DriverInstanceSchema s;
    if (Error err = s.FromEntity(row)) return err;
    // Two instances of one user add the id twice. The map below still holds a single entry for
    // that user.
    if (!user_project.empty() && row.UserId && !row.UserId->empty()) user_ids.push_back(*row.UserId);
    page.Items.push_back(std::move(s));
  }
  std::map<std::string, entitys::UserSchema> users;
  // With no ids there is no remote call, and a missing client is then not an error.
  if (!user_ids.empty()) {
    sqlstore::QueryOption uq;
    uq.Filter = json::Value{{"id", user_ids}};
    uq.Project = user_project;
    std::vector<entitys::UserSchema> found;
    if (!GrpcClient) return codes::Wrap(errors::New("no platform client"), codes::kInstanceUser);
    if (Error err = GrpcClient->QueryUser(ctx, dbName, uq, found)) return codes::Wrap(err, codes::kInstanceUser);
    // The key is read before the move assignment takes the contents of u.
    for (auto& u : found) users[u.ID] = std::move(u);
  }
  if (!user_project.empty()) {
    for (auto& s : page.Items) {
      // Instances without a user take the same path as those whose user was not found.
      auto it = s.User ? users.find(s.User->ID) : users.end();
      if (it == users.end()) {
        // Drops the bare reference, so the answer has no user key instead of a user with nothing
        // but an id.
        s.User.reset();
      } else {
        // Copied, not moved, because several instances on the page may share the user.
        s.User = it->second;
      }
    }
  }
  return page;
}

}  // namespace dms::model
