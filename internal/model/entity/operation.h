// The records exchanged with the operation backend: driver packages, installs and their progress, containers.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entity {

// None of the fields has the omit flag, so an empty text such as a missing LocalVersion is still
// sent as a key with an empty value.
struct DriverInfo {
  std::string Name;
  std::string DriverId;
  std::string DriverType;
  std::string Description;
  std::string Version;
  std::string LocalVersion;
  std::string Url;

  static constexpr auto Fields() {
    using T = DriverInfo;
    return std::make_tuple(
        json::Field("Name", "name", &T::Name), json::Field("DriverId", "driverId", &T::DriverId),
        json::Field("DriverType", "driverType", &T::DriverType),
        json::Field("Description", "description", &T::Description), json::Field("Version", "version", &T::Version),
        json::Field("LocalVersion", "localVersion", &T::LocalVersion), json::Field("Url", "url", &T::Url));
  }
};

struct DriverInstallParam {
  std::string Id;
  std::string ProjectId;
  // The member is in capitals but its key is url, so renaming the member does not change the JSON
  // as long as the key text stays.
  std::string URL;
  std::string InstanceId;

  static constexpr auto Fields() {
    using T = DriverInstallParam;
    return std::make_tuple(json::Field("Id", "id", &T::Id), json::Field("ProjectId", "projectId", &T::ProjectId),
                           json::Field("URL", "url", &T::URL), json::Field("InstanceId", "instanceId", &T::InstanceId));
  }
};

// Progress starts at 0, so a stage that was just created has a defined value to send.
struct DownloadStage {
  double Progress = 0;
  std::string URL;
  // Left out of the JSON while empty, so the presence of the err key marks a stage that has an
  // error text.
  std::string Err;

  static constexpr auto Fields() {
    using T = DownloadStage;
    return std::make_tuple(json::Field("Progress", "progress", &T::Progress), json::Field("URL", "url", &T::URL),
                           json::Field("Err", "err", &T::Err, json::kOmitEmpty));
  }
};

struct InstallStage {
  double Progress = 0;
  std::string Name;
  std::string Err;

  static constexpr auto Fields() {
    using T = InstallStage;
    return std::make_tuple(json::Field("Progress", "progress", &T::Progress), json::Field("Name", "name", &T::Name),
                           json::Field("Err", "err", &T::Err, json::kOmitEmpty));
  }
};

// Built like InstallStage, with OutInfo added. OutInfo is sent even when empty, while Err is not.
struct RunStage {
  double Progress = 0;
  std::string Name;
  std::string OutInfo;
  std::string Err;

  static constexpr auto Fields() {
    using T = RunStage;
    return std::make_tuple(json::Field("Progress", "progress", &T::Progress), json::Field("Name", "name", &T::Name),
                           json::Field("OutInfo", "outInfo", &T::OutInfo),
                           json::Field("Err", "err", &T::Err, json::kOmitEmpty));
  }
};

// Joins the three stages of one install under its ID. The stages are separate pointers, so a
// report may carry some of them and leave out the keys of the rest.
struct InstallInfo {
  std::string ID;
  // Belongs to the install as a whole. The stages have an Err of their own, so a reader looking
  // for a failure has to check both levels.
  std::string Err;
  entitys::Ptr<DownloadStage> Download;
  entitys::Ptr<InstallStage> Install;
  entitys::Ptr<RunStage> Run;

  static constexpr auto Fields() {
    using T = InstallInfo;
    return std::make_tuple(json::Field("ID", "id", &T::ID), json::Field("Err", "err", &T::Err, json::kOmitEmpty),
                           json::Field("Download", "download", &T::Download, json::kOmitEmpty),
                           json::Field("Install", "install", &T::Install, json::kOmitEmpty),
                           json::Field("Run", "run", &T::Run, json::kOmitEmpty));
  }
};

struct ServiceJson {
  std::string Name;
  std::string State;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Name", "name", &ServiceJson::Name),
                           json::Field("State", "state", &ServiceJson::State));
  }
};

// Services has no omit flag, so its key stays in the JSON for an empty list too.
struct ServiceInfo {
  std::string RunEnv;
  std::vector<ServiceJson> Services;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("RunEnv", "runEnv", &ServiceInfo::RunEnv),
                           json::Field("Services", "services", &ServiceInfo::Services));
  }
};

// Code starts at 0, so an item with just a message set still has a defined number.
struct ErrorItem {
  int64_t Code = 0;
  std::string Message;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Code", "code", &ErrorItem::Code),
                           json::Field("Message", "message", &ErrorItem::Message));
  }
};

// Wraps the error one level down, as in {"error":{"code":5,"message":"text"}}.
struct ErrorResult {
  // Inside this struct the name Error means this member and not the error type used elsewhere. The
  // pointer is null when there is no error, and the key has no omit flag.
  entitys::Ptr<ErrorItem> Error;

  static constexpr auto Fields() { return std::make_tuple(json::Field("Error", "error", &ErrorResult::Error)); }
};

}  // namespace dms::entity
