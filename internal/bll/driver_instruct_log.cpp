/*
 * Turns driver reports into command log rows and passes reads and writes of those rows to the
 * store. A report enters through Handler, which builds a record and saves it through the same
 * Create that other callers use. Records are converted to store rows on the way in and back on the
 * way out. Listing works row by row, charging each row to a memory budget shared with other
 * answers before converting it.
 */
#include "internal/bll/driver_instruct_log.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "service/logger/logger.h"

namespace dms::bll {

std::string ReportedTimeText(const std::optional<int64_t>& unixMillis, const timex::Location& loc) {
  if (unixMillis && *unixMillis > 0) {
    // In seconds: milliseconds past the year 2262 do not fit a time point.
    const int64_t secs = *unixMillis / 1000;
    // The sign test above is on milliseconds, so 1 to 999 give second 0 and still count as a
    // reported time. 1700000000123 becomes 1700000000, while 1700000000000000 becomes
    // 1700000000000, far past year 9999, and falls through to the current time.
    if (timex::InTextRange(secs, loc)) return timex::FormatRFC3339At(secs, loc);
    logger::Warnf("驱动上报的时间 %d 超出9999年,按未给出时间处理", *unixMillis);
  }
  return timex::FormatRFC3339(timex::Now(), loc);
}

namespace {
// About what a listed row holds once converted: its texts and the record's own size.
uint64_t ListedBytes(const entity::DriverInstructLog& row) {
  // An estimate taken from the unconverted row, so that room can be refused before the copy is
  // made.
  return sizeof(entity::DriverInstructLogSchema) + row.ID.size() + row.Type.size() + row.SerialNo.size() +
         row.Status.size() + row.Desc.size() + 32;
}
}  // namespace

DriverInstructLog::DriverInstructLog(InstructLogStore& store, Switch closed, AnswerBudget* budget)
    : store_(&store), closed_(std::move(closed)), budget_(budget != nullptr ? budget : &AnswerBudget::Shared()) {}

Error DriverInstructLog::Handler(const Context& ctx, const std::string& project, const entity::Log& log) {
  // While switched off, the report is dropped and the caller sees success.
  if (closed_()) return nullptr;
  entity::DriverInstructLogSchema rec;
  rec.Type = "驱动";
  rec.SerialNo = log.SerialNo;
  rec.Status = log.Status;
  rec.Desc = log.Desc;
  rec.Time = ReportedTimeText(log.UnixTime);
  if (Error err = Create(ctx, project, rec)) {
    logger::WithContext(ctx).Errorf("保存项目[%s]、指令日志错误, %s", project, err.Text());
    return err;
  }
  return nullptr;
}

Error DriverInstructLog::Create(const Context& ctx, const std::string& project, entity::DriverInstructLogSchema& rec) {
  entity::DriverInstructLog row = rec.ToEntity();
  Error err = store_->Create(ctx, project, &row);
  // Copied back even when the store fails, so the id means something only if the returned error is
  // empty.
  rec.ID = row.ID;
  return err;
}

Error DriverInstructLog::Update(const Context& ctx, const std::string& project, const std::string& id,
                                const entity::DriverInstructLogSchema& rec) {
  entity::DriverInstructLog row = rec.ToEntity();
  return store_->Update(ctx, project, id, row).err;
}

Error DriverInstructLog::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                 const entity::DriverInstructLogSchema& rec) {
  entity::DriverInstructLog row = rec.ToEntity();
  return store_->Replace(ctx, project, id, row).err;
}

Result<entity::DriverInstructLogSchema> DriverInstructLog::Get(const Context& ctx, const std::string& project,
                                                               const std::string& id) {
  auto row = store_->Get(ctx, project, id);
  if (row.err) return row.err;
  // The store may answer a missing row without an error; an empty ID is what tells it apart.
  if (row.value().ID.empty()) return errors::ErrNotFound;
  entity::DriverInstructLogSchema rec;
  rec.FromEntity(&row.value());
  return rec;
}

Result<model::Page<entity::DriverInstructLogSchema>> DriverInstructLog::Query(const Context& ctx,
                                                                              const std::string& project,
                                                                              const sqlstore::QueryOption& query) {
  model::Page<entity::DriverInstructLogSchema> page;
  auto room = std::make_shared<AnswerBudget::Charge>(*budget_);
  // The page shares ownership of the charge, so the room outlasts this call; on an early return it
  // is given back with the page.
  page.Room = room;
  bool busy = false;
  auto each = [&](entity::DriverInstructLog& row) -> Error {
    if (!room->Grow(ListedBytes(row))) {
      busy = true;
      return ErrAnswerBusy;
    }
    entity::DriverInstructLogSchema rec;
    rec.FromEntity(&row);
    page.Items.push_back(std::move(rec));
    return nullptr;
  };
  auto count = store_->QueryEach(ctx, project, query, each);
  // Checked before the store's own error, so callers get exactly ErrAnswerBusy however the store
  // passes on the callback's refusal. Rows gathered so far are discarded.
  if (busy) return ErrAnswerBusy;
  if (count.err) return count.err;
  page.Count = count.value();
  return page;
}

Error DriverInstructLog::Delete(const Context& ctx, const std::string& project, const std::string& id) {
  return store_->Delete(ctx, project, id);
}

Error DriverInstructLog::CreateRelation(const Context& ctx, const std::string& project,
                                        entity::DriverInstructRelation& relation) {
  return store_->CreateInstructLogRelation(ctx, project, &relation);
}

}  // namespace dms::bll
