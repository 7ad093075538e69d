#include "internal/bll/driver_instruct.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/text.h"
#include "internal/codes/codes.h"
#include "internal/model/model/model.h"
#include "service/logger/logger.h"

namespace dms::bll::detail {

// A part of a row's answer, already encoded; the empty text is absent.
struct Piece {
  std::string text;
};

}  // namespace dms::bll::detail

namespace dms::json {

template <>
struct Codec<bll::detail::Piece> {
  static Error Encode(Writer& w, const bll::detail::Piece& v) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
    return nullptr;
  }
  static Error Decode(const Value&, bll::detail::Piece&) { return errors::Plain("json: an encoded part is not read"); }
  static bool IsEmpty(const bll::detail::Piece& v) { return v.text.empty(); }
};

}  // namespace dms::json

namespace dms::bll {
namespace {

json::Value IdNameProjection() { return json::Value{{"id", 1}, {"name", 1}}; }

json::Value IdList(const std::vector<std::string>& ids) {
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

// The record ids of a converted record, in its order.
std::vector<std::string> RecordIDs(const entity::DriverInstructSchema& rec) {
  std::vector<std::string> ids;
  for (const auto& entry : rec.TableData) {
    const json::Value& id = entry.at("id");
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

DriverInstruct::DriverInstruct(InstructStore& store, InstructLogStore& logs, Platform& platform, AnswerBudget* budget)
    : store_(&store),
      logs_(&logs),
      platform_(&platform),
      budget_(budget != nullptr ? budget : &AnswerBudget::Shared()) {}

Error DriverInstruct::Create(const Context& ctx, const std::string& project, entity::DriverInstructSchema& rec) {
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  Error err = store_->Create(ctx, project, &row.value());
  rec.ID = row.value().ID;
  return err;
}

Error DriverInstruct::CreateWithRelation(const Context& ctx, const std::string& project,
                                         entity::DriverInstructSchema& rec, entity::DriverInstructRelation& rel,
                                         bool* relationFailed) {
  if (relationFailed != nullptr) *relationFailed = false;
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  Error err = logs_->CreateInstructWithRelation(ctx, project, row.value(), rel, relationFailed);
  rec.ID = row.value().ID;
  return err;
}

Error DriverInstruct::Update(const Context& ctx, const std::string& project, const std::string& id,
                             const entity::DriverInstructSchema& rec) {
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  return store_->Update(ctx, project, id, row.value()).err;
}

Error DriverInstruct::Replace(const Context& ctx, const std::string& project, const std::string& id,
                              const entity::DriverInstructSchema& rec) {
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  row.value().ID = id;
  return store_->Replace(ctx, project, id, row.value()).err;
}

Error DriverInstruct::Delete(const Context& ctx, const std::string& project, const std::string& id) {
  return store_->Delete(ctx, project, id);
}

Result<entity::DriverInstructSchema> DriverInstruct::Get(const Context& ctx, const std::string& project,
                                                         const std::string& id) {
  auto row = store_->Get(ctx, project, id);
  if (row.err) return row.err;
  if (row.value().ID.empty()) return errors::ErrNotFound;
  entity::DriverInstructSchema rec;
  if (Error err = rec.FromEntity(&row.value())) return err;
  if (!row.value().Table.empty()) {
    entitys::TableSchema table;
    if (Error err = platform_->GetTableSchema(ctx, project, row.value().Table, table))
      return codes::Wrap(err, codes::kInstructTableFetch);
    rec.Table = std::move(table);
  }
  if (!rec.TableData.empty()) {
    if (row.value().Table.empty()) {
      return errors::NewResponseText(400, codes::kInstructTableEmpty, errors::EmptyData(),
                                     "查询驱动日志所属表记录的表为空");
    }
    const json::Value& first = rec.TableData[0].at("id");
    const std::string recordId = first.is_string() ? first.get<std::string>() : std::string();
    json::Value record;
    if (Error err = platform_->GetTableData(ctx, project, row.value().Table, recordId, record)) {
      return codes::Wrap(err, codes::kInstructRecordFetch);
    }
    rec.TableData[0] = entitys::Object(std::move(record));
  }
  if (!row.value().User.empty()) {
    entitys::UserSchema user;
    if (Error err = platform_->GetUser(ctx, project, row.value().User, user))
      return codes::Wrap(err, codes::kInstructUser);
    rec.User = std::move(user);
  }
  return rec;
}

namespace {

using Page = model::Page<entity::DriverInstructSchema>;

// What the joins of a page need of its rows, collected row by row.
struct Keys {
  std::vector<std::string> rowIds, userIds;
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;  // in order of first appearance
  std::map<std::string, size_t> tableIndex;

  void Add(const entity::DriverInstruct& row, const std::vector<std::string>& records) {
    rowIds.push_back(row.ID);
    if (!row.User.empty()) userIds.push_back(row.User);
    if (row.Table.empty()) return;
    auto [it, fresh] = tableIndex.try_emplace(row.Table, tables.size());
    if (fresh) tables.emplace_back(row.Table, std::vector<std::string>{});
    auto& ids = tables[it->second].second;
    ids.insert(ids.end(), records.begin(), records.end());
  }
};

// What the platform and the log store gave for a page: a fixed number of calls, however many rows it holds.
struct Joins {
  std::map<std::string, entitys::UserSchema> users;
  std::map<std::string, entitys::TableSchema> definitions;
  std::map<std::string, std::map<std::string, json::Value>> records;  // table -> record id -> record
  bool logsRead = false;                                              // some relation named a serial number
  std::map<std::string, std::vector<std::string>> serialsOf;          // record id -> serial numbers
  std::map<std::string, std::vector<entity::DriverInstructLogSchema>> bySerial;

  const entitys::UserSchema* User(const std::string& id) const {
    auto it = users.find(id);
    return id.empty() || it == users.end() ? nullptr : &it->second;
  }
  const entitys::TableSchema* Definition(const std::string& id) const {
    auto it = definitions.find(id);
    return id.empty() || it == definitions.end() ? nullptr : &it->second;
  }
  // The row's own records of its joined table, in its own order; nullopt when the table's records were not read.
  std::optional<entitys::List<entitys::Object>> Records(const std::string& table,
                                                        const std::vector<std::string>& own) const {
    auto index = records.find(table);
    if (index == records.end()) return std::nullopt;
    entitys::List<entitys::Object> out = entitys::List<entitys::Object>::Empty();
    for (const auto& id : own) {
      if (auto r = index->second.find(id); r != index->second.end()) out.push_back(entitys::Object(r->second));
    }
    return out;
  }
  // Calls `each` with the logs of the record, serial number by serial number in the order of its relations.
  template <class F>
  void Logs(const std::string& id, logger::Entry& log, F each) const {
    if (!logsRead) return;
    if (id.empty()) {
      log.Warnf("id不存在");
      return;
    }
    auto own = serialsOf.find(id);
    if (own == serialsOf.end()) {
      log.Warnf("无流水号");
      return;
    }
    for (const auto& serial : own->second) {
      if (auto l = bySerial.find(serial); l != bySerial.end()) each(serial, l->second);
    }
  }
};

// The users of the page, from one user query.
Error joinUsers(const Context& ctx, const std::string& project, Platform& platform, const Keys& keys, Joins& joins,
                logger::Entry& log) {
  if (keys.userIds.empty()) return nullptr;
  log.Debugf("用户数组: %s", ListText(keys.userIds));
  sqlstore::QueryOption uq;
  uq.Filter = json::Value{{"id", IdList(keys.userIds)}};
  uq.Project = IdNameProjection();
  std::vector<entitys::UserSchema> users;
  if (Error err = platform.QueryUser(ctx, project, uq, users)) return codes::Wrap(err, codes::kInstructUser);
  for (auto& u : users) {
    if (u.ID.empty()) {
      log.Warnf("用户id为空");
      continue;
    }
    joins.users[u.ID] = std::move(u);
  }
  return nullptr;
}

// The tables of the page and their records: per table one definition and one record query. A table that cannot
// be read leaves its rows as they are.
void joinTables(const Context& ctx, const std::string& project, Platform& platform, const Keys& keys, Joins& joins,
                logger::Entry& log) {
  if (keys.tables.empty()) return;
  log.Debugf("记录数组: %s", MapText(keys.tables));
  for (const auto& [tableId, ids] : keys.tables) {
    entitys::TableSchema def;
    if (Error err = platform.GetTableSchema(ctx, project, tableId, def)) {
      log.Errorf("查询表错误, %s", err.Text());
      continue;
    }
    joins.definitions[tableId] = std::move(def);
    if (ids.empty()) continue;
    sqlstore::QueryOption rq;
    rq.Filter = json::Value{{"id", IdList(ids)}};
    rq.Project = IdNameProjection();
    json::Value list;
    if (Error err = platform.QueryTableData(ctx, project, tableId, rq, list)) {
      log.Errorf("查询表[%s]数据错误, %s", tableId, err.Text());
      continue;
    }
    if (!list.is_array() || list.empty()) continue;
    auto& index = joins.records[tableId];
    for (auto& r : list) {
      if (r.is_object() && r.contains("id") && r["id"].is_string()) index[r["id"].get<std::string>()] = r;
    }
  }
}

// The command logs of the page, through its relations' serial numbers: one relation query and one log query.
Error joinLogs(const Context& ctx, const std::string& project, InstructLogStore& logs, const Keys& keys, Joins& joins,
               logger::Entry& log) {
  if (keys.rowIds.empty()) return nullptr;
  sqlstore::QueryOption relq;
  relq.Filter = json::Value{{"instructid", {{"$in", IdList(keys.rowIds)}}}};
  relq.Project = json::Value{{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  auto relations = logs.QueryRelations(ctx, project, relq);
  if (relations.err) return relations.err;
  std::vector<std::string> serials;
  for (const auto& rel : relations.value().Items) {
    if (rel.InstructID.empty()) {
      log.Warnf("instructId不存在");
      continue;
    }
    if (rel.SerialNo.empty()) {
      log.Warnf("serialNo不存在");
      continue;
    }
    serials.push_back(rel.SerialNo);
    joins.serialsOf[rel.InstructID].push_back(rel.SerialNo);
  }
  if (serials.empty()) return nullptr;
  sqlstore::QueryOption lq;
  lq.Filter = json::Value{{"serialNo", {{"$in", IdList(serials)}}}};
  lq.Sort = json::Value{{"time", 1}};
  lq.Project = json::Value{{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
  auto logRows = logs.Query(ctx, project, lq);
  if (logRows.err) return logRows.err;
  for (const auto& row : logRows.value().Items) {
    if (row.SerialNo.empty()) continue;
    entity::DriverInstructLogSchema l;
    l.FromEntity(&row);
    joins.bySerial[row.SerialNo].push_back(std::move(l));
  }
  joins.logsRead = true;
  return nullptr;
}

Error join(const Context& ctx, const std::string& project, Platform& platform, InstructLogStore& logs, const Keys& keys,
           Joins& joins, logger::Entry& log) {
  if (Error err = joinUsers(ctx, project, platform, keys, joins, log)) return err;
  joinTables(ctx, project, platform, keys, joins, log);
  return joinLogs(ctx, project, logs, keys, joins, log);
}

// Ends a row read from inside: the reader's own error is kept aside and answered in place of the store's.
const Error kStopRead = errors::Plain("row read stopped");

// A value's JSON text, or the empty text when the value is empty (left out, or null where it is always written).
template <class T>
Error PieceOf(const T& v, std::string& out) {
  out.clear();
  if (json::detail::IsEmpty(v)) return nullptr;
  auto text = json::Marshal(v);
  if (text.err) return text.err;
  out = std::move(text.value());
  return nullptr;
}

// A command record as it is answered, with its parts encoded: the keys and omissions of DriverInstructSchema.
struct EncodedInstruct {
  std::string ID;
  detail::Piece User;
  detail::Piece Table;
  detail::Piece TableData;
  detail::Piece Command;
  detail::Piece Tag;
  detail::Piece Logs;
  std::string Time;

  static constexpr auto Fields() {
    using T = EncodedInstruct;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, entity::kOmit), json::Field("User", "user", &T::User, entity::kOmit),
        json::Field("Table", "table", &T::Table), json::Field("TableData", "tableData", &T::TableData, entity::kOmit),
        json::Field("Command", "command", &T::Command, entity::kOmit),
        json::Field("Tag", "tag", &T::Tag, entity::kOmit), json::Field("Logs", "logs", &T::Logs, entity::kOmit),
        json::Field("Time", "time", &T::Time, entity::kOmit));
  }
};

// What a row keeps between its read and the answer: its ids for the joins and its own parts, encoded.
struct HeldRow {
  EncodedInstruct parts;  // User and Table as converted (ids only); the joins replace them
  std::string user, table;
  std::vector<std::string> records;
  uint64_t charged = 0;  // its room in the answer budget

  // About what the row holds: its texts, and the strings' and the row's own overhead.
  uint64_t Bytes() const {
    constexpr uint64_t kString = sizeof(std::string);
    uint64_t n = sizeof(HeldRow) + parts.ID.size() + parts.Time.size() + user.size() + table.size() +
                 parts.User.text.size() + parts.Table.text.size() + parts.TableData.text.size() +
                 parts.Command.text.size() + parts.Tag.text.size();
    for (const auto& r : records) n += kString + r.size();
    return n;
  }
};

}  // namespace

Result<model::Page<entity::DriverInstructSchema>> DriverInstruct::Query(const Context& ctx, const std::string& project,
                                                                        sqlstore::QueryOption& query) {
  if (Error err = model::ConvertFilterTimes(query)) return codes::Wrap(err, codes::kInstructTime);
  auto rows = store_->Query(ctx, project, query);
  if (rows.err) return rows.err;
  auto log = logger::WithContext(ctx);

  Page page;
  page.Count = rows.value().Count;
  Keys keys;
  std::vector<std::vector<std::string>> ownRecords;  // per row
  for (auto& row : rows.value().Items) {
    entity::DriverInstructSchema rec;
    if (Error err = rec.FromEntity(&row)) return err;
    // The joins read only the ids of a row: its texts go now, so that a long page is not held twice.
    row.TableData.reset();
    row.Command.reset();
    row.Tag.reset();
    ownRecords.push_back(RecordIDs(rec));
    keys.Add(row, ownRecords.back());
    page.Items.push_back(std::move(rec));
  }
  Joins joins;
  if (Error err = join(ctx, project, *platform_, *logs_, keys, joins, log)) return err;
  const auto& items = rows.value().Items;
  for (size_t i = 0; i < page.Items.size(); ++i) {
    auto& rec = page.Items[i];
    if (const auto* user = joins.User(items[i].User)) rec.User = *user;
    if (const auto* def = joins.Definition(items[i].Table)) {
      rec.Table = *def;
      if (auto own = joins.Records(items[i].Table, ownRecords[i])) rec.TableData = std::move(*own);
    }
    joins.Logs(rec.ID, log, [&rec](const std::string&, const std::vector<entity::DriverInstructLogSchema>& l) {
      rec.Logs.insert(rec.Logs.end(), l.begin(), l.end());
    });
  }
  return page;
}

Result<DriverInstruct::EncodedPage> DriverInstruct::QueryEncoded(const Context& ctx, const std::string& project,
                                                                 sqlstore::QueryOption& query) {
  if (Error err = model::ConvertFilterTimes(query)) return codes::Wrap(err, codes::kInstructTime);
  auto log = logger::WithContext(ctx);
  EncodedPage out;
  out.Room = std::make_shared<AnswerBudget::Charge>(*budget_);
  AnswerBudget::Charge& room = *out.Room;
  Keys keys;
  std::vector<HeldRow> held;
  // Each row is converted and its own parts encoded as it is read; only these and its ids stay.
  Error stopped;
  auto each = [&](entity::DriverInstruct& row) -> Error {
    if (stopped) return kStopRead;
    entity::DriverInstructSchema rec;
    Error err = rec.FromEntity(&row);
    HeldRow h;
    if (!err) err = PieceOf(rec.User, h.parts.User.text);
    if (!err) err = PieceOf(rec.Table, h.parts.Table.text);
    if (!err) err = PieceOf(rec.TableData, h.parts.TableData.text);
    if (!err) err = PieceOf(rec.Command, h.parts.Command.text);
    if (!err) err = PieceOf(rec.Tag, h.parts.Tag.text);
    if (err) {
      stopped = err;
      return kStopRead;
    }
    h.parts.ID = std::move(rec.ID);
    h.parts.Time = std::move(rec.Time);
    h.records = RecordIDs(rec);
    keys.Add(row, h.records);
    h.user = std::move(row.User);
    h.table = std::move(row.Table);
    h.charged = h.Bytes();
    if (!room.Grow(h.charged)) {
      stopped = ErrAnswerBusy;
      return kStopRead;
    }
    held.push_back(std::move(h));
    return nullptr;
  };
  auto count = store_->QueryEach(ctx, project, query, each);
  if (stopped) return stopped;
  if (count.err) return count.err;
  out.Count = count.value();

  Joins joins;
  if (Error err = join(ctx, project, *platform_, *logs_, keys, joins, log)) return err;
  // Users and tables, which many rows share, are encoded once; a serial number's logs belong to one row as a rule
  // and are encoded where they go.
  std::map<std::string, std::string> users, tables;
  auto cached = [](std::map<std::string, std::string>& cache, const std::string& key, const auto& value,
                   std::string& text) -> Error {
    auto it = cache.find(key);
    if (it == cache.end()) {
      std::string piece;
      if (Error err = PieceOf(value, piece)) return err;
      it = cache.emplace(key, std::move(piece)).first;
    }
    text = it->second;
    return nullptr;
  };
  std::string& body = out.Body;
  body.push_back('[');
  for (size_t i = 0; i < held.size(); ++i) {
    HeldRow& h = held[i];
    Error err;
    if (const auto* user = joins.User(h.user)) err = cached(users, h.user, entitys::Ptr(*user), h.parts.User.text);
    if (const auto* def = joins.Definition(h.table)) {
      if (!err) err = cached(tables, h.table, entitys::Ptr(*def), h.parts.Table.text);
      if (auto own = joins.Records(h.table, h.records); own && !err) err = PieceOf(*own, h.parts.TableData.text);
    }
    std::string& logText = h.parts.Logs.text;
    joins.Logs(h.parts.ID, log, [&](const std::string&, const std::vector<entity::DriverInstructLogSchema>& l) {
      std::string one;
      if (!err) err = PieceOf(l, one);
      if (one.size() <= 2) return;  // no log: "[]"
      logText += logText.empty() ? "[" : ",";
      logText.append(one, 1, one.size() - 2);
    });
    if (!logText.empty()) logText.push_back(']');
    if (err) {
      out.Encoding = err;
      return out;
    }
    const size_t before = body.capacity();
    if (i > 0) body.push_back(',');
    if (Error e = json::detail::MarshalTo(body, h.parts, true)) {
      out.Encoding = e;
      return out;
    }
    room.Shrink(h.charged);
    if (body.capacity() > before && !room.Grow(body.capacity() - before)) return ErrAnswerBusy;
    h = HeldRow{};  // what is in the body is not kept twice
  }
  body.push_back(']');
  return out;
}

}  // namespace dms::bll
