/*
 * Stores the events drivers report, starts the flows they trigger, and reads them back joined with
 * the platform's tables and records. Handler checks the table, reserves room for the flows, saves
 * the row through Create and only then hands the event to the trigger in the background. Rows
 * refer to their table and record by id, so Get and Query fetch the details from the platform
 * after reading the store. Query also charges each row to an answer budget, and the page it
 * returns holds that charge.
 */
#include "internal/bll/driver_event.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "internal/bll/driver_instruct_log.h"
#include "internal/bll/text.h"
#include "internal/codes/codes.h"
#include "service/logger/logger.h"

namespace dms::bll {

const Error ErrEventTasksFull = errors::Plain("驱动事件流程任务队列已满,事件未保存,请稍后重发");

namespace {
// About what a listed row holds once converted: its texts, its data parsed (a parsed JSON document takes a few
// times its text), the ids kept for the joins and the record's own size.
uint64_t ListedBytes(const entity::DriverEvent& row) {
  // Table and record ids count twice because the joins keep copies; absent Data or DataType count
  // as nothing. With two 24-byte ids and 1000 bytes of data, these parts and the constant come to
  // 96 + 3000 + 32 = 3128, plus the record size and the other texts.
  return sizeof(entity::DriverEventSchema) + row.ID.size() + row.Event.size() +
         2 * (row.Table.size() + row.TableData.size()) + 3 * (row.Data ? row.Data->size() : 0) +
         (row.DataType ? row.DataType->size() : 0) + 32;
}
}  // namespace

// `trigger` and `runner` may be null; events are then stored without starting flows. Nothing
// passed in is owned, and background tasks keep using `trigger` after Handler returns, so it must
// outlive them.
DriverEvent::DriverEvent(EventStore& store, Platform& platform, EventTrigger* trigger, TaskRunner* runner,
                         AnswerBudget* budget)
    : store_(&store),
      platform_(&platform),
      trigger_(trigger),
      runner_(runner),
      budget_(budget != nullptr ? budget : &AnswerBudget::Shared()) {}

Error DriverEvent::Handler(const Context& ctx, const std::string& project, const entitys::DriverEvent& event) {
  const std::string when = ReportedTimeText(event.UnixTime);
  auto log = logger::WithContext(ctx);
  entitys::TableSchema table;
  // An empty table id fails without asking the platform, and both failures leave under the same
  // code.
  Error tableErr =
      event.Table.empty() ? errors::New("表id为空") : platform_->GetTableSchema(ctx, project, event.Table, table);
  if (tableErr) {
    log.Errorf("查询项目[%s] 表[%s]事件信息错误, %s", project, event.Table, tableErr.Text());
    return codes::Wrap(tableErr, codes::kEventTableRead);
  }
  // The flows' room is taken before the event is stored: without room nothing is stored, and the driver can send
  // the event again without leaving a duplicate row.
  TaskSlot slot;
  // Both are needed: with only one of them the event is still stored, and a warning is logged
  // instead of running flows.
  const bool flows = runner_ && trigger_;
  if (flows) {
    Result<TaskSlot> room = runner_->Reserve(ctx);
    if (room.err) {
      log.Errorf("项目[%s]驱动事件流程任务队列已满,事件未保存, %s", project, room.err.Text());
      // The runner's own error is only logged; the driver gets the fixed text that asks it to send
      // again.
      return ErrEventTasksFull;
    }
    slot = std::move(room.value());
  }
  entity::DriverEventSchema rec;
  rec.Event = event.EventID;
  rec.Table = std::move(table);
  // Just the record's id is saved; Get and Query look up the rest when the event is read.
  rec.TableData = entitys::Object(json::Value{{"id", event.ID}});
  rec.Data = event.Data;
  rec.Time = when;
  if (Error err = Create(ctx, project, rec)) {
    log.Errorf("保存项目[%s]、事件信息错误, %s", project, err.Text());
    return err;
  }
  if (!flows) {
    log.Warnf("驱动事件流程未配置");
    return nullptr;
  }
  // The flows outlive the call that reported the event.
  runner_->Go(std::move(slot), [trigger = trigger_, project, event] {
    // The reporting call's context may end as soon as Handler returns, which would cut the flows
    // short. For the same reason the task holds its own copies of `project` and `event`.
    const Context bg = Context::Background();
    // The event is stored and the caller answered by now, so a failure here can only be logged.
    if (Error err = trigger->TriggerExecDriverEvent(bg, project, event)) {
      logger::WithContext(bg).Errorf("触发驱动事件流程错误,%s", err.Text());
    }
  });
  return nullptr;
}

Error DriverEvent::Create(const Context& ctx, const std::string& project, entity::DriverEventSchema& rec) {
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  Error err = store_->Create(ctx, project, &row.value());
  // Passes the id in the stored row back to the caller. It is copied before the error is looked
  // at, so it counts only when the result is null.
  rec.ID = row.value().ID;
  return err;
}

// The stored row is not handed back, only the error; a record that cannot be converted never
// reaches the store. Replace works the same way.
Error DriverEvent::Update(const Context& ctx, const std::string& project, const std::string& id,
                          const entity::DriverEventSchema& rec) {
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  return store_->Update(ctx, project, id, row.value()).err;
}

Error DriverEvent::Replace(const Context& ctx, const std::string& project, const std::string& id,
                           const entity::DriverEventSchema& rec) {
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  return store_->Replace(ctx, project, id, row.value()).err;
}

Error DriverEvent::Delete(const Context& ctx, const std::string& project, const std::string& id) {
  return store_->Delete(ctx, project, id);
}

Result<entity::DriverEventSchema> DriverEvent::Get(const Context& ctx, const std::string& project,
                                                   const std::string& id) {
  auto row = store_->Get(ctx, project, id);
  if (row.err) return row.err;
  // A row without an id is how the store's answer shows that nothing was found.
  if (row.value().ID.empty()) return errors::ErrNotFound;
  entity::DriverEventSchema rec;
  if (Error err = rec.FromEntity(&row.value())) return err;
  // An event lacking either id is returned as stored, without a join. With both present, a failed
  // lookup fails the whole Get.
  if (!row.value().Table.empty() && !row.value().TableData.empty()) {
    entitys::TableSchema table;
    if (Error err = platform_->GetTableSchema(ctx, project, row.value().Table, table))
      return codes::Wrap(err, codes::kEventTableFetch);
    json::Value record;
    if (Error err = platform_->GetTableData(ctx, project, table.ID, row.value().TableData, record)) {
      return codes::Wrap(err, codes::kEventRecordFetch);
    }
    rec.Table = std::move(table);
    rec.TableData = entitys::Object(std::move(record));
  }
  return rec;
}

Result<model::Page<entity::DriverEventSchema>> DriverEvent::Query(const Context& ctx, const std::string& project,
                                                                  const sqlstore::QueryOption& query) {
  model::Page<entity::DriverEventSchema> page;
  // The page shares ownership of the charge, so the budget stays taken for as long as the page or
  // a copy of it lives.
  auto room = std::make_shared<AnswerBudget::Charge>(*budget_);
  page.Room = room;
  // Grouping lets the platform be asked once per table instead of once per row: rows (t1,a),
  // (t2,b), (t1,c) become t1 with [a,c] and t2 with [b], while tableIndex maps t1 to 0 and t2 to
  // 1.
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;  // in order of first appearance
  std::map<std::string, size_t> tableIndex;
  std::vector<std::pair<std::string, std::string>> joinKeys;  // each item's table and record ids
  // Each row is converted as it is read; only its answer and its ids stay, charged to the answers' budget.
  Error stopped;
  auto each = [&](entity::DriverEvent& row) -> Error {
    // Charged before the conversion, so a row that does not fit is never built.
    if (!room->Grow(ListedBytes(row))) {
      stopped = ErrAnswerBusy;
      return stopped;
    }
    entity::DriverEventSchema rec;
    if (Error err = rec.FromEntity(&row)) {
      stopped = err;
      return stopped;
    }
    if (!row.Table.empty() && !row.TableData.empty()) {
      auto [it, fresh] = tableIndex.try_emplace(row.Table, tables.size());
      if (fresh) tables.emplace_back(row.Table, std::vector<std::string>{});
      tables[it->second].second.push_back(row.TableData);
    }
    // Every row adds an entry here, even one without ids, so that joinKeys[i] always belongs to
    // page.Items[i]. The moves empty the row's ids and must stay after their last use above.
    joinKeys.emplace_back(std::move(row.Table), std::move(row.TableData));
    page.Items.push_back(std::move(rec));
    return nullptr;
  };
  auto count = store_->QueryEach(ctx, project, query, each);
  // The callback's own error comes first, so the caller sees it exactly as it was set.
  if (stopped) return stopped;
  if (count.err) return count.err;
  page.Count = count.value();
  if (tables.empty()) return page;

  logger::WithContext(ctx).Debugf("数据数组: %s", MapText(tables));
  for (const auto& [tableId, ids] : tables) {
    entitys::TableSchema table;
    // One table that cannot be read fails the whole page.
    if (Error err = platform_->GetTableSchema(ctx, project, tableId, table))
      return codes::Wrap(err, codes::kEventTableFetch);
    sqlstore::QueryOption q;
    json::Value list = json::Value::array();
    for (const auto& id : ids) list.push_back(id);
    q.Filter = json::Value{{"id", std::move(list)}};
    q.Project = json::Value{{"id", 1}, {"name", 1}};
    json::Value found;
    if (Error err = platform_->QueryTableDataByTableId(ctx, project, tableId, q, found)) {
      return codes::Wrap(err, codes::kEventRecordFetch);
    }
    std::map<std::string, json::Value> index;
    // Any other shape leaves the index empty, and this table's events stay as they were read from
    // the store.
    if (found.is_array()) {
      for (auto& r : found) {
        if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) continue;
        const std::string id = r["id"].get<std::string>();
        if (!id.empty()) index[id] = r;
      }
    }
    // A table's records are matched only with that table's events.
    for (size_t i = 0; i < page.Items.size(); ++i) {
      const auto& [rowTable, rowRecord] = joinKeys[i];
      if (rowTable != tableId) continue;
      auto r = index.find(rowRecord);
      // An event whose record was not returned keeps what the store gave it, and its table is not
      // filled in either.
      if (r == index.end()) continue;
      auto& rec = page.Items[i];
      rec.TableData = entitys::Object(r->second);
      if (!rec.Table) rec.Table = table;
    }
  }
  return page;
}

}  // namespace dms::bll
