// Command logs: the logs that drivers report, and create, read, list, update, replace and delete of their rows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/bll/answer_budget.h"
#include "internal/bll/ports.h"
#include "internal/model/entity/entity.h"
#include "service/util/timex/timex.h"

namespace dms::bll {

// The RFC 3339 text in `loc` of a driver's Unix milliseconds cut to the whole second; none, 0 or less: now. A time
// whose year would pass 9999 (a driver that sends microseconds, say) counts as none, with a warning.
std::string ReportedTimeText(const std::optional<int64_t>& unixMillis,
                             const timex::Location& loc = timex::Location::Local());

class DriverInstructLog {
 public:
  // Whether command records and logs are switched off; read at every Handler call.
  using Switch = std::function<bool()>;
  // Borrows the store, which outlives it. Lists take their room from `budget` (none: the shared one); a page
  // holds it until it goes.
  DriverInstructLog(InstructLogStore& store, Switch closed, AnswerBudget* budget = nullptr);

  [[nodiscard]] Error Handler(const Context& ctx, const std::string& project, const entity::Log& log);
  // The new id is left in `rec`.
  [[nodiscard]] Error Create(const Context& ctx, const std::string& project, entity::DriverInstructLogSchema& rec);
  [[nodiscard]] Error Update(const Context& ctx, const std::string& project, const std::string& id,
                             const entity::DriverInstructLogSchema& rec);
  [[nodiscard]] Error Replace(const Context& ctx, const std::string& project, const std::string& id,
                              const entity::DriverInstructLogSchema& rec);
  // A missing row answers ErrNotFound.
  [[nodiscard]] Result<entity::DriverInstructLogSchema> Get(const Context& ctx, const std::string& project,
                                                            const std::string& id);
  [[nodiscard]] Result<model::Page<entity::DriverInstructLogSchema>> Query(const Context& ctx,
                                                                           const std::string& project,
                                                                           const sqlstore::QueryOption& query);
  [[nodiscard]] Error Delete(const Context& ctx, const std::string& project, const std::string& id);

  // The relation row that ties a try's serial number to its command record.
  [[nodiscard]] Error CreateRelation(const Context& ctx, const std::string& project,
                                     entity::DriverInstructRelation& relation);

  InstructLogStore& DriverInstructLogModel() const { return *store_; }

 private:
  InstructLogStore* store_;
  Switch closed_;
  AnswerBudget* budget_;
};

}  // namespace dms::bll
