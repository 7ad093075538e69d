#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <utility>

#include "service/errors/errors.h"

// The error codes of this service: 13, the module (001 driver operations, 002 events, 003 instances, 004 command
// records, 005 command logs) and the number. The messages stay beside the errors that carry them.
namespace dms::codes {

// `cause` under one of the codes below: status 400 and no message, so the error's text is the cause's; no template
// data, so a catalogue text for the code keeps its placeholders as written.
inline Error Wrap(Error cause, int64_t code, std::string field = {}) {
  return errors::WrapResponseWithFieldText(std::move(cause), 400, std::move(field), code, std::any{}, "");
}
// The same with an empty map as template data, as the driver object's errors carry it: a catalogue text for the code
// then has its placeholders emptied.
inline Error WrapEmptyData(Error cause, int64_t code) {
  return errors::WrapResponseWithFieldText(std::move(cause), 400, "", code, errors::EmptyData(), "");
}

// Driver operations.
inline constexpr int64_t kServiceNotFound = 130010012;         // "未找到运行的驱动服务"
inline constexpr int64_t kDriverRequestFailed = 130010013;     // schema and debug requests, wrapping the cause
inline constexpr int64_t kNoAvailableInstance = 130010014;     // "查询的可用驱动实例列表都为空"
inline constexpr int64_t kBatchTableIdEmpty = 130010015;       // "指令配置中工作表id为空"
inline constexpr int64_t kBatchQueryInvalid = 130010016;       // the batch's query option does not decode
inline constexpr int64_t kBatchRecordsEmpty = 130010017;       // "绑定的资产或者筛选出的资产为空"
inline constexpr int64_t kBatchTypeUnknown = 130010018;        // "指令配置中类型未找到"
inline constexpr int64_t kGroupTablesFailed = 130010019;       // a group's tables cannot be read
inline constexpr int64_t kValNil = 130010020;                  // ErrValNil, "原始值为空"
inline constexpr int64_t kParamFormCopy = 130010021;           // a parameter's form cannot be copied
inline constexpr int64_t kValueNotNumber = 130010022;          // "值非数字"
inline constexpr int64_t kFixedNotInteger = 130010023;         // a form's `fixed` is not a decimal integer
inline constexpr int64_t kStartConfigEncode = 130010024;       // an instance's configuration cannot be encoded
inline constexpr int64_t kStreamMissing = 130010026;           // "服务为空"
inline constexpr int64_t kSendFailed = 130010027;              // the request cannot be sent on its stream
inline constexpr int64_t kReplyTimeout = 130010028;            // "发送grpc请求响应超时"
inline constexpr int64_t kReplyDecode = 130010029;             // the reply is not a driver result
inline constexpr int64_t kDriverError = 130010030;             // the driver's code is not 200: its error text
inline constexpr int64_t kInstanceReloadFailed = 130010031;    // "执行实例 %s 重载错误,%s"
inline constexpr int64_t kInstructCreate = 130010032;          // the command record cannot be stored
inline constexpr int64_t kRelationCreate = 130010033;          // the command record's relation cannot be stored
inline constexpr int64_t kTableSchemaRead = 130010034;         // the table definition cannot be read
inline constexpr int64_t kParamScript = 130010035;             // a parameter script fails
inline constexpr int64_t kCommandEncode = 130010036;           // the command cannot be encoded
inline constexpr int64_t kRouteNotFound = 130010037;           // "未找到运行设备采集的驱动服务"
inline constexpr int64_t kRecordRead = 130010039;              // the device record cannot be read
inline constexpr int64_t kRecordNotFound = 130010040;          // "未查询到 %s 设备 %s 记录"
inline constexpr int64_t kCommandNotFound = 130010041;         // "未找到指令"
inline constexpr int64_t kTagEncode = 130010042;               // the data-point write cannot be encoded
inline constexpr int64_t kTagNotFound = 130010043;             // "未找到数据点"
inline constexpr int64_t kAuditLogCreate = 130010044;          // the audit log entry cannot be created
inline constexpr int64_t kBackendSign = 130010045;             // a package call cannot be signed
inline constexpr int64_t kBackendErrorBody = 130010046;        // a package call's error body does not decode
inline constexpr int64_t kBackendError = 130010047;            // a package call's error: the backend's message
inline constexpr int64_t kBackendExchange = 130010048;         // a package call's exchange fails
inline constexpr int64_t kInstallInstanceIdEmpty = 130010049;  // "实例id为空"
inline constexpr int64_t kAutoReloadArm = 130010050;           // a group's automatic reload cannot be armed
inline constexpr int64_t kProjectBusy = 130010051;  // "项目 %s 的指令排队已满,请稍后重试" (503)
inline constexpr int64_t kRoadStopped = 130010052;  // "服务正在停止,指令未执行" (503)

// The busy answer of a project whose queue on the command road is full: status 503, refused before the road's
// steps (no row, audit entry or trigger).
inline Error ProjectBusy(const std::string& projectId) {
  return errors::NewResponse(503, kProjectBusy, errors::EmptyData(), "项目 %s 的指令排队已满,请稍后重试", projectId);
}
// The answer of a command that waited at the door when the service began to stop: nothing was read or written.
inline Error RoadStopped() {
  return errors::NewResponse(503, kRoadStopped, errors::EmptyData(), "服务正在停止,指令未执行");
}
// The answer of a command whose wait at the door ended with its caller's context, as a driver that never answered.
inline Error DoorTimeout() { return errors::New400Response(kReplyTimeout, "发送grpc请求响应超时"); }
inline bool IsProjectBusy(const Error& err) {
  const errors::ResponseError* r = errors::AsResponse(err);
  return r != nullptr && r->Code == kProjectBusy;
}

// Driver events.
inline constexpr int64_t kEventBadQuery = 130020006;     // the list's "query" parameter does not decode
inline constexpr int64_t kEventEmpty = 130020008;        // "数据为空"
inline constexpr int64_t kEventTableRead = 130020009;    // a reported event's table cannot be read
inline constexpr int64_t kEventConvert = 130020010;      // an event's time or data does not convert
inline constexpr int64_t kEventTableDataId = 130020011;  // "参数中id不存在或非字符串格式"
inline constexpr int64_t kEventDataType = 130020012;     // a stored event's data type is unknown
inline constexpr int64_t kEventTableFetch = 130020013;   // an event's table cannot be fetched for the answer
inline constexpr int64_t kEventRecordFetch = 130020014;  // an event's record cannot be fetched for the answer

// Driver instances.
inline constexpr int64_t kInstanceBadQuery = 130030006;         // the list's "query" parameter does not decode
inline constexpr int64_t kInstanceDriverTypeEmpty = 130030008;  // "驱动类型不能为空"
inline constexpr int64_t kInstanceRunMode = 130030009;          // "运行模式不是[One,Cluster,node]之一"
inline constexpr int64_t kInstanceDistributed = 130030010;      // "分配方式不是[all,average,customized]之一"
inline constexpr int64_t kInstanceIdEmpty = 130030011;          // "驱动实例编号为空"
inline constexpr int64_t kInstanceIdTaken = 130030012;          // "驱动实例编号已被占用"
inline constexpr int64_t kInstanceNameEmpty = 130030013;        // "驱动实例名称为空"
inline constexpr int64_t kInstanceIdCount = 130030014;          // counting the rows of an id fails
inline constexpr int64_t kInstanceNameCount = 130030015;        // counting the rows of a name fails
inline constexpr int64_t kInstanceNameTaken = 130030016;        // "驱动实例名称已被占用"
inline constexpr int64_t kInstanceEmpty = 130030017;            // "数据为空"
inline constexpr int64_t kInstanceConvert = 130030018;          // an instance's map or time does not convert
inline constexpr int64_t kInstanceQuery = 130030019;            // the instance list's store query fails
inline constexpr int64_t kInstanceUser = 130030020;             // an instance's user cannot be read
inline constexpr int64_t kServiceListSign = 130030021;          // the container list cannot be signed
inline constexpr int64_t kServiceListErrorBody = 130030022;     // the container list's error body does not decode
inline constexpr int64_t kServiceListError = 130030023;         // the container list's error: the backend's message
inline constexpr int64_t kServiceRemoveSign = 130030024;        // the container removal cannot be signed
inline constexpr int64_t kServiceRemoveErrorBody = 130030025;   // the container removal's error body does not decode
inline constexpr int64_t kServiceRemoveError = 130030026;       // the container removal's error: the backend's message
inline constexpr int64_t kInstanceNotFound = 130030027;         // "未查到对应的驱动实例"

// Command records.
inline constexpr int64_t kInstructBadQuery = 130040006;     // the list's "query" parameter does not decode
inline constexpr int64_t kInstructEmpty = 130040008;        // "数据为空": create without a row
inline constexpr int64_t kInstructStoreTime = 130040009;    // a store filter's time text does not parse
inline constexpr int64_t kInstructConvert = 130040010;      // a record's time, command, tag or ids do not convert
inline constexpr int64_t kInstructTableDataId = 130040011;  // "字段不存在或非字符串格式"
inline constexpr int64_t kInstructRowEmpty = 130040012;     // "数据为空": no row to read
inline constexpr int64_t kInstructTableFetch = 130040013;   // a record's table cannot be fetched
inline constexpr int64_t kInstructRecordFetch = 130040014;  // a record's device record cannot be fetched
inline constexpr int64_t kInstructTableEmpty = 130040015;   // "查询驱动日志所属表记录的表为空"
inline constexpr int64_t kInstructUser = 130040016;         // a record's users cannot be read
inline constexpr int64_t kInstructTime = 130040017;         // a list filter's time text does not parse

// Command logs.
inline constexpr int64_t kInstructLogBadQuery = 130050006;   // the list's "query" parameter does not decode
inline constexpr int64_t kInstructLogEmpty = 130050008;      // "数据为空"
inline constexpr int64_t kInstructLogStoreTime = 130050009;  // a store filter's time text does not parse
inline constexpr int64_t kRelationEmpty = 130050010;         // "关系数据为空"

}  // namespace dms::codes
