// The `API` settings of the platform API client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "service/json/record.h"

namespace dms::apiclient::config {

using KeyType = std::string;

struct Service {
  std::map<std::string, std::string> Metadata;

  static constexpr auto Fields() { return std::make_tuple(json::Field("Metadata", "Metadata", &Service::Metadata)); }
};

struct Config {
  std::map<std::string, std::string> Metadata;  // instance filter; empty admits every instance
  std::map<std::string, Service> Services;      // per discovery name; a non-empty Metadata replaces the global one
  KeyType Type;                                 // "tenant" or "project"
  std::string ProjectId;
  std::string AK;        // secret: never logged
  std::string SK;        // secret: never logged
  uint64_t Timeout = 0;  // seconds per unary call; 0 becomes 120

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Metadata", "Metadata", &Config::Metadata), json::Field("Services", "Services", &Config::Services),
        json::Field("Type", "Type", &Config::Type), json::Field("ProjectId", "ProjectId", &Config::ProjectId),
        json::Field("AK", "AK", &Config::AK), json::Field("SK", "SK", &Config::SK),
        json::Field("Timeout", "Timeout", &Config::Timeout));
  }
};

inline constexpr uint64_t kDefaultTimeout = 120;

// The filter metadata of one service: its `Services` entry when that is non-empty, else the global one.
inline const std::map<std::string, std::string>& FilterMetadata(const Config& cfg, const std::string& service) {
  auto it = cfg.Services.find(service);
  if (it != cfg.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return cfg.Metadata;
}

inline std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) out += ' ';
    out += it->first + ":" + it->second;
  }
  return out + "]";
}

// The settings in log form, the secrets left out.
inline std::string LogText(const Config& cfg) {
  std::string services = "map[";
  for (auto it = cfg.Services.begin(); it != cfg.Services.end(); ++it) {
    if (it != cfg.Services.begin()) services += ' ';
    services += it->first + ":{Metadata:" + MapText(it->second.Metadata) + "}";
  }
  services += "]";
  return "{Metadata:" + MapText(cfg.Metadata) + " Services:" + services + " Type:" + cfg.Type +
         " ProjectId:" + cfg.ProjectId + " Timeout:" + std::to_string(cfg.Timeout) + "}";
}

}  // namespace dms::apiclient::config
