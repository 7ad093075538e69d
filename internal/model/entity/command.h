// The records that travel with commands: a command, a data-point write, a batch, and a command log and a record
// update from a driver (a connected driver's identity is the registry's). Every key is written on output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entity {

// The refusal of a `params` that is neither an object nor null, in the words of a decoding error.
inline Error CheckParams(const json::Value& params, const char* where) {
  if (params.is_object() || params.is_null()) return nullptr;
  const char* kind = params.is_array()     ? "array"
                     : params.is_string()  ? "string"
                     : params.is_boolean() ? "bool"
                                           : "number";
  return errors::Plain(errors::Sprintf("json: cannot unmarshal %s into field %s of type object", kind, where));
}

struct ElectronicSignature {
  std::string Username;
  std::vector<std::string> Authorizer;
  std::string CauseDescription;

  static constexpr auto Fields() {
    using T = ElectronicSignature;
    return std::make_tuple(json::Field("Username", "username", &T::Username),
                           json::Field("Authorizer", "authorizer", &T::Authorizer),
                           json::Field("CauseDescription", "causeDescription", &T::CauseDescription));
  }
};

struct Command {
  std::string Table;
  std::string TableData;
  std::string Name;
  int64_t Retry = 0;
  json::Value Params;  // an object, or null when absent
  std::string ParamsScript;
  std::vector<ElectronicSignature> Signatures;
  std::vector<std::string> Authorizers;

  // `params` is an object or null.
  Error Validate() const { return CheckParams(Params, "params"); }

  static constexpr auto Fields() {
    using T = Command;
    return std::make_tuple(json::Field("Table", "table", &T::Table),
                           json::Field("TableData", "tableData", &T::TableData), json::Field("Name", "name", &T::Name),
                           json::Field("Retry", "retry", &T::Retry), json::Field("Params", "params", &T::Params),
                           json::Field("ParamsScript", "paramsScript", &T::ParamsScript),
                           json::Field("Signatures", "signatures", &T::Signatures),
                           json::Field("Authorizers", "authorizers", &T::Authorizers));
  }
};

struct WriteTag {
  std::string Table;
  std::string TableData;
  std::string ID;
  json::Value Params;  // any value

  static constexpr auto Fields() {
    using T = WriteTag;
    return std::make_tuple(json::Field("Table", "table", &T::Table),
                           json::Field("TableData", "tableData", &T::TableData), json::Field("ID", "id", &T::ID),
                           json::Field("Params", "params", &T::Params));
  }
};

struct BatchRunConfig {
  std::string TableId;
  std::vector<std::string> TableDataIds;
  std::string Query;  // a query option as JSON text
  std::string Type;   // "all", "sync" or "async"
  entity::Command Command;
  std::vector<ElectronicSignature> Signatures;
  std::vector<std::string> Authorizers;

  Error Validate() const { return CheckParams(Command.Params, "command.params"); }

  static constexpr auto Fields() {
    using T = BatchRunConfig;
    return std::make_tuple(
        json::Field("TableId", "tableId", &T::TableId), json::Field("TableDataIds", "tableDataIds", &T::TableDataIds),
        json::Field("Query", "query", &T::Query), json::Field("Type", "type", &T::Type),
        json::Field("Command", "command", &T::Command), json::Field("Signatures", "signatures", &T::Signatures),
        json::Field("Authorizers", "authorizers", &T::Authorizers));
  }
};

// A command log as a driver reports it.
struct Log {
  std::string SerialNo;
  std::string Status;
  std::optional<int64_t> UnixTime;  // Unix milliseconds
  std::string Desc;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("SerialNo", "serialNo", &Log::SerialNo),
                           json::Field("Status", "status", &Log::Status),
                           json::Field("UnixTime", "time", &Log::UnixTime), json::Field("Desc", "desc", &Log::Desc));
  }
};

// A record update sent by a driver.
struct DriverTableData {
  std::string TableID;
  std::string ID;
  json::Value Data;

  static constexpr auto Fields() {
    using T = DriverTableData;
    return std::make_tuple(json::Field("TableID", "table", &T::TableID), json::Field("ID", "id", &T::ID),
                           json::Field("Data", "data", &T::Data));
  }
};

}  // namespace dms::entity
