// The event definition: API shape and stored row (table "event").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct EventSchema {
  std::string ID;
  std::string Name;
  // An object here but a JSON text in Event.
  Object Settings;
  std::string Type;
  std::vector<EventHandlerSchema> Handlers;
  List<std::string> HandlersIds;

  static constexpr auto Fields() {
    using T = EventSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
                           json::Field("Settings", "settings", &T::Settings, kOmit),
                           json::Field("Type", "type", &T::Type, kOmit),
                           json::Field("Handlers", "handlers", &T::Handlers, kOmit),
                           json::Field("HandlersIds", "handlersIds", &T::HandlersIds, kOmit));
  }
};

// The stored event definition; keys are left out when empty.
struct Event {
  std::string ID;
  std::string Name;
  std::optional<std::string> Settings;  // JSON text
  std::optional<std::string> Type;
  // Neither this list nor HandlersIds has a column text. The link is stored on the handler's side,
  // where EventHandler::EventID maps to the column "event".
  std::vector<EventHandler> Handlers;
  List<std::string> HandlersIds;

  static constexpr auto Fields() {
    using T = entitys::Event;
    // Handlers and HandlersIds must stay without a column text as long as the handler row holds
    // the link. The name is marked not null and unique.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;size:24;comment:事件唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;size:100;not null;unique;comment:事件名称"),
        json::Field("Settings", "settings", &T::Settings, kOmit, "column:settings;comment:事件配置"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;comment:事件类型"),
        json::Field("Handlers", "handlers", &T::Handlers, kOmit),
        json::Field("HandlersIds", "handlersIds", &T::HandlersIds, kOmit));
  }
};

}  // namespace dms::entitys

// Both types need their counterpart in event.cpp.
DMS_JSON_EXTERN(dms::entitys::EventSchema);
DMS_JSON_EXTERN(dms::entitys::Event);

#include "service/entitys/event_handler.h"
