/*
 * Puts one interface over the typed apiclient functions for named kinds of objects, table records,
 * warnings and commands. Some calls take a name and look up a row holding the function and its
 * error text; the rest call a fixed function. Either way a null JSON value becomes an empty
 * argument, the reply goes through the caller's target, and a failure comes back as a new error
 * made of a subject and the original's text. An unknown name is an error for Post, Update and
 * Delete but an empty result for Get and Query.
 */
#include "service/interfaces/client/client.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "apiclient/core_methods.h"
#include "apiclient/dataservice_methods.h"
#include "apiclient/driver_methods.h"
#include "apiclient/flow_methods.h"
#include "apiclient/report_methods.h"
#include "apiclient/warning_methods.h"

namespace dms::interfaces {

namespace {

namespace ac = apiclient;
using ac::Arg;
using ac::Target;

// A null value is no value at all.
Arg arg(const json::Value& v) { return v.is_null() ? Arg() : Arg(v); }

// The caller's own target, or none: the typed Get methods then skip decoding.
Target own(const Into& into) {
  // The lambda refers to the caller's `into`, so the Target may be used only while that lives; the
  // methods below pass their own by-value `result`, which lasts until they return.
  if (!into) return Target();
  return Target::Func([&into](std::string_view raw) { return into.Decode(raw); });
}

// A fresh slot holding the caller's target: the reply is decoded through it when there is one, else into the slot,
// which is dropped.
Target slot(const Into& into) {
  // Unlike own(), this gives a decoding Target in either case: with no caller target the reply is
  // still parsed, so text that is not JSON still yields an error.
  return Target::Func([&into](std::string_view raw) -> Error {
    if (into) return into.Decode(raw);
    json::Value dropped;
    return json::Unmarshal(raw, dropped);
  });
}

// The row's subject text with the typed method's text in place of its "%s".
Error flatten(const std::string& subject, const Error& err) { return errors::New(subject + err.Text()); }

using GetFn = std::function<Result<std::string>(ac::Client&, const Context&, const std::string& project,
                                                const std::string& id, Target)>;
using QueryFn = std::function<Result<int64_t>(ac::Client&, const Context&, const std::string& project, Arg, Target)>;
using PostFn = std::function<Error(ac::Client&, const Context&, const std::string& project, Arg, Target)>;
using UpdateFn =
    std::function<Error(ac::Client&, const Context&, const std::string& project, const std::string& id, Arg, Target)>;
using IdFn =
    std::function<Error(ac::Client&, const Context&, const std::string& project, const std::string& id, Target)>;

// One entry of a lookup table. The subject is joined to the typed error's text with nothing
// between, hence the comma it ends in.
template <class Fn>
struct Row {
  std::string subject;  // the error text before the typed method's own
  Fn fn;
};

// A typed method that returns only an error, as a query whose count is 0.
template <class F>
QueryFn noCount(F f) {
  // The 0 means that no count is known, not that nothing was found: the reply itself still reaches
  // the caller through the target.
  return [f](ac::Client& c, const Context& ctx, const std::string& p, Arg q, Target t) -> Result<int64_t> {
    if (Error err = f(c, ctx, p, std::move(q), std::move(t))) return Result<int64_t>(err);
    return Result<int64_t>(int64_t{0});
  };
}
// For a function that does return a value: only its error is passed on. Query with "warning" thus
// gives 0 where the QueryWarn method returns the number from the same function.
template <class F>
QueryFn dropCount(F f) {
  return [f](ac::Client& c, const Context& ctx, const std::string& p, Arg q, Target t) -> Result<int64_t> {
    auto r = f(c, ctx, p, std::move(q), std::move(t));
    if (r.err) return Result<int64_t>(r.err);
    return Result<int64_t>(int64_t{0});
  };
}

// Built on the first call, which C++ runs once even with several threads, and only read
// afterwards; the other tables work the same way. GetFn has no place for an archive, so the
// warning row wraps ac::GetWarn and fixes that argument.
const std::map<std::string, Row<GetFn>, std::less<>>& getRows() {
  static const std::map<std::string, Row<GetFn>, std::less<>> rows = {
      {"role", {"调用角色详情grpc错误,", ac::GetRole}},
      {"user", {"调用用户详情grpc错误,", ac::GetUser}},
      {"dept", {"调用部门详情grpc错误,", ac::GetDept}},
      {"flow", {"调用流程详情grpc错误,", ac::GetFlow}},
      {"table", {"调用工作表详情grpc错误,", ac::GetTableSchema}},
      {"report", {"调用报表详情grpc错误,", ac::GetReport}},
      {"warning",
       {"调用报警详情grpc错误,", [](ac::Client& c, const Context& ctx, const std::string& p, const std::string& id,
                                    Target t) { return ac::GetWarn(c, ctx, p, "", id, std::move(t)); }}},
      {"flowTask", {"调用流程任务存储grpc错误,", ac::GetFlowTask}},
      {"systemVariable", {"调用系统变量详情grpc错误,", ac::GetSystemVariable}},
  };
  return rows;
}

// Each function is brought to the shape of QueryFn: one that returns a count stands as it is, one
// that returns only an error goes through noCount. A new row picks its wrapper by what its
// function returns.
const std::map<std::string, Row<QueryFn>, std::less<>>& queryRows() {
  static const std::map<std::string, Row<QueryFn>, std::less<>> rows = {
      {"flow", {"调用流程grpc错误,", ac::QueryFlow}},
      {"rule", {"调用报警规则grpc错误,", ac::QueryRule}},
      {"user", {"调用用户grpc错误,", noCount(ac::QueryUser)}},
      {"table", {"调用工作表grpc错误,", noCount(ac::QueryTableSchema)}},
      {"report", {"调用报表grpc错误,", ac::QueryReport}},
      {"setting", {"调用系统配置grpc错误,", noCount(ac::QuerySetting)}},
      {"warning",
       {"调用报警 grpc错误,", dropCount([](ac::Client& c, const Context& ctx, const std::string& p, Arg q, Target t) {
          return ac::QueryWarn(c, ctx, p, "", "", std::move(q), std::move(t));
        })}},
      {"flowTask", {"调用流程任务 grpc错误,", ac::QueryFlowTask}},
      {"reportCopy", {"调用报表副本grpc错误,", ac::QueryReportCopy}},
      {"statsQuery", {"调用在线设备统计grpc错误,", noCount(ac::StatsQuery)}},
      {"systemVariable", {"调用系统变量grpc错误,", noCount(ac::QuerySystemVariable)}},
  };
  return rows;
}

// Post is more than storing: dataQuery and dataLatest send a body to ask for data, and the answer
// comes back through the target like any other reply. Batch forms are rows of their own, so the
// caller chooses one by name; the shape of the data is not examined here.
const std::map<std::string, Row<PostFn>, std::less<>>& postRows() {
  static const std::map<std::string, Row<PostFn>, std::less<>> rows = {
      {"table", {"调用工作表存储grpc错误,", ac::CreateTableSchema}},
      {"report", {"调用报表存储grpc错误,", ac::CreateReport}},
      {"warning", {"调用报警存储grpc错误,", ac::CreateWarn}},
      {"flowTask", {"调用流程任务存储grpc错误,", ac::CreateFlowTask}},
      {"dataQuery", {"调用历史数据查询grpc错误,", ac::PostQuery}},
      {"flowBatch", {"调用流程批量存储grpc错误,", ac::BatchCreateFlow}},
      {"ruleBatch", {"调用报警规则批量grpc错误,", ac::BatchCreateRule}},
      {"dataLatest", {"调用最新数据查询grpc错误,", ac::PostLatest}},
      {"reportBatch", {"调用报表批量存储grpc错误,", ac::BatchCreateReport}},
      {"warningBatch", {"调用报警批量grpc错误,", ac::BatchCreateWarn}},
      {"flowTaskBatch", {"调用流程任务批量grpc错误,", ac::BatchCreateFlowTask}},
      {"systemVariable", {"调用系统变量存储grpc错误,", ac::CreateSystemVariable}},
      {"reportCopyBatch", {"调用报表副本存储grpc错误,", ac::BatchCreateReportCopy}},
      {"flowTriggerRecord", {"调用流程触发记录存储grpc错误,", ac::CreateFlowTriggerRecord}},
  };
  return rows;
}

// A narrower set than Post knows: "table" can be created and deleted by name but has no row here,
// so updating it ends in unknownTable.
const std::map<std::string, Row<UpdateFn>, std::less<>>& updateRows() {
  static const std::map<std::string, Row<UpdateFn>, std::less<>> rows = {
      {"flow", {"调用流程修改grpc错误,", ac::UpdateFlow}},
      {"systemVariable", {"调用系统变量修改grpc错误,", ac::UpdateSystemVariable}},
  };
  return rows;
}

const std::map<std::string, Row<IdFn>, std::less<>>& deleteRows() {
  static const std::map<std::string, Row<IdFn>, std::less<>> rows = {
      {"table", {"调用工作表删除grpc错误,", ac::DeleteTableSchema}},
      {"systemVariable", {"调用系统变量删除grpc错误,", ac::DeleteSystemVariable}},
  };
  return rows;
}

// The id travels as the end user's token.
const std::map<std::string, Row<IdFn>, std::less<>>& permissionRows() {
  static const std::map<std::string, Row<IdFn>, std::less<>> rows = {
      {"warningFilter", {"调用查询当前登录用户报警权限数据详情grpc错误,", ac::GetWarningFilterIDs}},
      {"adminRoleCheck", {"调用超管权限检测grpc错误,", ac::AdminRoleCheck}},
  };
  return rows;
}

// A write to a name no row knows would be lost without a word.
Error unknownTable(const std::string& tableName) { return errors::New("未知的表名: " + tableName); }

// An adapter whose only state is the client it calls; a null Error means success. Because flatten
// keeps only the text, the original error object does not reach the caller, who has just the
// message to go by.
class dataAquisitionClient final : public DataAquisitionClient {
 public:
  // client_ is read from shared_, not from the parameter, which is empty after the move. That
  // works because shared_ is declared first and members are initialised in order of declaration;
  // swapping the two fields would read shared_ before it exists.
  explicit dataAquisitionClient(std::shared_ptr<ac::Client> client)
      : shared_(std::move(client)), client_(shared_.get()) {}
  // Borrows: the caller keeps the client alive for as long as this object is used.
  explicit dataAquisitionClient(ac::Client& client) : client_(&client) {}

  Error BatchCommand(const Context& ctx, const std::string& project, const json::Value& data, Into result) override {
    if (Error err = ac::BatchCommand(*client_, ctx, project, arg(data), slot(result))) {
      return flatten("调用BatchCommand grpc错误,", err);
    }
    return nullptr;
  }

  Error ChangeCommand(const Context& ctx, const std::string& project, const std::string& id, const json::Value& data,
                      Into result) override {
    if (Error err = ac::ChangeCommand(*client_, ctx, project, id, arg(data), slot(result))) {
      return flatten("调用ChangeCommand grpc错误,", err);
    }
    return nullptr;
  }

  // There is no `result` here: the reply is handed over as a ProxyResult that the caller owns a
  // share of, and nothing is decoded at this level.
  Result<std::shared_ptr<ac::ProxyResult>> DataSourceProxy(const Context& ctx, const std::string& project,
                                                           const std::string& opName,
                                                           const json::Value& data) override {
    auto r = ac::DataInterfaceProxy(*client_, ctx, project, opName, arg(data));
    if (r.err) return flatten("调用数据接口grpc错误,", r.err);
    return std::shared_ptr<ac::ProxyResult>(std::move(r.value()));
  }

  Error Delete(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               Into result) override {
    // Both deleteRows() calls return the same static map, so the iterator and end() can be
    // compared. An unknown name returns before any remote call is made.
    auto it = deleteRows().find(tableName);
    if (it == deleteRows().end()) return unknownTable(tableName);
    if (Error err = it->second.fn(*client_, ctx, project, id, slot(result))) return flatten(it->second.subject, err);
    return nullptr;
  }

  Error DeleteData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                   Into result) override {
    if (Error err = ac::DeleteTableData(*client_, ctx, project, tableID, id, slot(result))) {
      return flatten("调用工作表记录删除grpc错误,", err);
    }
    return nullptr;
  }

  Error DeleteManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                       const json::Value& query, Into result) override {
    if (Error err = ac::DeleteManyTableData(*client_, ctx, project, tableID, arg(query), slot(result))) {
      return flatten("调用工作表批量删除 grpc错误,", err);
    }
    return nullptr;
  }

  // own() rather than slot(), since the raw bytes are returned anyway and need no decoding without
  // a target. An unknown name gives empty bytes, no error and an untouched `result`, so a caller
  // who must tell it from an empty reply has to check the name itself.
  Result<Bytes> Get(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                    Into result) override {
    auto it = getRows().find(tableName);
    if (it == getRows().end()) return Bytes();
    auto r = it->second.fn(*client_, ctx, project, id, own(result));
    if (r.err) return flatten(it->second.subject, r.err);
    // r is local, so the bytes are moved out; returning r.value() as it stands would copy them.
    return std::move(r.value());
  }

  Result<Bytes> GetData(const Context& ctx, const std::string& project, const std::string& tableID,
                        const std::string& id, Into result) override {
    auto r = ac::GetTableData(*client_, ctx, project, tableID, id, own(result));
    if (r.err) return flatten("调用工作表记录详情grpc错误,", r.err);
    return std::move(r.value());
  }

  Error GetPermissionFilter(const Context& ctx, const std::string& permissionType, const std::string& project,
                            const std::string& id, Into result) override {
    auto it = permissionRows().find(permissionType);
    if (it == permissionRows().end()) return nullptr;
    if (Error err = it->second.fn(*client_, ctx, project, id, slot(result))) return flatten(it->second.subject, err);
    return nullptr;
  }

  // Takes the archive from the caller, which Get with "warning" cannot; both end in the same
  // function and the same error text.
  Result<Bytes> GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                        const std::string& id, Into result) override {
    auto r = ac::GetWarn(*client_, ctx, project, archive, id, own(result));
    if (r.err) return flatten("调用报警详情grpc错误,", r.err);
    return std::move(r.value());
  }

  Error Post(const Context& ctx, const std::string& tableName, const std::string& project, const json::Value& data,
             Into result) override {
    auto it = postRows().find(tableName);
    if (it == postRows().end()) return unknownTable(tableName);
    if (Error err = it->second.fn(*client_, ctx, project, arg(data), slot(result))) {
      return flatten(it->second.subject, err);
    }
    return nullptr;
  }

  Error PostData(const Context& ctx, const std::string& project, const std::string& tableID, const json::Value& data,
                 Into result) override {
    if (Error err = ac::CreateTableData(*client_, ctx, project, tableID, arg(data), slot(result))) {
      return flatten("调用工作表记录存储grpc错误,", err);
    }
    return nullptr;
  }

  // A 0 has more than one meaning: a name without a row, a row wrapped by noCount or dropCount, or
  // a true count of 0. Only flow, rule, report, flowTask and reportCopy pass on the number their
  // function returns.
  Result<int64_t> Query(const Context& ctx, const std::string& tableName, const std::string& project,
                        const json::Value& query, Into result) override {
    auto it = queryRows().find(tableName);
    if (it == queryRows().end()) return int64_t{0};
    auto r = it->second.fn(*client_, ctx, project, arg(query), slot(result));
    if (r.err) return flatten(it->second.subject, r.err);
    return r.value();
  }

  // Gives no count, unlike Query: what comes back reaches the caller only through `result`.
  Error QueryData(const Context& ctx, const std::string& project, const std::string& tableID, const json::Value& query,
                  Into result) override {
    if (Error err = ac::QueryTableData(*client_, ctx, project, tableID, arg(query), slot(result))) {
      return flatten("调用工作表记录grpc错误,", err);
    }
    return nullptr;
  }

  // Token and archive are passed on and the count is kept; Query with "warning" can take neither
  // and drops the count.
  Result<int64_t> QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                            const std::string& archive, const json::Value& query, Into result) override {
    auto r = ac::QueryWarn(*client_, ctx, project, token, archive, arg(query), slot(result));
    if (r.err) return flatten("调用报警grpc错误,", r.err);
    return r.value();
  }

  // No platform operation stands behind it: say so rather than report a write that never happened.
  Error Replace(const Context&, const std::string&, const std::string&, const std::string&, const json::Value&,
                Into) override {
    return errors::New("不支持的操作");
  }

  Error ReplaceData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                    const json::Value& data, Into result) override {
    if (Error err = ac::ReplaceTableData(*client_, ctx, project, tableID, id, arg(data), slot(result))) {
      return flatten("调用工作表记录替换grpc错误,", err);
    }
    return nullptr;
  }

  // `query` is handed to CreateManyTableData as the data to create from; it is not a filter as in
  // UpdateManyData.
  Error SaveManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                     const json::Value& query, Into result) override {
    if (Error err = ac::CreateManyTableData(*client_, ctx, project, tableID, arg(query), slot(result))) {
      return flatten("调用工作表批量增加 grpc错误,", err);
    }
    return nullptr;
  }

  Error Update(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               const json::Value& data, Into result) override {
    auto it = updateRows().find(tableName);
    if (it == updateRows().end()) return unknownTable(tableName);
    if (Error err = it->second.fn(*client_, ctx, project, id, arg(data), slot(result))) {
      return flatten(it->second.subject, err);
    }
    return nullptr;
  }

  Error UpdateData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                   const json::Value& data, Into result) override {
    if (Error err = ac::UpdateTableData(*client_, ctx, project, tableID, id, arg(data), slot(result))) {
      return flatten("调用工作表记录修改grpc错误,", err);
    }
    return nullptr;
  }

  // The filter goes first and the new values second. Both become an Arg, so the compiler would not
  // notice them swapped. Each is converted on its own: a null `query` leaves only that argument
  // empty.
  Error UpdateManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                       const json::Value& query, const json::Value& data, Into result) override {
    if (Error err = ac::UpdateManyTableData(*client_, ctx, project, tableID, arg(query), arg(data), slot(result))) {
      return flatten("调用工作表批量修改 grpc错误,", err);
    }
    return nullptr;
  }

 private:
  std::shared_ptr<ac::Client> shared_;  // empty when borrowed
  // Points at the client whether it is shared or borrowed, so the methods need not know who owns
  // it; it must not be null when they run.
  ac::Client* client_;
};

}  // namespace

// Shares ownership: the client lives at least as long as the returned object.
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<dataAquisitionClient>(std::move(client));
}

// Takes no ownership: the client must outlive the returned object, which would otherwise hold a
// dangling pointer.
std::unique_ptr<DataAquisitionClient> NewDataAquisitionClient(apiclient::Client& client) {
  return std::make_unique<dataAquisitionClient>(client);
}

}  // namespace dms::interfaces
