#include "internal/bll/driver/command.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <utility>

#include "internal/bll/driver/convert.h"
#include "service/logger/logger.h"

namespace dms::bll {

struct CommandRoad::BatchLog {
  explicit BatchLog(std::string project) : Project(std::move(project)) {}
  const std::string Project;  // only this project reads it
  std::mutex mu;
  std::map<std::string, std::string> entries;  // guarded by mu
};

struct CommandRoad::Batches {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<BatchLog>> logs;    // guarded by mu
  std::unordered_map<std::string, exec::TimerQueue::TimerId> timers;  // guarded by mu: pending clean-ups
};

namespace {

constexpr char kBatchOk[] = "指令执行成功！";
constexpr char kSuccessText[] = "<span style=\"color: green\">指令执行成功，下发指令前值为:</span>";

Error wrap(const Error& cause, int64_t code) {
  return errors::WrapResponseWithFieldText(cause, 400, "", code, errors::EmptyData(), "");
}

std::string nowText() { return entity::TimeText(std::chrono::system_clock::now()); }

// The audit text may hold the driver's own words or request input: it is shown as text, never as markup.
std::string escapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string redText(const Error& err) { return "<span style=\"color: red\">" + escapeHtml(err.Text()) + "</span>"; }

// The caller's values (trace id, user, tag, metadata) on `base`, without the caller's end.
Context carryValues(const Context& from, Context base) {
  for (std::string_view key : {Context::kTraceIdKey, Context::kUserIdKey, Context::kTagKey}) {
    if (const std::any* v = from.Value(key)) base = base.WithValue(std::string(key), *v);
  }
  if (const Metadata* md = from.IncomingMetadata()) base = base.WithIncomingMetadata(*md);
  if (const Metadata* md = from.OutgoingMetadata()) base = base.WithOutgoingMetadata(*md);
  return base;
}

// A context for a bounded wait, or `ctx` itself when there is no bound.
struct Bounded {
  Context ctx;
  CancelFunc cancel;
  ~Bounded() {
    if (cancel) cancel();
  }
};
Bounded bounded(const Context& ctx, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return Bounded{ctx, {}};
  auto [c, cancel] = Context::WithTimeout(ctx, limit);
  return Bounded{std::move(c), std::move(cancel)};
}

void debugValue(const Context& ctx, std::string_view format, const json::Value& v) {
  if (logger::Enabled(logger::Level::kDebug)) logger::WithContext(ctx).Debugf(format, v.dump());
}

entitys::TableSchema tableRef(const std::string& id) {
  entitys::TableSchema t;
  t.ID = id;
  return t;
}
entitys::UserSchema userRef(const std::string& id) {
  entitys::UserSchema u;
  u.ID = id;
  return u;
}

// The audit entry of a command try.
entitys::LogSchema commandEntry(const entity::Command& cmd, const std::string& userId, const std::string& clientIp) {
  entitys::LogSchema e;
  e.Type = "发送指令";
  e.Message = "发送指令";
  e.Table = tableRef(cmd.Table);
  e.TableData = entitys::Object(json::Value{{"id", cmd.TableData}});
  e.User = userRef(userId);
  e.RemoteAddr = clientIp;
  e.Data = entitys::Object(json::Value{{"name", cmd.Name}, {"params", cmd.Params}});
  if (!cmd.Signatures.empty()) {
    if (auto s = json::ToValue(cmd.Signatures); !s.err) e.Signature = std::move(s.value());
  }
  if (!cmd.Authorizers.empty()) e.Authorizers = entitys::List<std::string>(cmd.Authorizers);
  return e;
}

sqlstore::QueryOption recordQuery(const std::string& id) {
  sqlstore::QueryOption q;
  q.Filter = json::Value{{"id", id}};
  q.Project = json::Value{{"id", 1}, {"name", 1}, {"device", 1}};
  return q;
}

entity::DriverInstructLogSchema logRowOf(const std::string& serialNo, const std::string& time) {
  entity::DriverInstructLogSchema row;
  row.Type = "驱动管理";
  row.SerialNo = serialNo;
  row.Status = "失败";
  row.Time = time;
  return row;
}

// The first definition in `list` whose `key` is the text `want`.
const json::Value* findIn(const entitys::List<entitys::Object>& list, const char* key, const std::string& want) {
  for (const auto& o : list) {
    const json::Value& v = o.value();
    if (!v.is_object()) continue;
    auto it = v.find(key);
    if (it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want) return &v;
  }
  return nullptr;
}

// The first element of `form` when it makes the parameters numeric.
const json::Value* numberForm(const json::Value& def) {
  auto form = def.find("form");
  if (form == def.end() || !form->is_array() || form->empty()) return nullptr;
  const json::Value& first = form->front();
  if (!first.is_object()) return nullptr;
  auto type = first.find("type");
  if (type == first.end() || !type->is_string() || type->get_ref<const std::string&>() != "number") return nullptr;
  return &first;
}

}  // namespace

Error NegativeRetryError() {
  return errors::NewResponseWithFieldText(400, "retry", 400, errors::EmptyData(), "retry不能小于0");
}

CommandRoad::CommandRoad(CommandPlatform* platform, CommandRecords* records, CommandFlows* flows, ParamScripts* scripts,
                         DriverLink* link, CommandOptions opts)
    : platform_(platform),
      records_(records),
      flows_(flows),
      scripts_(scripts),
      link_(link),
      opts_(std::move(opts)),
      batches_(std::make_shared<Batches>()),
      work_(boost::asio::make_work_guard(pool_)) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  root_ = std::move(root);
  cancelRoot_ = std::move(cancel);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, opts_.BatchThreads); ++i) {
    threads_.emplace_back("dms-batch", [this] { pool_.run(); });
  }
}

CommandRoad::~CommandRoad() {
  // Waiting workers end at once; queued ones see the end and return.
  cancelRoot_();
  work_.reset();
  threads_.clear();
  std::vector<exec::TimerQueue::TimerId> pending;
  {
    std::lock_guard<std::mutex> l(batches_->mu);
    for (const auto& [id, t] : batches_->timers) pending.push_back(t);
    batches_->timers.clear();
  }
  for (auto t : pending) exec::TimerQueue::Shared().Cancel(t);
}

// ---- commands ----

Result<json::Value> CommandRoad::Run(const Context& ctx, const flow::TriggerType& triggerType,
                                     const std::string& clientIp, const std::string& projectId,
                                     const std::string& userId, const entity::Command& cmd) {
  if (cmd.Retry < 0) return NegativeRetryError();
  Result<json::Value> last;
  for (int64_t n = cmd.Retry; n >= 0; --n) {
    last = run(ctx, triggerType, clientIp, userId, projectId, cmd);
    // A caller that has gone gets no more tries.
    if (!last.err || ctx.Done()) break;
  }
  return last;
}

Error CommandRoad::storeRecord(const Context& ctx, const std::string& projectId, entity::DriverInstructSchema& rec,
                               const std::string& serialNo) {
  if (Error err = records_->CreateInstruct(ctx, projectId, rec)) return wrap(err, 130010032);
  entity::DriverInstructRelation rel;
  rel.InstructID = rec.ID;
  rel.SerialNo = serialNo;
  if (Error err = records_->CreateRelation(ctx, projectId, rel)) return wrap(err, 130010033);
  return nullptr;
}

void CommandRoad::storeLogRow(const std::string& projectId, entity::DriverInstructLogSchema& row, const Error& err) {
  if (err) row.Desc = err.Text();
  row.Time = nowText();
  if (Error e = records_->CreateLog(Context::Background(), projectId, row)) {
    logger::Errorf("保存项目[%s]、指令日志错误, %s", projectId, e.Text());
  }
}

Error CommandRoad::runScript(const Context& ctx, const std::string& projectId, json::Value& def) {
  auto script = def.find("paramsScript");
  if (script == def.end() || !script->is_string() || script->get_ref<const std::string&>().empty()) {
    logger::WithContext(ctx).Debugf("脚本不存在或者类型不是字符串！");
    return nullptr;
  }
  const std::string text = script->get<std::string>();
  logger::WithContext(ctx).Debugf("执行的脚本信息为: %+v", text);
  auto params = def.find("params");
  if (params == def.end() || !params->is_object()) {
    debugValue(ctx, "执行脚本的params参数信息类型不对: %+v", params == def.end() ? json::Value() : *params);
    return nullptr;
  }
  for (auto& [name, value] : params->items()) {
    Result<json::Value> r = scripts_->Run(ctx, projectId, text, value);
    if (r.err) return wrap(r.err, 130010035);
    value = std::move(r.value());
  }
  debugValue(ctx, "执行脚本后参数信息为: %+v", *params);
  debugValue(ctx, "执行脚本后指令信息为: %+v", def);
  return nullptr;
}

void CommandRoad::trigger(const Context& ctx, const flow::TriggerType& triggerType, const std::string& projectId,
                          const std::string& userId, const std::string& tableId, const std::string& recordId,
                          const std::string& status, const Result<json::Value>& command) {
  logger::WithContext(ctx).Debugf("查询指令,流程触发");
  if (command.err) {
    logger::WithContext(ctx).Errorf("指令流程触发失败,转指令错误,%s", command.err.Text());
    return;
  }
  json::Value data{
      {"tableDataId", recordId}, {"tableId", tableId}, {"command", command.value()}, {"cmdStatus", status}};
  if (Error err = flows_->TriggerExecCmdFlow(ctx, projectId, triggerType, userId, data)) {
    logger::WithContext(ctx).Errorf("指令流程触发失败,%s", err.Text());
  }
}

Error CommandRoad::writeLog(const Context& ctx, const flow::TriggerType& triggerType, const std::string& projectId,
                            const entitys::LogSchema& entry) {
  if (flags().CloseLogWithService && triggerType == "service") {
    logger::WithContext(ctx).Debugf("不保存指令日志");
    return nullptr;
  }
  if (Error err = platform_->CreateLog(ctx, projectId, entry)) return wrap(err, 130010044);
  return nullptr;
}

Result<json::Value> CommandRoad::command(const TableStruct& table, const TableDataSchema& record,
                                         const entity::Command& cmd) const {
  const json::Value* found = findIn(table.Device.Commands, "name", cmd.Name);
  if (found == nullptr) found = findIn(record.Device.Commands, "name", cmd.Name);
  if (found == nullptr || found->empty()) return errors::New400Response(130010041, "未找到指令");
  json::Value def = *found;
  if (const json::Value* form = numberForm(def)) {
    json::Value params = json::Value::object();
    if (cmd.Params.is_object()) {
      for (const auto& [name, raw] : cmd.Params.items()) {
        Result<double> v = convertValue(*form, raw);
        if (v.err && errors::Is(v.err, ErrValNil)) return v.err;
        params[name] = v.err ? raw : json::Value(v.value());
      }
    }
    def["params"] = std::move(params);
  } else if (!cmd.Params.is_null()) {
    def["params"] = cmd.Params;
  }
  return def;
}

Result<json::Value> CommandRoad::run(const Context& ctx, const flow::TriggerType& triggerType,
                                     const std::string& clientIp, const std::string& userId,
                                     const std::string& projectId, const entity::Command& cmd) {
  entitys::LogSchema entry = commandEntry(cmd, userId, clientIp);
  const Result<json::Value> cmdValue = json::ToValue(cmd);
  std::optional<entity::DriverInstructLogSchema> logRow;  // set once the end-of-try row is armed

  Result<json::Value> out = [&]() -> Result<json::Value> {
    TableStruct table;
    if (Error err = platform_->GetTableSchema(ctx, projectId, cmd.Table, table)) return wrap(err, 130010034);

    const std::string serialNo = NewRequestID();
    const std::string time = nowText();
    entity::DriverInstructLogSchema row = logRowOf(serialNo, time);
    if (!flags().CloseDriverInstruct) {
      entity::DriverInstructSchema rec;
      rec.User = userRef(userId);
      rec.Table = tableRef(table.ID);
      rec.TableData = entitys::List<entitys::Object>{entitys::Object(json::Value{{"id", cmd.TableData}})};
      rec.Command = cmd;
      rec.Time = time;
      if (Error err = storeRecord(ctx, projectId, rec, serialNo)) return err;
      logRow = std::move(row);
    }

    std::vector<TableDataSchema> records;
    if (Error err =
            platform_->QueryTableDataByTableId(ctx, projectId, cmd.Table, recordQuery(cmd.TableData), records)) {
      return wrap(err, 130010039);
    }
    if (records.empty()) {
      return errors::New400Response(130010040, "未查询到 %s 设备 %s 记录", cmd.Table, cmd.TableData);
    }
    Result<json::Value> def = command(table, records.front(), cmd);
    if (def.err) return def.err;
    debugValue(ctx, "处理后查询到的指令信息为: %+v", def.value());
    if (Error err = runScript(ctx, projectId, def.value())) return err;
    Result<std::string> text = json::Marshal(def.value());
    if (text.err) return wrap(text.err, 130010036);

    trigger(ctx, triggerType, projectId, userId, cmd.Table, cmd.TableData, "send", cmdValue);
    std::optional<std::string> serviceId = link_->Route(projectId, cmd.Table);
    if (!serviceId) return errors::New400Response(130010037, "未找到运行设备采集的驱动服务");
    Result<json::Value> r =
        link_->GrpcRun(ctx, *serviceId, cmd.Table, cmd.TableData, serialNo, std::move(text.value()));
    if (r.err) return r;
    if (logRow) {
      logRow->Status = "成功";
      logRow->Desc = "指令执行成功";
    }
    return r;
  }();

  if (logRow) storeLogRow(projectId, *logRow, out.err);
  // The caller may have gone: the audit entry and the final trigger still happen, within a bound of their own.
  Bounded end = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
  entry.Message = out.err ? redText(out.err) : kSuccessText;
  trigger(end.ctx, triggerType, projectId, userId, cmd.Table, cmd.TableData, out.err ? "fail" : "success", cmdValue);
  if (Error err = writeLog(end.ctx, triggerType, projectId, entry)) {
    logger::WithContext(ctx).Errorf("保存指令执行日志错误, %s", err.Text());
  }
  return out;
}

// ---- data-point writes ----

Result<json::Value> CommandRoad::WriteTag(const Context& ctx, const flow::TriggerType& triggerType,
                                          const std::string& clientIp, const std::string& projectId,
                                          const std::string& userId, const entity::WriteTag& tag) {
  return writeTag(ctx, triggerType, clientIp, projectId, userId, tag);
}

Result<json::Value> CommandRoad::tag(const TableStruct& table, const TableDataSchema& record,
                                     const entity::WriteTag& w) const {
  const json::Value* found = findIn(table.Device.Tags, "id", w.ID);
  if (found == nullptr) found = findIn(record.Device.Tags, "id", w.ID);
  if (found == nullptr || found->empty()) return errors::New400Response(130010043, "未找到数据点");
  json::Value def = *found;
  def["params"] = w.Params;
  return def;
}

Result<json::Value> CommandRoad::writeTag(const Context& ctx, const flow::TriggerType& triggerType,
                                          const std::string& clientIp, const std::string& projectId,
                                          const std::string& userId, const entity::WriteTag& w) {
  entitys::LogSchema entry;
  entry.Type = "发送指令";
  entry.Message = "发送数据点";
  entry.Table = tableRef(w.Table);
  entry.TableData = entitys::Object(json::Value{{"id", w.TableData}});
  entry.User = userRef(userId);
  entry.RemoteAddr = clientIp;
  entry.Data = entitys::Object(json::Value{{"id", w.ID}, {"params", w.Params}});
  const Result<json::Value> tagValue = json::ToValue(w);
  std::optional<entity::DriverInstructLogSchema> logRow;

  Result<json::Value> out = [&]() -> Result<json::Value> {
    const std::string serialNo = NewRequestID();
    const std::string time = nowText();
    TableStruct table;
    if (Error err = platform_->GetTableSchema(ctx, projectId, w.Table, table)) return wrap(err, 130010034);
    entity::DriverInstructLogSchema row = logRowOf(serialNo, time);
    if (!flags().CloseDriverInstruct) {
      entity::DriverInstructSchema rec;
      rec.User = userRef(userId);
      rec.Table = tableRef(table.ID);
      rec.TableData = entitys::List<entitys::Object>{entitys::Object(json::Value{{"id", w.TableData}})};
      rec.Tag = w;
      rec.Time = time;
      if (Error err = storeRecord(ctx, projectId, rec, serialNo)) return err;
      logRow = std::move(row);
    }
    entry.Table = tableRef(table.ID);

    std::vector<TableDataSchema> records;
    if (Error err = platform_->QueryTableDataByTableId(ctx, projectId, w.Table, recordQuery(w.TableData), records)) {
      return errors::New(errors::Sprintf("查询表[%s]数据[%s]错误, %s", w.Table, w.TableData, err.Text()));
    }
    if (records.empty()) {
      return errors::New400Response(130010040, "未查询到 %s 设备 %s 记录", w.Table, w.TableData);
    }
    Result<json::Value> def = tag(table, records.front(), w);
    if (def.err) return def.err;

    trigger(ctx, triggerType, projectId, userId, w.Table, w.TableData, "send", tagValue);
    Result<std::string> text = json::Marshal(def.value());
    if (text.err) return wrap(text.err, 130010042);
    std::optional<std::string> serviceId = link_->Route(projectId, w.Table);
    if (!serviceId) return errors::New400Response(130010037, "未找到运行设备采集的驱动服务");
    Result<json::Value> r =
        link_->GrpcWriteTag(ctx, *serviceId, w.Table, w.TableData, serialNo, std::move(text.value()));
    if (r.err) return r;
    if (logRow) {
      logRow->Status = "成功";
      logRow->Desc = "数据点写入执行成功";
    }
    return r;
  }();

  if (logRow) storeLogRow(projectId, *logRow, out.err);
  Bounded end = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
  entry.Message = out.err ? redText(out.err) : kSuccessText;
  trigger(end.ctx, triggerType, projectId, userId, w.Table, w.TableData, out.err ? "fail" : "success", tagValue);
  if (Error err = writeLog(end.ctx, triggerType, projectId, entry)) {
    logger::WithContext(ctx).Warnf("保存写数据点执行日志错误, %s", err.Text());
  }
  return out;
}

// ---- batches ----

Result<json::Value> CommandRoad::batchRun(const Context& ctx, const flow::TriggerType& triggerType,
                                          const std::string& clientIp, const std::string& userId,
                                          const std::string& projectId, const std::string& tableId,
                                          const std::vector<std::string>& ids, const entity::Command& cmd) {
  entitys::List<json::Value> records = entitys::List<json::Value>::Empty();
  for (const auto& id : ids) records.push_back(json::Value{{"id", id}});
  entitys::LogSchema entry;
  entry.Type = "发送指令";
  entry.Message = "发送指令";
  entry.Table = tableRef(tableId);
  entry.TableDatas = records;
  entry.User = userRef(userId);
  entry.RemoteAddr = clientIp;
  entry.Data = entitys::Object(json::Value{{"name", cmd.Name}, {"params", cmd.Params}});
  std::optional<entity::DriverInstructLogSchema> logRow;

  Result<json::Value> out = [&]() -> Result<json::Value> {
    const std::string serialNo = NewRequestID();
    entity::DriverInstructLogSchema row = logRowOf(serialNo, nowText());
    if (!flags().CloseDriverInstruct) {
      entity::DriverInstructSchema rec;
      rec.User = userRef(userId);
      rec.Table = tableRef(tableId);
      auto& list = rec.TableData.mutable_items();
      for (const auto& r : records) list.emplace_back(r);
      rec.Command = cmd;
      rec.Time = row.Time;
      if (Error err = storeRecord(ctx, projectId, rec, serialNo)) return err;
      logRow = std::move(row);
    }
    TableStruct table;
    if (Error err = platform_->GetTableSchema(ctx, projectId, tableId, table)) return wrap(err, 130010034);
    Result<json::Value> def = command(table, TableDataSchema{}, cmd);
    if (def.err) return def.err;
    if (Error err = runScript(ctx, projectId, def.value())) return err;
    debugValue(ctx, "处理后查询到的指令信息为: %+v", def.value());
    Result<std::string> text = json::Marshal(def.value());
    if (text.err) return wrap(text.err, 130010036);
    std::optional<std::string> serviceId = link_->Route(projectId, tableId);
    if (!serviceId) return errors::New400Response(130010037, "未找到运行设备采集的驱动服务");
    Result<json::Value> r = link_->GrpcBatchRun(ctx, *serviceId, tableId, ids, serialNo, std::move(text.value()));
    if (r.err) return r;
    if (logRow) {
      logRow->Status = "成功";
      logRow->Desc = "指令执行成功";
    }
    return r;
  }();

  if (logRow) storeLogRow(projectId, *logRow, out.err);
  Bounded end = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
  entry.Message = out.err ? redText(out.err) : kSuccessText;
  if (Error err = writeLog(end.ctx, triggerType, projectId, entry)) {
    logger::WithContext(ctx).Warnf("保存指令执行日志错误, %s", err.Text());
  }
  return out;
}

Result<std::string> CommandRoad::BatchRun(const Context& ctx, const flow::TriggerType& triggerType,
                                          const std::string& clientIp, const std::string& userId,
                                          const std::string& projectId, const entity::BatchRunConfig& cfg) {
  entity::Command cmd = cfg.Command;
  cmd.Signatures = cfg.Signatures;
  cmd.Authorizers = cfg.Authorizers;

  Result<std::string> out = [&]() -> Result<std::string> {
    if (cfg.TableId.empty()) return errors::New400Response(130010015, "指令配置中工作表id为空");
    if (cmd.Retry < 0) return NegativeRetryError();
    std::vector<std::string> ids;
    if (!cfg.TableDataIds.empty()) {
      ids = cfg.TableDataIds;
    } else {
      sqlstore::QueryOption query;
      if (Error err = json::Unmarshal(cfg.Query, query)) return wrap(err, 130010016);
      std::vector<TableDataSchema> records;
      if (Error err = platform_->QueryTableDataByTableId(ctx, projectId, cfg.TableId, query, records)) return err;
      ids.reserve(records.size());
      for (auto& r : records) ids.push_back(std::move(r.ID));
    }
    if (ids.empty()) return errors::New400Response(130010017, "绑定的资产或者筛选出的资产为空");
    if (cfg.Type != "sync" && cfg.Type != "async" && cfg.Type != "all") {
      return errors::New400Response(130010018, "指令配置中类型未找到");
    }

    const std::string batchId = NewRequestID();
    // The batch outlives the request: the caller's values, the service's life.
    const Context work = carryValues(ctx, root_);
    if (cfg.Type == "all") {
      std::shared_ptr<BatchLog> log;
      for (int64_t n = cmd.Retry; n >= 0; --n) {
        Bounded tryCtx = bounded(work, opts_.BatchTryTimeout);
        Result<json::Value> r = batchRun(tryCtx.ctx, triggerType, clientIp, userId, projectId, cfg.TableId, ids, cmd);
        if (!log) {
          log = std::make_shared<BatchLog>(projectId);
          std::lock_guard<std::mutex> l(batches_->mu);
          batches_->logs[batchId] = log;
        }
        {
          std::lock_guard<std::mutex> l(log->mu);
          log->entries["batchRun"] = r.err ? r.err.Text() : kBatchOk;
        }
        if (!r.err || work.Done()) break;
      }
    } else {
      auto log = std::make_shared<BatchLog>(projectId);
      {
        std::lock_guard<std::mutex> l(batches_->mu);
        batches_->logs[batchId] = log;
      }
      const std::size_t lanes = cfg.Type == "sync" ? 1 : std::min(ids.size(), threads_.size());
      startLanes(work, triggerType, clientIp, userId, projectId, cfg.TableId, ids, cmd, log, lanes);
    }
    armCleanup(batchId);
    return batchId;
  }();

  if (out.err) {
    entitys::LogSchema entry;
    entry.Type = "批量发送指令";
    entry.Message = out.err.Text();
    entry.Table = tableRef(cfg.TableId);
    entry.TableData = entitys::Object(json::Value{{"ids", cfg.TableDataIds}});
    entry.User = userRef(userId);
    entry.RemoteAddr = clientIp;
    entry.Data = entitys::Object(json::Value{{"name", cmd.Name}, {"params", cmd.Params}});
    if (!cfg.Signatures.empty()) {
      if (auto s = json::ToValue(cfg.Signatures); !s.err) entry.Signature = std::move(s.value());
    }
    if (!cfg.Authorizers.empty()) entry.Authorizers = entitys::List<std::string>(cfg.Authorizers);
    Bounded end = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
    if (Error err = platform_->CreateLog(end.ctx, projectId, entry)) {
      logger::WithContext(ctx).Warnf("保存日志数据错误:%s", err.Text());
    }
  }
  return out;
}

void CommandRoad::startLanes(const Context& ctx, const flow::TriggerType& triggerType, const std::string& clientIp,
                             const std::string& userId, const std::string& projectId, const std::string& tableId,
                             const std::vector<std::string>& ids, const entity::Command& cmd,
                             const std::shared_ptr<BatchLog>& log, std::size_t lanes) {
  // Every lane takes the next record until none is left, so a batch holds at most `lanes` pool threads and
  // queues no task per record.
  struct Work {
    Context ctx;
    flow::TriggerType triggerType;
    std::string clientIp, userId, projectId, tableId;
    std::vector<std::string> ids;
    entity::Command cmd;
    std::shared_ptr<BatchLog> log;
    std::atomic<std::size_t> next{0};
  };
  auto work = std::make_shared<Work>();
  work->ctx = ctx;
  work->triggerType = triggerType;
  work->clientIp = clientIp;
  work->userId = userId;
  work->projectId = projectId;
  work->tableId = tableId;
  work->ids = ids;
  work->cmd = cmd;
  work->log = log;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, lanes); ++i) {
    boost::asio::post(pool_, [this, work] {
      for (;;) {
        if (work->ctx.Done()) return;
        const std::size_t k = work->next.fetch_add(1);
        if (k >= work->ids.size()) return;
        runRecord(work->ctx, work->triggerType, work->clientIp, work->userId, work->projectId, work->tableId,
                  work->ids[k], work->cmd, *work->log);
      }
    });
  }
}

void CommandRoad::runRecord(const Context& ctx, const flow::TriggerType& triggerType, const std::string& clientIp,
                            const std::string& userId, const std::string& projectId, const std::string& tableId,
                            const std::string& id, const entity::Command& cmd, BatchLog& log) {
  for (int64_t n = cmd.Retry; n >= 0; --n) {
    entity::Command own = cmd;
    own.Table = tableId;
    own.TableData = id;
    Bounded tryCtx = bounded(ctx, opts_.BatchTryTimeout);
    Result<json::Value> r = run(tryCtx.ctx, triggerType, clientIp, userId, projectId, own);
    {
      std::lock_guard<std::mutex> l(log.mu);
      log.entries[id] = r.err ? r.err.Text() : kBatchOk;
    }
    if (!r.err || ctx.Done()) return;
  }
}

void CommandRoad::armCleanup(const std::string& batchId) {
  std::weak_ptr<Batches> weak = batches_;
  // Held while the timer is registered, so its callback finds its own entry.
  std::lock_guard<std::mutex> l(batches_->mu);
  const auto timer = exec::TimerQueue::Shared().After(opts_.BatchLogLife, [weak, batchId] {
    if (auto b = weak.lock()) {
      std::lock_guard<std::mutex> g(b->mu);
      b->logs.erase(batchId);
      b->timers.erase(batchId);
    }
  });
  if (timer != 0) batches_->timers[batchId] = timer;
}

Result<json::Value> CommandRoad::GetBatchRunLog(const Context& ctx, const std::string& projectId,
                                                const std::string& batchId) {
  std::shared_ptr<BatchLog> log;
  {
    std::lock_guard<std::mutex> l(batches_->mu);
    auto it = batches_->logs.find(batchId);
    if (it != batches_->logs.end()) log = it->second;
  }
  // Another project's batch is answered as no batch at all.
  if (!log || log->Project != projectId) {
    logger::WithContext(ctx).Debugf("批量执行日志数据为空！");
    return json::Value::object();
  }
  json::Value out = json::Value::object();
  {
    std::lock_guard<std::mutex> l(log->mu);
    for (const auto& [k, v] : log->entries) out[k] = v;
  }
  debugValue(ctx, "批量执行日志数据: %+v\n", out);
  return out;
}

}  // namespace dms::bll
