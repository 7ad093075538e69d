// Driver events: the events that drivers report (stored, then their flows started in the background), and the
// REST operations over the stored events with their tables and records joined from the platform.
#pragma once

#include <memory>
#include <string>

#include "internal/bll/answer_budget.h"
#include "internal/bll/ports.h"
#include "internal/model/entity/entity.h"
#include "service/entitys/driver_event.h"

namespace dms::bll {

// The event's flows found no room in the task queue within the call: nothing was stored. Recognised by identity.
extern const Error ErrEventTasksFull;

class DriverEvent {
 public:
  // Borrows its ports, which outlive it. Without a trigger and a runner (the REST routes alone) reported events
  // start no flows; the runner's queued flows use the trigger, which outlives them. Lists take their room from
  // `budget` (none: the shared one); a page holds it until it goes.
  DriverEvent(EventStore& store, Platform& platform, EventTrigger* trigger, TaskRunner* runner,
              AnswerBudget* budget = nullptr);

  // Checks the table, takes room for its flows, stores the event and starts its flows without waiting for them.
  [[nodiscard]] Error Handler(const Context& ctx, const std::string& project, const entitys::DriverEvent& event);
  // The new id is left in `rec`.
  [[nodiscard]] Error Create(const Context& ctx, const std::string& project, entity::DriverEventSchema& rec);
  [[nodiscard]] Error Update(const Context& ctx, const std::string& project, const std::string& id,
                             const entity::DriverEventSchema& rec);
  [[nodiscard]] Error Replace(const Context& ctx, const std::string& project, const std::string& id,
                              const entity::DriverEventSchema& rec);
  // A missing row answers ErrNotFound.
  [[nodiscard]] Result<entity::DriverEventSchema> Get(const Context& ctx, const std::string& project,
                                                      const std::string& id);
  [[nodiscard]] Result<model::Page<entity::DriverEventSchema>> Query(const Context& ctx, const std::string& project,
                                                                     const sqlstore::QueryOption& query);
  [[nodiscard]] Error Delete(const Context& ctx, const std::string& project, const std::string& id);

  EventStore& DriverEventModel() const { return *store_; }

 private:
  EventStore* store_;
  Platform* platform_;
  EventTrigger* trigger_;
  TaskRunner* runner_;
  AnswerBudget* budget_;
};

}  // namespace dms::bll
