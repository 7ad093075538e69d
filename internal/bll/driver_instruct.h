// Command records: create, update, replace and delete in their API form, one record with its table, record and
// user from the platform, and lists with users, tables, records and command logs joined in a fixed number of calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/bll/answer_budget.h"
#include "internal/bll/ports.h"
#include "internal/model/entity/entity.h"

namespace dms::bll {

class DriverInstruct {
 public:
  // Borrows its ports, which outlive it; the lists' answers take their room from `budget` (null: the process's).
  DriverInstruct(InstructStore& store, InstructLogStore& logs, Platform& platform, AnswerBudget* budget = nullptr);

  // The new id is left in `rec`.
  [[nodiscard]] Error Create(const Context& ctx, const std::string& project, entity::DriverInstructSchema& rec);
  // The record and its relation to the serial number `rel` names, in one transaction: both or neither. The new
  // ids are left in `rec` and `rel`; `relationFailed` as the store's.
  [[nodiscard]] Error CreateWithRelation(const Context& ctx, const std::string& project,
                                         entity::DriverInstructSchema& rec, entity::DriverInstructRelation& rel,
                                         bool* relationFailed);
  [[nodiscard]] Error Update(const Context& ctx, const std::string& project, const std::string& id,
                             const entity::DriverInstructSchema& rec);
  [[nodiscard]] Error Replace(const Context& ctx, const std::string& project, const std::string& id,
                              const entity::DriverInstructSchema& rec);
  // A missing row answers ErrNotFound.
  [[nodiscard]] Result<entity::DriverInstructSchema> Get(const Context& ctx, const std::string& project,
                                                         const std::string& id);
  // The caller's "time" filter texts are replaced by time values.
  [[nodiscard]] Result<model::Page<entity::DriverInstructSchema>> Query(const Context& ctx, const std::string& project,
                                                                        sqlstore::QueryOption& query);
  // A page as the JSON text of its list of records, the answer of Query written out. Each row is converted and
  // encoded as the store reads it, so that a long page is held once, as text, not as records and then as their
  // JSON. The joins are Query's, with the same calls. A record that cannot be encoded leaves `Encoding` set. The
  // rows held and the answer take their room from the budget as they grow: past it the list ends with
  // ErrAnswerBusy. `Room` holds the answer's room until it goes (keep it until the answer is written).
  struct EncodedPage {
    int64_t Count = 0;
    std::string Body;
    Error Encoding;
    std::shared_ptr<AnswerBudget::Charge> Room;
  };
  [[nodiscard]] Result<EncodedPage> QueryEncoded(const Context& ctx, const std::string& project,
                                                 sqlstore::QueryOption& query);
  [[nodiscard]] Error Delete(const Context& ctx, const std::string& project, const std::string& id);

  InstructStore& DriverInstructModel() const { return *store_; }
  InstructLogStore& DriverInstructLogModel() const { return *logs_; }

 private:
  InstructStore* store_;
  InstructLogStore* logs_;
  Platform* platform_;
  AnswerBudget* budget_;
};

}  // namespace dms::bll
