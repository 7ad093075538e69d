// The record kinds refer to one another; each header declares what it holds and includes the headers of the kinds
// it refers to at its end, so that including any one of them makes every kind it reaches complete.
#pragma once

namespace dms::entitys {

struct UserSchema;
struct User;
struct PwdExpireConfig;
struct DeptSchema;
struct Dept;
struct RoleSchema;
struct Role;
struct SpmUserSchema;
struct SpmUser;
struct ProjectSchema;
struct Project;
struct FlowSchema;
struct Flow;
struct LogSchema;
struct Log;
struct WarningSchema;
struct Warning;
struct ReportSchema;
struct Report;
struct TableSchema;
struct Table;
struct CatalogSchema;
struct Catalog;
struct DashboardSchema;
struct Dashboard;
struct SiteSchema;
struct Site;
struct SystemVariableSchema;
struct SystemVariable;
struct EventSchema;
struct Event;
struct EventHandlerSchema;
struct EventHandler;
struct ThemeSchema;
struct Theme;

}  // namespace dms::entitys
