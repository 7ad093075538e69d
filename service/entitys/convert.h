// Conversions between the API shape of each platform record kind and its stored entity, the table names of the
// stored kinds, and toString for record ids.
//
// - ToEntity(shape) builds a new stored entity; on an error no entity is returned. The shape is not changed, except
//   that a system variable of type "boolean" given as the integer 1 or 0 gets the boolean value.
// - FromEntity(shape, entity) fills the shape from the entity; a null entity is refused. On an error the fields
//   filled before the failure stay in the shape.
// - The first failing field ends a conversion; fields are handled in a fixed order per kind, so that order decides
//   which error is reported. Nothing is logged.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/entitys/entitys.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::entitys {

// Users, departments, roles, operator accounts and projects.
[[nodiscard]] Result<User> ToEntity(const UserSchema& s);
[[nodiscard]] Error FromEntity(UserSchema& s, const User* e);
[[nodiscard]] Result<Dept> ToEntity(const DeptSchema& s);
[[nodiscard]] Error FromEntity(DeptSchema& s, const Dept* e);
[[nodiscard]] Result<Role> ToEntity(const RoleSchema& s);
[[nodiscard]] Error FromEntity(RoleSchema& s, const Role* e);
[[nodiscard]] Result<SpmUser> ToEntity(const SpmUserSchema& s);
[[nodiscard]] Error FromEntity(SpmUserSchema& s, const SpmUser* e);
[[nodiscard]] Result<Project> ToEntity(const ProjectSchema& s);
[[nodiscard]] Error FromEntity(ProjectSchema& s, const Project* e);

// Tables, catalogs, dashboards, sites, events, event handlers, themes and system variables.
[[nodiscard]] Result<Table> ToEntity(const TableSchema& s);
[[nodiscard]] Error FromEntity(TableSchema& s, const Table* e);
// Cannot fail.
Catalog ToEntity(const CatalogSchema& s);
[[nodiscard]] Error FromEntity(CatalogSchema& s, const Catalog* e);
// Cannot fail.
Dashboard ToEntity(const DashboardSchema& s);
[[nodiscard]] Error FromEntity(DashboardSchema& s, const Dashboard* e);
[[nodiscard]] Result<Site> ToEntity(const SiteSchema& s);
[[nodiscard]] Error FromEntity(SiteSchema& s, const Site* e);
[[nodiscard]] Result<Event> ToEntity(const EventSchema& s);
[[nodiscard]] Error FromEntity(EventSchema& s, const Event* e);
[[nodiscard]] Result<EventHandler> ToEntity(const EventHandlerSchema& s);
[[nodiscard]] Error FromEntity(EventHandlerSchema& s, const EventHandler* e);
[[nodiscard]] Result<Theme> ToEntity(const ThemeSchema& s);
[[nodiscard]] Error FromEntity(ThemeSchema& s, const Theme* e);
// Validates the value against the type and stores it as text; an integer 1 or 0 of a "boolean" variable becomes
// the boolean in the shape too.
[[nodiscard]] Result<SystemVariable> ToEntity(SystemVariableSchema& s);
[[nodiscard]] Error FromEntity(SystemVariableSchema& s, const SystemVariable* e);

// Flows, audit log entries, alarms and reports.
[[nodiscard]] Result<Flow> ToEntity(const FlowSchema& s);
[[nodiscard]] Error FromEntity(FlowSchema& s, const Flow* e);
[[nodiscard]] Result<Log> ToEntity(const LogSchema& s);
[[nodiscard]] Error FromEntity(LogSchema& s, const Log* e);
[[nodiscard]] Result<Warning> ToEntity(const WarningSchema& s);
[[nodiscard]] Error FromEntity(WarningSchema& s, const Warning* e);
[[nodiscard]] Result<Report> ToEntity(const ReportSchema& s);
[[nodiscard]] Error FromEntity(ReportSchema& s, const Report* e);

// Table names of the stored kinds. SpmUser and User share "user": they live in different databases.
template <class T>
inline constexpr std::string_view kTableName = {};
template <>
inline constexpr std::string_view kTableName<Catalog> = "catalog";
template <>
inline constexpr std::string_view kTableName<Dashboard> = "dashboard";
template <>
inline constexpr std::string_view kTableName<Dept> = "dept";
template <>
inline constexpr std::string_view kTableName<Event> = "event";
template <>
inline constexpr std::string_view kTableName<EventHandler> = "event_handler";
template <>
inline constexpr std::string_view kTableName<Flow> = "flow";
template <>
inline constexpr std::string_view kTableName<Log> = "log";
template <>
inline constexpr std::string_view kTableName<Project> = "project";
template <>
inline constexpr std::string_view kTableName<Report> = "report";
template <>
inline constexpr std::string_view kTableName<Role> = "role";
template <>
inline constexpr std::string_view kTableName<Site> = "site";
template <>
inline constexpr std::string_view kTableName<SpmUser> = "user";
template <>
inline constexpr std::string_view kTableName<SystemVariable> = "system_variable";
template <>
inline constexpr std::string_view kTableName<Table> = "table";
template <>
inline constexpr std::string_view kTableName<Theme> = "theme";
template <>
inline constexpr std::string_view kTableName<User> = "user";
template <>
inline constexpr std::string_view kTableName<Warning> = "warning";

template <class T>
requires(!kTableName<T>.empty()) constexpr std::string_view TableName(const T&) { return kTableName<T>; }

namespace detail {
std::string DoubleText(double v);
std::string JsonScalarText(const json::Value& v);
std::string AnyText(const std::any& v);
}  // namespace detail

// A scalar as text: integers as decimal digits, floating-point numbers widened to double in plain decimal notation
// with the fewest digits that read back the same, booleans as true/false, texts unchanged. Null, lists, objects and
// any type of the program's own give the empty text.
template <class T>
std::string toString(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, signed char> || std::is_same_v<U, short> || std::is_same_v<U, int> ||
                       std::is_same_v<U, long> || std::is_same_v<U, long long> || std::is_same_v<U, unsigned char> ||
                       std::is_same_v<U, unsigned short> || std::is_same_v<U, unsigned> ||
                       std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return detail::DoubleText(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return std::string(v);
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v == nullptr ? std::string() : std::string(v);
  } else if constexpr (std::is_same_v<U, json::Value>) {
    return detail::JsonScalarText(v);
  } else if constexpr (std::is_same_v<U, std::any>) {
    return detail::AnyText(v);
  } else {
    return {};
  }
}

}  // namespace dms::entitys
