// An event reported by a driver process in the `data` field of its Event call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Every key is always written; an absent time or payload is written as null.
struct DriverEvent {
  std::string Table;                // id of the table whose record raised the event
  std::string ID;                   // id of the record (device)
  std::string EventID;              // id of the event definition
  std::optional<int64_t> UnixTime;  // Unix milliseconds
  json::Value Data;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Table", "table", &DriverEvent::Table), json::Field("ID", "id", &DriverEvent::ID),
        json::Field("EventID", "eventId", &DriverEvent::EventID),
        json::Field("UnixTime", "time", &DriverEvent::UnixTime), json::Field("Data", "data", &DriverEvent::Data));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::DriverEvent);
