// The site that presents dashboards on a terminal: API shape and stored row (table "site").
#pragma once

#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct SiteSchema {
  // Kept as plain text, so a missing id and an empty one look the same in memory, and both drop
  // the "id" key on output.
  std::string ID;
  std::string Name;
  std::string Terminal;
  std::string TerminalType;
  // Takes a JSON object or null. Text such as "1920x1080" makes Codec<Object>::Decode return a
  // type error, and null resets the field to absent.
  Object TerminalSize;
  // Owned on the heap and copied deeply, so copying a site also copies its dashboard. When a
  // record is already present, decoding fills it in place instead of starting from a fresh one.
  Ptr<DashboardSchema> Dashboard;
  Ptr<ThemeSchema> Theme;
  std::string CreateTime;
  // Absent and [] differ in memory, yet IsEmpty is true for both, so neither is written under
  // kOmit.
  List<json::Value> Routes;
  Object HomeRoute;
  // Has three states in memory, so an unset flag can be told from an explicit false.
  std::optional<bool> IsDefault;
  Object Settings;

  static constexpr auto Fields() {
    using T = SiteSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("Terminal", "terminal", &T::Terminal, kOmit),
        json::Field("TerminalType", "terminalType", &T::TerminalType, kOmit),
        json::Field("TerminalSize", "terminalSize", &T::TerminalSize, kOmit),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit), json::Field("Theme", "theme", &T::Theme, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("Routes", "routes", &T::Routes, kOmit), json::Field("HomeRoute", "homeRoute", &T::HomeRoute, kOmit),
        json::Field("IsDefault", "isDefault", &T::IsDefault, kOmit),
        json::Field("Settings", "settings", &T::Settings, kOmit));
  }
};

// The stored site. Its dashboard reference is written under "dashboardId" (the other references end in "ID").
// Keys are left out when empty.
struct Site {
  std::string ID;
  std::string Name;
  std::optional<std::string> Terminal;
  std::optional<std::string> TerminalType;
  // Carries as text what SiteSchema holds as an Object; the optional keeps "no document" (unset)
  // apart from an empty one ("{}").
  std::optional<std::string> TerminalSize;  // JSON text
  // The id lives in the column "dashboard", while the JSON key "dashboard" belongs to the nested
  // record below. Code that maps by column name must not mix up the two.
  std::string DashboardID;
  // The type needs its entitys:: prefix because the member takes the same name inside this struct.
  Ptr<entitys::Dashboard> Dashboard;
  std::string ThemeID;
  Ptr<entitys::Theme> Theme;
  // A time point here but text in SiteSchema, so moving between the two shapes means formatting or
  // parsing.
  std::optional<json::TimePoint> CreateTime;
  std::optional<std::string> Routes;     // JSON text
  std::optional<std::string> HomeRoute;  // JSON text
  std::optional<bool> IsDefault;
  std::optional<std::string> Settings;  // JSON text

  static constexpr auto Fields() {
    using T = entitys::Site;
    // The last argument, where given, describes the database column. Dashboard and Theme have
    // none: they are nested records, and the row keeps just their ids, in columns of size 24.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:站点唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;unique;comment:站点名称"),
        json::Field("Terminal", "terminal", &T::Terminal, kOmit, "column:terminal;comment:适配终端"),
        json::Field("TerminalType", "terminalType", &T::TerminalType, kOmit, "column:terminalType;comment:终端型号"),
        json::Field("TerminalSize", "terminalSize", &T::TerminalSize, kOmit, "column:terminalSize;comment:终端尺寸"),
        json::Field("DashboardID", "dashboardId", &T::DashboardID, kOmit,
                    "column:dashboard;size:24;index;comment:画面ID"),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit),
        json::Field("ThemeID", "themeID", &T::ThemeID, kOmit, "column:theme;size:24;index;comment:主题ID"),
        json::Field("Theme", "theme", &T::Theme, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("Routes", "routes", &T::Routes, kOmit, "column:routes;comment:路由配置"),
        json::Field("HomeRoute", "homeRoute", &T::HomeRoute, kOmit, "column:homeRoute;comment:主路径"),
        json::Field("IsDefault", "isDefault", &T::IsDefault, kOmit, "column:isDefault;comment:是否默认"),
        json::Field("Settings", "settings", &T::Settings, kOmit, "column:settings;comment:参数配置"));
  }
};

}  // namespace dms::entitys

// Up to here Dashboard and Theme may be mere forward declarations, since Ptr holds a pointer. The
// includes at the foot complete them before a user of this header creates, copies or destroys a
// record.
DMS_JSON_EXTERN(dms::entitys::SiteSchema);
DMS_JSON_EXTERN(dms::entitys::Site);

#include "service/entitys/dashboard.h"
#include "service/entitys/theme.h"
