// The handler of an event definition: API shape and stored row (table "event_handler"). Its name is read and
// written under "handlername" in both forms.
#pragma once

#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct EventHandlerSchema {
  std::string ID;
  std::string Name;
  Object Settings;
  std::string Type;
  Ptr<EventSchema> Event;

  static constexpr auto Fields() {
    using T = EventHandlerSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "handlername", &T::Name, kOmit),
                           json::Field("Settings", "settings", &T::Settings, kOmit),
                           json::Field("Type", "type", &T::Type, kOmit),
                           json::Field("Event", "event", &T::Event, kOmit));
  }
};

// The stored handler; keys are left out when empty.
struct EventHandler {
  std::string ID;
  std::string Name;
  std::optional<std::string> Settings;  // JSON text
  std::optional<std::string> Type;
  std::string EventID;
  Ptr<entitys::Event> Event;

  static constexpr auto Fields() {
    using T = entitys::EventHandler;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit,
                    "column:id;primaryKey;not null;unique;size:24;comment:事件handle唯一标识"),
        json::Field("Name", "handlername", &T::Name, kOmit,
                    "column:handlername;size:100;not null;unique;comment:事件handle名称"),
        json::Field("Settings", "settings", &T::Settings, kOmit, "column:settings;comment:事件handle配置"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;comment:事件handle类型"),
        json::Field("EventID", "eventID", &T::EventID, kOmit, "column:event;size:24;index;comment:事件ID"),
        json::Field("Event", "event", &T::Event, kOmit));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::EventHandlerSchema);
DMS_JSON_EXTERN(dms::entitys::EventHandler);

#include "service/entitys/event.h"
