// The visual theme of a site: API shape and stored row (table "theme").
#pragma once

#include <optional>
#include <string>

#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct ThemeSchema {
  std::string ID;
  std::string Name;
  Object Config;
  std::string ThemeType;

  static constexpr auto Fields() {
    using T = ThemeSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
                           json::Field("Config", "config", &T::Config, kOmit),
                           json::Field("ThemeType", "themeType", &T::ThemeType, kOmit));
  }
};

// The stored theme; Config is JSON text, empty when unset. Keys are left out when empty.
struct Theme {
  std::string ID;
  std::string Name;
  std::string Config;
  std::optional<std::string> ThemeType;

  static constexpr auto Fields() {
    using T = Theme;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:主题唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;unique;comment:主题名称"),
        json::Field("Config", "config", &T::Config, kOmit, "column:config;comment:配置"),
        json::Field("ThemeType", "themeType", &T::ThemeType, kOmit, "column:themeType;comment:主题类型"));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::ThemeSchema);
DMS_JSON_EXTERN(dms::entitys::Theme);
