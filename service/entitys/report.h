// The report: API shape and stored row (table "report").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty. Focus has no stored column.
struct ReportSchema {
  std::string ID;
  // Optional here but a plain string in the row, whose column is not null and unique, so a
  // conversion has to settle what an absent name becomes.
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  std::optional<std::string> ReportType;
  Ptr<CatalogSchema> Catalog;
  Object TableData;  // the record reported on; its "id" identifies it
  // Refers to the table itself, while TableData above holds one record's data and Table below
  // holds neither, only custom attributes. The three are easy to mix up.
  Ptr<TableSchema> TableInfo;
  // A value set here has no counterpart in Report, so it is lost once a report is converted to its
  // row and cannot be read back from there.
  std::optional<bool> Focus;
  std::optional<std::string> Interval;
  // Its key is "interval_num" with an underscore, the one exception to camel case among the keys
  // here; the stored column is spelled the same way.
  std::optional<int64_t> IntervalNum;
  // Text, not a flag: a value being present says only that something was given, not that editing
  // is allowed.
  std::optional<std::string> CanEdit;
  std::optional<std::string> StartTime;
  std::string CreateTime;
  Object Table;  // custom attributes
  Ptr<UserSchema> Creator;
  Ptr<UserSchema> ModifyUser;
  Ptr<UserSchema> ExportUser;
  Ptr<UserSchema> PrintUser;
  std::string ModifyTime;
  std::string PrintTime;
  std::string ExportTime;
  List<json::Value> DataList;

  static constexpr auto Fields() {
    using T = ReportSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("Type", "type", &T::Type, kOmit), json::Field("ReportType", "reportType", &T::ReportType, kOmit),
        json::Field("Catalog", "catalog", &T::Catalog, kOmit),
        json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("TableInfo", "tableInfo", &T::TableInfo, kOmit), json::Field("Focus", "focus", &T::Focus, kOmit),
        json::Field("Interval", "interval", &T::Interval, kOmit),
        json::Field("IntervalNum", "interval_num", &T::IntervalNum, kOmit),
        json::Field("CanEdit", "canEdit", &T::CanEdit, kOmit),
        json::Field("StartTime", "startTime", &T::StartTime, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit), json::Field("Table", "table", &T::Table, kOmit),
        json::Field("Creator", "creator", &T::Creator, kOmit),
        json::Field("ModifyUser", "modifyUser", &T::ModifyUser, kOmit),
        json::Field("ExportUser", "exportUser", &T::ExportUser, kOmit),
        json::Field("PrintUser", "printUser", &T::PrintUser, kOmit),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit),
        json::Field("PrintTime", "printTime", &T::PrintTime, kOmit),
        json::Field("ExportTime", "exportTime", &T::ExportTime, kOmit),
        json::Field("DataList", "dataList", &T::DataList, kOmit));
  }
};

// The stored report; keys are left out when empty.
struct Report {
  std::string ID;
  std::string Name;
  std::optional<std::string> Interval;
  std::optional<int64_t> IntervalNum;
  std::optional<std::string> Type;
  std::optional<std::string> ReportType;
  std::optional<std::string> CanEdit;
  // Stays text in the row, while the create, modify, print and export times become time points.
  // Not being optional, it cannot tell an absent start time from an empty one, as ReportSchema
  // can.
  std::string StartTime;
  std::optional<json::TimePoint> CreateTime;
  // The id has the key "catalogID" and the column "catalog"; the loaded record beside it has the
  // key "catalog" and no column. A filter on the row therefore compares "catalog" with an id.
  std::string CatalogID;
  Ptr<entitys::Catalog> Catalog;
  std::string TableInfoID;
  // Written entitys::Table because the member Table below is text and takes over that name inside
  // the struct; a bare Table here would clash with it.
  Ptr<entitys::Table> TableInfo;
  // This id is what belongs to the column "tableData"; the JSON text in TableData has an entry
  // without a column. The link from a stored report to its record therefore rests on the id.
  std::string TableDataID;
  std::optional<std::string> TableData;  // JSON text
  std::optional<std::string> Table;      // JSON text of the custom attributes
  std::string CreatorID;
  Ptr<entitys::User> Creator;
  std::string ModifyUserID;
  Ptr<entitys::User> ModifyUser;
  std::string ExportUserID;
  Ptr<entitys::User> ExportUser;
  std::string PrintUserID;
  Ptr<entitys::User> PrintUser;
  // Its column has no autoUpdateTime setting, unlike the flow's modifyTime, so nothing in the tag
  // asks for it to be filled on a change. The print and export times have no such setting either.
  std::optional<json::TimePoint> ModifyTime;
  std::optional<json::TimePoint> PrintTime;
  std::optional<json::TimePoint> ExportTime;
  std::optional<std::string> DataList;  // JSON text

  static constexpr auto Fields() {
    using T = entitys::Report;
    // Catalog, TableInfo, TableData and the four loaded users have no column settings and are
    // described for JSON only. Apart from the reference ids, whose columns drop the ID suffix,
    // each column here has the same name as its key.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:报表唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;unique;comment:报表名称"),
        json::Field("Interval", "interval", &T::Interval, kOmit, "column:interval;size:100;comment:报表周期"),
        json::Field("IntervalNum", "interval_num", &T::IntervalNum, kOmit, "column:interval_num;comment:周期间隔"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;size:100;comment:统计类型"),
        json::Field("ReportType", "reportType", &T::ReportType, kOmit, "column:reportType;size:100;comment:报表类型"),
        json::Field("CanEdit", "canEdit", &T::CanEdit, kOmit, "column:canEdit;size:100;comment:查看可编辑"),
        json::Field("StartTime", "startTime", &T::StartTime, kOmit, "column:startTime;size:100;comment:起始时间"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("CatalogID", "catalogID", &T::CatalogID, kOmit, "column:catalog;size:24;index;comment:目录ID"),
        json::Field("Catalog", "catalog", &T::Catalog, kOmit),
        json::Field("TableInfoID", "tableInfoID", &T::TableInfoID, kOmit,
                    "column:tableInfo;size:24;index;comment:工作表ID"),
        json::Field("TableInfo", "tableInfo", &T::TableInfo, kOmit),
        json::Field("TableDataID", "tableDataID", &T::TableDataID, kOmit,
                    "column:tableData;index;comment:工作表记录ID"),
        json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("Table", "table", &T::Table, kOmit, "column:table;comment:自定义属性"),
        json::Field("CreatorID", "creatorID", &T::CreatorID, kOmit, "column:creator;size:24;index;comment:创建者ID"),
        json::Field("Creator", "creator", &T::Creator, kOmit),
        json::Field("ModifyUserID", "modifyUserID", &T::ModifyUserID, kOmit,
                    "column:modifyUser;size:24;index;comment:修改者ID"),
        json::Field("ModifyUser", "modifyUser", &T::ModifyUser, kOmit),
        json::Field("ExportUserID", "exportUserID", &T::ExportUserID, kOmit,
                    "column:exportUser;size:24;index;comment:导出者ID"),
        json::Field("ExportUser", "exportUser", &T::ExportUser, kOmit),
        json::Field("PrintUserID", "printUserID", &T::PrintUserID, kOmit,
                    "column:printUser;size:24;index;comment:打印者ID"),
        json::Field("PrintUser", "printUser", &T::PrintUser, kOmit),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit, "column:modifyTime;comment:修改时间"),
        json::Field("PrintTime", "printTime", &T::PrintTime, kOmit, "column:printTime;comment:打印时间"),
        json::Field("ExportTime", "exportTime", &T::ExportTime, kOmit, "column:exportTime;comment:导出时间"),
        json::Field("DataList", "dataList", &T::DataList, kOmit, "column:dataList;comment:dataList"));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::ReportSchema);
DMS_JSON_EXTERN(dms::entitys::Report);

#include "service/entitys/catalog.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
