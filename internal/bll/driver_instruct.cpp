#include "internal/bll/driver_instruct.h"

#include <map>
#include <utility>
#include <vector>

#include "internal/bll/text.h"
#include "internal/codes/codes.h"
#include "internal/model/model/model.h"
#include "service/logger/logger.h"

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

DriverInstruct::DriverInstruct(InstructStore& store, InstructLogStore& logs, Platform& platform)
    : store_(&store), logs_(&logs), platform_(&platform) {}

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
using Rows = std::vector<entity::DriverInstruct>;

// Each row's user, from one user query.
Error joinUsers(const Context& ctx, const std::string& project, Platform& platform, const Rows& rows,
                const std::vector<std::string>& userIds, Page& page, logger::Entry& log) {
  if (userIds.empty()) return nullptr;
  log.Debugf("用户数组: %s", ListText(userIds));
  sqlstore::QueryOption uq;
  uq.Filter = json::Value{{"id", IdList(userIds)}};
  uq.Project = IdNameProjection();
  std::vector<entitys::UserSchema> users;
  if (Error err = platform.QueryUser(ctx, project, uq, users)) return codes::Wrap(err, codes::kInstructUser);
  std::map<std::string, entitys::UserSchema> byId;
  for (auto& u : users) {
    if (u.ID.empty()) {
      log.Warnf("用户id为空");
      continue;
    }
    byId[u.ID] = std::move(u);
  }
  for (size_t i = 0; i < page.Items.size(); ++i) {
    const std::string& uid = rows[i].User;
    if (auto it = byId.find(uid); !uid.empty() && it != byId.end()) page.Items[i].User = it->second;
  }
  return nullptr;
}

// Each row's table and its own records: per table one definition and one record query. A table that cannot be
// read leaves its rows as they are.
void joinTables(const Context& ctx, const std::string& project, Platform& platform, const Rows& rows,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& tables,
                const std::vector<std::vector<std::string>>& ownRecords, Page& page, logger::Entry& log) {
  if (tables.empty()) return;
  log.Debugf("记录数组: %s", MapText(tables));
  std::map<std::string, entitys::TableSchema> definitions;
  std::map<std::string, std::map<std::string, json::Value>> records;  // table -> record id -> record
  for (const auto& [tableId, ids] : tables) {
    entitys::TableSchema def;
    if (Error err = platform.GetTableSchema(ctx, project, tableId, def)) {
      log.Errorf("查询表错误, %s", err.Text());
      continue;
    }
    definitions[tableId] = std::move(def);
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
    auto& index = records[tableId];
    for (auto& r : list) {
      if (r.is_object() && r.contains("id") && r["id"].is_string()) index[r["id"].get<std::string>()] = r;
    }
  }
  for (size_t i = 0; i < page.Items.size(); ++i) {
    const std::string& tableId = rows[i].Table;
    auto def = definitions.find(tableId);
    if (tableId.empty() || def == definitions.end()) continue;
    page.Items[i].Table = def->second;
    auto index = records.find(tableId);
    if (index == records.end()) continue;
    // Each row shows only its own records, in its own order.
    entitys::List<entitys::Object> own = entitys::List<entitys::Object>::Empty();
    for (const auto& id : ownRecords[i]) {
      if (auto r = index->second.find(id); r != index->second.end()) own.push_back(entitys::Object(r->second));
    }
    page.Items[i].TableData = std::move(own);
  }
}

// Each row's command logs, through its relations' serial numbers: one relation query and one log query.
Error joinLogs(const Context& ctx, const std::string& project, InstructLogStore& logs,
               const std::vector<std::string>& rowIds, Page& page, logger::Entry& log) {
  if (rowIds.empty()) return nullptr;
  sqlstore::QueryOption relq;
  relq.Filter = json::Value{{"instructid", {{"$in", IdList(rowIds)}}}};
  relq.Project = json::Value{{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  auto relations = logs.QueryRelations(ctx, project, relq);
  if (relations.err) return relations.err;
  std::vector<std::string> serials;
  std::map<std::string, std::vector<std::string>> serialsOf;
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
    serialsOf[rel.InstructID].push_back(rel.SerialNo);
  }
  if (serials.empty()) return nullptr;
  sqlstore::QueryOption lq;
  lq.Filter = json::Value{{"serialNo", {{"$in", IdList(serials)}}}};
  lq.Sort = json::Value{{"time", 1}};
  lq.Project = json::Value{{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
  auto logRows = logs.Query(ctx, project, lq);
  if (logRows.err) return logRows.err;
  std::map<std::string, std::vector<entity::DriverInstructLogSchema>> bySerial;
  for (const auto& row : logRows.value().Items) {
    if (row.SerialNo.empty()) continue;
    entity::DriverInstructLogSchema l;
    l.FromEntity(&row);
    bySerial[row.SerialNo].push_back(std::move(l));
  }
  for (auto& rec : page.Items) {
    if (rec.ID.empty()) {
      log.Warnf("id不存在");
      continue;
    }
    auto own = serialsOf.find(rec.ID);
    if (own == serialsOf.end()) {
      log.Warnf("无流水号");
      continue;
    }
    for (const auto& serial : own->second) {
      if (auto l = bySerial.find(serial); l != bySerial.end()) {
        rec.Logs.insert(rec.Logs.end(), l->second.begin(), l->second.end());
      }
    }
  }
  return nullptr;
}

}  // namespace

Result<model::Page<entity::DriverInstructSchema>> DriverInstruct::Query(const Context& ctx, const std::string& project,
                                                                        sqlstore::QueryOption& query) {
  if (Error err = model::ConvertFilterTimes(query)) return codes::Wrap(err, codes::kInstructTime);
  auto rows = store_->Query(ctx, project, query);
  if (rows.err) return rows.err;
  auto log = logger::WithContext(ctx);

  Page page;
  page.Count = rows.value().Count;
  std::vector<std::string> rowIds, userIds;
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;  // in order of first appearance
  std::map<std::string, size_t> tableIndex;
  std::vector<std::vector<std::string>> ownRecords;  // per row
  for (auto& row : rows.value().Items) {
    entity::DriverInstructSchema rec;
    if (Error err = rec.FromEntity(&row)) return err;
    // The joins read only the ids of a row: its texts go now, so that a long page is not held twice.
    row.TableData.reset();
    row.Command.reset();
    row.Tag.reset();
    rowIds.push_back(row.ID);
    if (!row.User.empty()) userIds.push_back(row.User);
    ownRecords.push_back(RecordIDs(rec));
    if (!row.Table.empty()) {
      auto [it, fresh] = tableIndex.try_emplace(row.Table, tables.size());
      if (fresh) tables.emplace_back(row.Table, std::vector<std::string>{});
      auto& ids = tables[it->second].second;
      ids.insert(ids.end(), ownRecords.back().begin(), ownRecords.back().end());
    }
    page.Items.push_back(std::move(rec));
  }
  const Rows& items = rows.value().Items;
  if (Error err = joinUsers(ctx, project, *platform_, items, userIds, page, log)) return err;
  joinTables(ctx, project, *platform_, items, tables, ownRecords, page, log);
  if (Error err = joinLogs(ctx, project, *logs_, rowIds, page, log)) return err;
  return page;
}

}  // namespace dms::bll
