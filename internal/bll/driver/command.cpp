#include "internal/bll/driver/command.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "internal/bll/driver/command_detail.h"
#include "internal/bll/driver/convert.h"
#include "internal/bll/driver/request_parts.h"
#include "internal/codes/codes.h"
#include "service/exec/exec.h"
#include "service/json/until.h"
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
  std::unordered_map<std::string, std::shared_ptr<BatchLog>> logs;  // guarded by mu
  std::unordered_map<std::string, Timer::Id> timers;                // guarded by mu: pending clean-ups
};

namespace {

constexpr char kBatchOk[] = "指令执行成功！";
// A project's flows on the road: its single commands and data-point writes, and its batches.
constexpr char kSingleFlow[] = "";
constexpr char kBatchFlow[] = "batch";
constexpr char kSuccessText[] = "<span style=\"color: green\">指令执行成功，下发指令前值为:</span>";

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

// The text of a try's error as rows and entries keep it: valid UTF-8 without NUL, whatever a driver or a request
// sent (an error may quote either), so that the service's own rows are stored on every database.
std::string errText(const Error& err) {
  std::string text = json::ValidUTF8(err.Text());
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3)) {
    text.replace(at, 1, "\xEF\xBF\xBD");
  }
  return text;
}

std::string redText(const Error& err) { return "<span style=\"color: red\">" + escapeHtml(errText(err)) + "</span>"; }

// A step that threw: the try's error, with the fault's text.
Error faultError(const std::string& what) {
  return errors::WrapResponseWithFieldText(errors::Plain("指令处理异常: " + what), 500, "", 500, errors::EmptyData(),
                                           "服务器发生错误");
}

// Runs one end action; a throw is logged and the next action still runs.
template <class F>
void guarded(const Context& ctx, const char* what, F&& f) {
  try {
    f();
  } catch (...) {
    logger::WithContext(ctx).Errorf("%s异常: %s", what, exec::CurrentFault());
  }
}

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

// An audit entry of the road: who asked what of which table; each kind adds the records it concerns.
entitys::LogSchema auditEntry(const char* type, std::string message, const std::string& tableId, const Caller& caller,
                              json::Value data) {
  entitys::LogSchema e;
  e.Type = type;
  e.Message = std::move(message);
  e.Table = tableRef(tableId);
  e.User = userRef(caller.UserId);
  e.RemoteAddr = caller.ClientIp;
  e.Data = entitys::Object(std::move(data));
  return e;
}

json::Value commandData(const entity::Command& cmd) { return json::Value{{"name", cmd.Name}, {"params", cmd.Params}}; }

void addSignatures(entitys::LogSchema& e, const entity::Command& cmd) {
  if (!cmd.Signatures.empty()) {
    if (auto s = json::ToValue(cmd.Signatures); !s.err) e.Signature = std::move(s.value());
  }
  if (!cmd.Authorizers.empty()) e.Authorizers = entitys::List<std::string>(cmd.Authorizers);
}

// The audit entry of a command try.
entitys::LogSchema commandEntry(const entity::Command& cmd, const Caller& caller) {
  entitys::LogSchema e = auditEntry("发送指令", "发送指令", cmd.Table, caller, commandData(cmd));
  e.TableData = entitys::Object(json::Value{{"id", cmd.TableData}});
  addSignatures(e, cmd);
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

Error CheckRetry(int64_t retry) {
  if (retry < 0) return errors::NewResponseWithFieldText(400, "retry", 400, errors::EmptyData(), "retry不能小于0");
  if (retry > kMaxRetry) {
    return errors::NewResponseWithFieldText(400, "retry", 400, errors::EmptyData(), "retry不能大于100");
  }
  return nullptr;
}

// Counts a piece of work that may still call into the road; the destructor waits until none is left.
class CommandRoad::Live {
 public:
  explicit Live(CommandRoad& road) : road_(road) {
    std::lock_guard<std::mutex> l(road_.live_mu_);
    ++road_.live_;
  }
  ~Live() {
    std::lock_guard<std::mutex> l(road_.live_mu_);
    if (--road_.live_ == 0) road_.live_cv_.notify_all();
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

 private:
  CommandRoad& road_;
};

// One try: what it was asked, what it has done so far, and who gets its outcome.
struct CommandRoad::Try {
  enum class Kind { kCommand, kTag, kBatch };

  Try(CommandRoad& road, Kind k, const Context& c, std::chrono::milliseconds bound) : live(road), kind(k) {
    Bounded b = bounded(c, bound);
    ctx = std::move(b.ctx);
    cancel = std::exchange(b.cancel, nullptr);
  }
  ~Try() {
    if (cancel) cancel();
  }

  Live live;
  const Kind kind;
  Context ctx;
  CancelFunc cancel;  // the try's own bound, when it has one
  Caller caller;
  entity::Command cmd;           // kCommand, kBatch
  entity::WriteTag write;        // kTag
  std::string tableId;           // kBatch
  std::vector<std::string> ids;  // kBatch
  Result<json::Value> request;   // the request as JSON, for the rows and the triggers
  entitys::LogSchema entry;
  std::string serialNo;
  std::string serviceId;                                  // the instance the request goes to
  std::optional<entity::DriverInstructLogSchema> logRow;  // set once the end-of-try row is armed
  std::atomic<bool> finished{false};
  Done<json::Value> done;

  const std::string& table() const {
    return kind == Kind::kTag ? write.Table : kind == Kind::kBatch ? tableId : cmd.Table;
  }
  const std::string& record() const { return kind == Kind::kTag ? write.TableData : cmd.TableData; }
};

// The records of a "sync" or "async" batch, taken one after another by its lanes.
struct CommandRoad::Records {
  explicit Records(CommandRoad& road) : live(road) {}
  Live live;
  Context ctx;
  Caller caller;
  std::string tableId;
  std::vector<std::string> ids;
  entity::Command cmd;
  std::shared_ptr<BatchLog> log;
  std::atomic<std::size_t> next{0};
};

CommandRoad::CommandRoad(CommandPlatform& platform, CommandRecords& records, CommandFlows& flows, ParamScripts& scripts,
                         DriverLink& link, TaskRunner& steps, CommandOptions opts)
    : platform_(platform),
      records_(records),
      flows_(flows),
      scripts_(scripts),
      link_(link),
      opts_(std::move(opts)),
      batches_(std::make_shared<Batches>()),
      steps_(steps) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  root_ = std::move(root);
  cancelRoot_ = std::move(cancel);
}

CommandRoad::~CommandRoad() {
  // The shares may be gone by now (they are borrowed); a waiter at the door counts as live, so none is left.
  cancelRoot_();
  {
    std::unique_lock<std::mutex> l(live_mu_);
    live_cv_.wait(l, [this] { return live_ == 0; });
  }
  std::vector<Timer::Id> pending;
  {
    std::lock_guard<std::mutex> l(batches_->mu);
    for (const auto& [id, t] : batches_->timers) pending.push_back(t);
    batches_->timers.clear();
  }
  if (opts_.Timers != nullptr) {
    for (auto t : pending) opts_.Timers->Cancel(t);
  }
}

void CommandRoad::Stop() {
  cancelRoot_();
  // Waiters at the door are answered now, before any step of theirs; work admitted runs to its end.
  if (opts_.Shares != nullptr) opts_.Shares->Stop(codes::RoadStopped());
}

void CommandRoad::post(std::function<void()> fn) {
  // Continuations are never dropped: each stands for a caller or a batch that waits for it. The step counts as live
  // until it has run, so the road outlives every step it handed out.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  auto live = std::make_shared<Live>(*this);
  if (!steps_.TryGo([task, live] { (*task)(); })) (*task)();
}

void CommandRoad::postHeld(std::shared_ptr<Share> held, std::function<void()> fn) {
  std::function<void()> step = [held = std::move(held), fn = std::move(fn)] { RunThenGiveBack(fn, *held); };
  // Let in by a step that gave its place back on one of the runner's threads: it runs next on that thread.
  std::function<void()> here = [live = std::make_shared<Live>(*this), step] { step(); };
  if (TakeHere(here)) return;
  post(std::move(step));
}

void CommandRoad::postFor(const std::string& projectId, std::function<void()> fn) {
  if (opts_.Shares == nullptr) return post(std::move(fn));
  auto live = std::make_shared<Live>(*this);
  opts_.Shares->Follow(projectId, [this, live, fn = std::move(fn)](Result<Share> s) mutable {
    // The share is given back once the step has run, on whichever thread ran it.
    postHeld(std::make_shared<Share>(std::move(s.value())), std::move(fn));
  });
}

void CommandRoad::postNext(const std::string& projectId, std::function<void()> fn) {
  if (opts_.Shares == nullptr) return post(std::move(fn));
  auto live = std::make_shared<Live>(*this);
  opts_.Shares->Next(projectId, kBatchFlow, [this, live, fn = std::move(fn)](Result<Share> s) mutable {
    postHeld(std::make_shared<Share>(std::move(s.value())), std::move(fn));
  });
}

void CommandRoad::admit(const Context& ctx, const std::string& projectId, const char* flow, std::function<void()> fn,
                        std::function<void(Error)> refused, std::function<void(Error)> ended) {
  if (opts_.Shares == nullptr) return fn();
  auto live = std::make_shared<Live>(*this);
  const bool entered = opts_.Shares->Enter(
      ctx, projectId,
      [this, live, ctx, fn, refused, ended](Result<Share> s) mutable {
        if (s.err) {
          if (stopped() || !ctx.Done()) return refused(s.err);
          // This may run on the thread that ended the context: the audit entry is written on the runner.
          return post([ended] { ended(codes::DoorTimeout()); });
        }
        postHeld(std::make_shared<Share>(std::move(s.value())), std::move(fn));
      },
      flow);
  if (!entered) refused(codes::ProjectBusy(projectId));
}

void CommandRoad::writeFailed(const Context& ctx, const Caller& caller, entitys::LogSchema entry, const Error& err) {
  guarded(ctx, "保存指令执行日志", [&] {
    entry.Message = redText(err);
    Bounded end = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
    if (Error e = writeLog(end.ctx, caller, entry))
      logger::WithContext(ctx).Errorf("保存指令执行日志错误, %s", e.Text());
  });
}

// ---- one try ----

Error CommandRoad::storeRecord(const Context& ctx, const std::string& projectId, entity::DriverInstructSchema& rec,
                               const std::string& serialNo) {
  // The pair is written whole even when the caller leaves meanwhile, like the log row that follows it; one
  // transaction, so that a failure (a stall past the bound, say) leaves neither row.
  Bounded own = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
  entity::DriverInstructRelation rel;
  rel.SerialNo = serialNo;
  bool relationFailed = false;
  if (Error err = records_.CreateInstructWithRelation(own.ctx, projectId, rec, rel, relationFailed))
    return codes::WrapEmptyData(err, relationFailed ? codes::kRelationCreate : codes::kInstructCreate);
  return nullptr;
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
    Result<json::Value> r = scripts_.Run(ctx, projectId, text, value);
    if (r.err) return codes::WrapEmptyData(r.err, codes::kParamScript);
    value = std::move(r.value());
  }
  debugValue(ctx, "执行脚本后参数信息为: %+v", *params);
  debugValue(ctx, "执行脚本后指令信息为: %+v", def);
  return nullptr;
}

void CommandRoad::trigger(const Context& ctx, const Caller& caller, const std::string& tableId,
                          const std::string& recordId, const std::string& status, const Result<json::Value>& command) {
  logger::WithContext(ctx).Debugf("查询指令,流程触发");
  if (command.err) {
    logger::WithContext(ctx).Errorf("指令流程触发失败,转指令错误,%s", command.err.Text());
    return;
  }
  // A trigger never changes the outcome: a throw is a failure like any other.
  guarded(ctx, "指令流程触发", [&] {
    json::Value data{
        {"tableDataId", recordId}, {"tableId", tableId}, {"command", command.value()}, {"cmdStatus", status}};
    if (Error err = flows_.TriggerExecCmdFlow(ctx, caller.ProjectId, caller.TriggerType, caller.UserId, data)) {
      logger::WithContext(ctx).Errorf("指令流程触发失败,%s", err.Text());
    }
  });
}

Error CommandRoad::writeLog(const Context& ctx, const Caller& caller, const entitys::LogSchema& entry) {
  if (flags().CloseLogWithService && caller.TriggerType == "service") {
    logger::WithContext(ctx).Debugf("不保存指令日志");
    return nullptr;
  }
  if (Error err = platform_.CreateLog(ctx, caller.ProjectId, entry))
    return codes::WrapEmptyData(err, codes::kAuditLogCreate);
  return nullptr;
}

Result<json::Value> detail::CommandDefinition(const TableStruct& table, const TableDataSchema& record,
                                              const entity::Command& cmd) {
  const json::Value* found = findIn(table.Device.Commands, "name", cmd.Name);
  if (found == nullptr) found = findIn(record.Device.Commands, "name", cmd.Name);
  if (found == nullptr || found->empty()) return errors::New400Response(codes::kCommandNotFound, "未找到指令");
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

Result<json::Value> detail::TagDefinition(const TableStruct& table, const TableDataSchema& record,
                                          const entity::WriteTag& w) {
  const json::Value* found = findIn(table.Device.Tags, "id", w.ID);
  if (found == nullptr) found = findIn(record.Device.Tags, "id", w.ID);
  if (found == nullptr || found->empty()) return errors::New400Response(codes::kTagNotFound, "未找到数据点");
  json::Value def = *found;
  def["params"] = w.Params;
  return def;
}

namespace {

entity::DriverInstructSchema instructOf(const std::string& userId, const std::string& tableId,
                                        entitys::List<entitys::Object> records, const std::string& time) {
  entity::DriverInstructSchema rec;
  rec.User = userRef(userId);
  rec.Table = tableRef(tableId);
  rec.TableData = std::move(records);
  rec.Time = time;
  return rec;
}

}  // namespace

Result<std::string> CommandRoad::prepare(Try& t) {
  const bool rows = !flags().CloseDriverInstruct;
  // Steps a try only reaches when its rows are stored: the row to write at its end is armed then.
  auto store = [&](entity::DriverInstructSchema rec, const std::string& time) -> Error {
    if (!rows) return nullptr;
    if (Error err = storeRecord(t.ctx, t.caller.ProjectId, rec, t.serialNo)) return err;
    t.logRow = logRowOf(t.serialNo, time);
    return nullptr;
  };
  auto route = [&]() -> Result<std::string> {
    std::optional<std::string> serviceId = link_.Route(t.caller.ProjectId, t.table());
    if (!serviceId) return errors::New400Response(codes::kRouteNotFound, "未找到运行设备采集的驱动服务");
    return std::move(*serviceId);
  };

  if (t.kind == Try::Kind::kCommand) {
    const entity::Command& cmd = t.cmd;
    std::shared_ptr<const TableStruct> shared;
    if (Error err = platform_.GetTableSchema(t.ctx, t.caller.ProjectId, cmd.Table, shared))
      return codes::WrapEmptyData(err, codes::kTableSchemaRead);
    const TableStruct& table = *shared;
    t.serialNo = NewRequestID();
    const std::string time = nowText();
    auto list = entitys::List<entitys::Object>{entitys::Object(json::Value{{"id", cmd.TableData}})};
    entity::DriverInstructSchema rec = instructOf(t.caller.UserId, table.ID, std::move(list), time);
    rec.Command = cmd;
    if (Error err = store(std::move(rec), time)) return err;
    std::vector<TableDataSchema> records;
    if (Error err = platform_.QueryTableDataByTableId(t.ctx, t.caller.ProjectId, cmd.Table, recordQuery(cmd.TableData),
                                                      records)) {
      return codes::WrapEmptyData(err, codes::kRecordRead);
    }
    if (records.empty()) {
      return errors::New400Response(codes::kRecordNotFound, "未查询到 %s 设备 %s 记录", cmd.Table, cmd.TableData);
    }
    Result<json::Value> def = detail::CommandDefinition(table, records.front(), cmd);
    if (def.err) return def.err;
    debugValue(t.ctx, "处理后查询到的指令信息为: %+v", def.value());
    if (Error err = runScript(t.ctx, t.caller.ProjectId, def.value())) return err;
    Result<std::string> text = json::Marshal(def.value());
    if (text.err) return codes::WrapEmptyData(text.err, codes::kCommandEncode);
    trigger(t.ctx, t.caller, cmd.Table, cmd.TableData, "send", t.request);
    Result<std::string> serviceId = route();
    if (serviceId.err) return serviceId.err;
    t.serviceId = std::move(serviceId.value());
    return text;
  }

  if (t.kind == Try::Kind::kTag) {
    const entity::WriteTag& w = t.write;
    t.serialNo = NewRequestID();
    const std::string time = nowText();
    std::shared_ptr<const TableStruct> shared;
    if (Error err = platform_.GetTableSchema(t.ctx, t.caller.ProjectId, w.Table, shared))
      return codes::WrapEmptyData(err, codes::kTableSchemaRead);
    const TableStruct& table = *shared;
    auto list = entitys::List<entitys::Object>{entitys::Object(json::Value{{"id", w.TableData}})};
    entity::DriverInstructSchema rec = instructOf(t.caller.UserId, table.ID, std::move(list), time);
    rec.Tag = w;
    if (Error err = store(std::move(rec), time)) return err;
    t.entry.Table = tableRef(table.ID);
    std::vector<TableDataSchema> records;
    if (Error err =
            platform_.QueryTableDataByTableId(t.ctx, t.caller.ProjectId, w.Table, recordQuery(w.TableData), records)) {
      return errors::New(errors::Sprintf("查询表[%s]数据[%s]错误, %s", w.Table, w.TableData, err.Text()));
    }
    if (records.empty()) {
      return errors::New400Response(codes::kRecordNotFound, "未查询到 %s 设备 %s 记录", w.Table, w.TableData);
    }
    Result<json::Value> def = detail::TagDefinition(table, records.front(), w);
    if (def.err) return def.err;
    trigger(t.ctx, t.caller, w.Table, w.TableData, "send", t.request);
    Result<std::string> text = json::Marshal(def.value());
    if (text.err) return codes::WrapEmptyData(text.err, codes::kTagEncode);
    Result<std::string> serviceId = route();
    if (serviceId.err) return serviceId.err;
    t.serviceId = std::move(serviceId.value());
    return text;
  }

  // One try of an "all" batch.
  t.serialNo = NewRequestID();
  const std::string time = nowText();
  entitys::List<entitys::Object> list;
  for (const auto& id : t.ids) list.mutable_items().emplace_back(json::Value{{"id", id}});
  entity::DriverInstructSchema rec = instructOf(t.caller.UserId, t.tableId, std::move(list), time);
  rec.Command = t.cmd;
  if (Error err = store(std::move(rec), time)) return err;
  std::shared_ptr<const TableStruct> shared;
  if (Error err = platform_.GetTableSchema(t.ctx, t.caller.ProjectId, t.tableId, shared))
    return codes::WrapEmptyData(err, codes::kTableSchemaRead);
  const TableStruct& table = *shared;
  Result<json::Value> def = detail::CommandDefinition(table, TableDataSchema{}, t.cmd);
  if (def.err) return def.err;
  if (Error err = runScript(t.ctx, t.caller.ProjectId, def.value())) return err;
  debugValue(t.ctx, "处理后查询到的指令信息为: %+v", def.value());
  Result<std::string> text = json::Marshal(def.value());
  if (text.err) return codes::WrapEmptyData(text.err, codes::kCommandEncode);
  Result<std::string> serviceId = route();
  if (serviceId.err) return serviceId.err;
  t.serviceId = std::move(serviceId.value());
  return text;
}

void CommandRoad::run(std::shared_ptr<Try> t) {
  Result<std::string> text;
  try {
    text = prepare(*t);
  } catch (...) {
    const std::string what = exec::CurrentFault();
    logger::WithContext(t->ctx).Errorf("指令处理异常: %s", what);
    text = faultError(what);
  }
  if (text.err) return finish(t, text.err);
  send(t, std::move(text.value()));
}

void CommandRoad::send(const std::shared_ptr<Try>& t, std::string text) {
  // The reply comes on a thread that must not block: the end actions go to the runner.
  Done<json::Value> back = [this, t](Result<json::Value> r) {
    postFor(t->caller.ProjectId, [this, t, r = std::move(r)]() mutable { finish(t, std::move(r)); });
  };
  try {
    switch (t->kind) {
      case Try::Kind::kCommand:
        link_.GrpcRun(t->ctx, t->caller.ProjectId, t->serviceId, t->cmd.Table, t->cmd.TableData, t->serialNo,
                      std::move(text), std::move(back));
        break;
      case Try::Kind::kTag:
        link_.GrpcWriteTag(t->ctx, t->caller.ProjectId, t->serviceId, t->write.Table, t->write.TableData, t->serialNo,
                           std::move(text), std::move(back));
        break;
      case Try::Kind::kBatch:
        link_.GrpcBatchRun(t->ctx, t->caller.ProjectId, t->serviceId, t->tableId, t->ids, t->serialNo, std::move(text),
                           std::move(back));
        break;
    }
  } catch (...) {
    const std::string what = exec::CurrentFault();
    logger::WithContext(t->ctx).Errorf("指令处理异常: %s", what);
    finish(t, faultError(what));
  }
}

void CommandRoad::finish(const std::shared_ptr<Try>& t, Result<json::Value> out) {
  if (t->finished.exchange(true)) return;
  const bool ok = !out.err;
  const Context& ctx = t->ctx;
  // B: the command-log row, written even when the caller has gone.
  if (t->logRow) {
    guarded(ctx, "保存指令日志", [&] {
      entity::DriverInstructLogSchema& row = *t->logRow;
      if (ok) {
        row.Status = "成功";
        row.Desc = t->kind == Try::Kind::kTag ? "数据点写入执行成功" : "指令执行成功";
      } else {
        row.Desc = errText(out.err);
      }
      row.Time = nowText();
      Bounded own = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
      if (Error e = records_.CreateLog(own.ctx, t->caller.ProjectId, row)) {
        logger::WithContext(ctx).Errorf("保存项目[%s]、指令日志错误, %s", t->caller.ProjectId, e.Text());
      }
    });
  }
  // A: the audit entry and the final trigger; the caller may have gone, so they run within a bound of their own.
  Bounded end = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
  t->entry.Message = ok ? kSuccessText : redText(out.err);
  if (t->kind != Try::Kind::kBatch) {
    trigger(end.ctx, t->caller, t->table(), t->record(), ok ? "success" : "fail", t->request);
  }
  guarded(ctx, "保存指令执行日志", [&] {
    if (Error err = writeLog(end.ctx, t->caller, t->entry)) {
      if (t->kind == Try::Kind::kCommand) {
        logger::WithContext(ctx).Errorf("保存指令执行日志错误, %s", err.Text());
      } else if (t->kind == Try::Kind::kTag) {
        logger::WithContext(ctx).Warnf("保存写数据点执行日志错误, %s", err.Text());
      } else {
        logger::WithContext(ctx).Warnf("保存指令执行日志错误, %s", err.Text());
      }
    }
  });
  Done<json::Value> done = std::move(t->done);
  if (done) done(std::move(out));
}

void CommandRoad::retry(const Context& ctx, const std::string& projectId, int64_t n,
                        std::function<std::shared_ptr<Try>()> make,
                        std::function<void(const Result<json::Value>&)> each, Done<json::Value> done) {
  struct Loop {
    Context ctx;
    std::string project;
    int64_t left;
    std::function<std::shared_ptr<Try>()> make;
    std::function<void(const Result<json::Value>&)> each;
    Done<json::Value> done;
    std::optional<Result<json::Value>> last;  // the outcome of the try before the next one, while it is queued
  };
  auto loop =
      std::make_shared<Loop>(Loop{ctx, projectId, n, std::move(make), std::move(each), std::move(done), std::nullopt});
  // A named step, so that each try can start the next; the loop does not refer to itself.
  struct Step {
    CommandRoad* road;
    void operator()(const std::shared_ptr<Loop>& loop) const {
      // The service began to stop, or the caller left, while this try was queued: the caller gets the last try's
      // outcome; a first try after the stop never starts.
      if (road->stopped() || (loop->last && loop->ctx.Done())) {
        if (loop->last) return loop->done(*std::exchange(loop->last, std::nullopt));
        return loop->done(codes::RoadStopped());
      }
      loop->last.reset();
      std::shared_ptr<Try> t;
      try {
        t = loop->make();
      } catch (...) {
        // No try could even be set up: the caller still gets an answer.
        return loop->done(faultError(exec::CurrentFault()));
      }
      t->done = [road = road, loop](Result<json::Value> r) {
        if (loop->each) guarded(loop->ctx, "记录批量执行结果", [&] { loop->each(r); });
        // A caller that has gone, a batch that stopped, or any command once the service stops gets no more tries.
        if (!r.err || loop->left <= 0 || loop->ctx.Done() || road->stopped()) return loop->done(std::move(r));
        --loop->left;
        loop->last = std::move(r);
        road->postFor(loop->project, [road, loop] { Step{road}(loop); });
      };
      road->run(std::move(t));
    }
  };
  Step{this}(loop);
}

// ---- commands and data-point writes ----

void CommandRoad::Run(const Context& ctx, const Caller& caller, const entity::Command& cmd, Done<json::Value> done) {
  // Before anything is read or written.
  if (Error err = CheckRetry(cmd.Retry)) return done(err);
  auto make = [this, ctx, caller, cmd] {
    // Every try works on its own copy of the request.
    auto t = std::make_shared<Try>(*this, Try::Kind::kCommand, ctx, std::chrono::milliseconds(0));
    t->caller = caller;
    t->cmd = cmd;
    t->request = json::ToValue(cmd);
    t->entry = commandEntry(cmd, caller);
    return t;
  };
  // Refused at the door before anything is read or written, as a bad body is; a wait there that ends is a failed
  // command with its audit entry.
  admit(
      ctx, caller.ProjectId, kSingleFlow,
      [this, ctx, projectId = caller.ProjectId, n = cmd.Retry, make = std::move(make), done]() mutable {
        retry(ctx, projectId, n, std::move(make), nullptr, std::move(done));
      },
      [done](Error err) { done(err); },
      [this, ctx, caller, cmd, done](Error err) {
        writeFailed(ctx, caller, commandEntry(cmd, caller), err);
        done(err);
      });
}

void CommandRoad::WriteTag(const Context& ctx, const Caller& caller, const entity::WriteTag& w,
                           Done<json::Value> done) {
  auto t = std::make_shared<Try>(*this, Try::Kind::kTag, ctx, std::chrono::milliseconds(0));
  t->caller = caller;
  t->write = w;
  t->request = json::ToValue(w);
  t->entry = auditEntry("发送指令", "发送数据点", w.Table, caller, json::Value{{"id", w.ID}, {"params", w.Params}});
  t->entry.TableData = entitys::Object(json::Value{{"id", w.TableData}});
  t->done = done;
  admit(
      ctx, caller.ProjectId, kSingleFlow,
      [this, t, done]() mutable {
        if (stopped()) {
          t->finished = true;
          return done(codes::RoadStopped());
        }
        run(std::move(t));
      },
      [t, done](Error err) {
        // Refused at the door: no try, so no end action either.
        t->finished = true;
        done(err);
      },
      [this, t, done](Error err) {
        t->finished = true;
        writeFailed(t->ctx, t->caller, t->entry, err);
        done(err);
      });
}

// ---- batches ----

void CommandRoad::BatchRun(const Context& ctx, const Caller& caller, const entity::BatchRunConfig& cfg,
                           Done<std::string> done) {
  admit(
      ctx, caller.ProjectId, kBatchFlow,
      [this, ctx, caller, cfg, done] {
        if (stopped()) return done(codes::RoadStopped());
        startBatch(ctx, caller, cfg, done);
      },
      [done](Error err) { done(err); },
      [this, ctx, caller, cfg, done](Error err) {
        batchFailed(ctx, caller, cfg, err);
        done(err);
      });
}

void CommandRoad::batchFailed(const Context& ctx, const Caller& caller, const entity::BatchRunConfig& cfg,
                              const Error& err) {
  // The batch's own audit entry, written only when the request fails.
  guarded(ctx, "保存日志数据", [&] {
    entity::Command cmd = cfg.Command;
    cmd.Signatures = cfg.Signatures;
    cmd.Authorizers = cfg.Authorizers;
    entitys::LogSchema entry = auditEntry("批量发送指令", errText(err), cfg.TableId, caller, commandData(cmd));
    entry.TableData = entitys::Object(json::Value{{"ids", cfg.TableDataIds}});
    addSignatures(entry, cmd);
    Bounded end = bounded(carryValues(ctx, Context::Background()), opts_.EndActionTimeout);
    if (Error e = platform_.CreateLog(end.ctx, caller.ProjectId, entry)) {
      logger::WithContext(ctx).Warnf("保存日志数据错误:%s", e.Text());
    }
  });
}

void CommandRoad::startBatch(const Context& ctx, const Caller& caller, const entity::BatchRunConfig& cfg,
                             Done<std::string> done) {
  const std::string& projectId = caller.ProjectId;
  entity::Command cmd = cfg.Command;
  cmd.Signatures = cfg.Signatures;
  cmd.Authorizers = cfg.Authorizers;

  auto refuse = [&](const Error& err) {
    batchFailed(ctx, caller, cfg, err);
    done(err);
  };

  std::vector<std::string> ids;
  Error err = [&]() -> Error {
    if (cfg.TableId.empty()) return errors::New400Response(codes::kBatchTableIdEmpty, "指令配置中工作表id为空");
    if (Error e = CheckRetry(cmd.Retry)) return e;
    if (!cfg.TableDataIds.empty()) {
      ids = cfg.TableDataIds;
    } else {
      sqlstore::QueryOption query;
      if (Error e = json::UnmarshalUntil(cfg.Query, query, json::Limits{opts_.QueryElements, opts_.QueryDepth},
                                         [&ctx] { return ctx.Done(); }))
        return codes::WrapEmptyData(e, codes::kBatchQueryInvalid);
      std::vector<TableDataSchema> records;
      if (Error e = platform_.QueryTableDataByTableId(ctx, projectId, cfg.TableId, query, records)) return e;
      ids.reserve(records.size());
      for (auto& r : records) ids.push_back(std::move(r.ID));
    }
    if (ids.empty()) return errors::New400Response(codes::kBatchRecordsEmpty, "绑定的资产或者筛选出的资产为空");
    if (cfg.Type != "sync" && cfg.Type != "async" && cfg.Type != "all") {
      return errors::New400Response(codes::kBatchTypeUnknown, "指令配置中类型未找到");
    }
    return nullptr;
  }();
  if (err) return refuse(err);

  const std::string batchId = NewRequestID();
  // The batch outlives the request: the caller's values, the service's life.
  const Context work = carryValues(ctx, root_);

  if (cfg.Type == "all") {
    auto log = std::make_shared<std::shared_ptr<BatchLog>>();
    auto make = [this, work, caller, tableId = cfg.TableId, ids, cmd] {
      auto t = std::make_shared<Try>(*this, Try::Kind::kBatch, work, opts_.BatchTryTimeout);
      t->caller = caller;
      t->tableId = tableId;
      t->ids = ids;
      t->cmd = cmd;
      t->request = json::ToValue(cmd);
      entitys::List<json::Value> records = entitys::List<json::Value>::Empty();
      for (const auto& id : ids) records.push_back(json::Value{{"id", id}});
      t->entry = auditEntry("发送指令", "发送指令", tableId, caller, commandData(cmd));
      t->entry.TableDatas = records;
      return t;
    };
    // The log appears with the first finished try.
    auto each = [this, log, batchId, projectId](const Result<json::Value>& r) {
      if (!*log) {
        *log = std::make_shared<BatchLog>(projectId);
        std::lock_guard<std::mutex> l(batches_->mu);
        batches_->logs[batchId] = *log;
      }
      std::lock_guard<std::mutex> l((*log)->mu);
      (*log)->entries["batchRun"] = r.err ? errText(r.err) : kBatchOk;
    };
    retry(work, projectId, cmd.Retry, std::move(make), std::move(each),
          [this, batchId, done = std::move(done)](Result<json::Value>) {
            armCleanup(batchId);
            done(batchId);
          });
    return;
  }

  auto r = std::make_shared<Records>(*this);
  r->ctx = work;
  r->caller = caller;
  r->tableId = cfg.TableId;
  r->ids = std::move(ids);
  r->cmd = cmd;
  r->log = std::make_shared<BatchLog>(projectId);
  {
    std::lock_guard<std::mutex> l(batches_->mu);
    batches_->logs[batchId] = r->log;
  }
  const std::size_t lanes =
      cfg.Type == "sync" ? 1 : std::min(r->ids.size(), std::max<std::size_t>(1, opts_.BatchInFlight));
  // Each lane takes the next record once its last one is over, so a batch has at most `lanes` tries under way
  // and queues no task per record; lanes of every batch share the runner's queue in turn.
  // The lanes are the batch flow of the project: its single commands take turns with them.
  for (std::size_t i = 0; i < lanes; ++i) {
    postNext(projectId, [this, r] { runRecord(r, r->next.fetch_add(1)); });
  }
  armCleanup(batchId);
  done(batchId);
}

void CommandRoad::runRecord(const std::shared_ptr<Records>& r, std::size_t k) {
  if (k >= r->ids.size() || r->ctx.Done()) return;
  const std::string id = r->ids[k];
  auto make = [this, r, id] {
    auto t = std::make_shared<Try>(*this, Try::Kind::kCommand, r->ctx, opts_.BatchTryTimeout);
    t->caller = r->caller;
    t->cmd = r->cmd;
    t->cmd.Table = r->tableId;
    t->cmd.TableData = id;
    t->request = json::ToValue(t->cmd);
    t->entry = commandEntry(t->cmd, r->caller);
    return t;
  };
  auto each = [r, id](const Result<json::Value>& res) {
    std::lock_guard<std::mutex> l(r->log->mu);
    r->log->entries[id] = res.err ? errText(res.err) : kBatchOk;
  };
  retry(r->ctx, r->caller.ProjectId, r->cmd.Retry, std::move(make), std::move(each), [this, r](Result<json::Value>) {
    postNext(r->caller.ProjectId, [this, r] { runRecord(r, r->next.fetch_add(1)); });
  });
}

void CommandRoad::armCleanup(const std::string& batchId) {
  if (opts_.Timers == nullptr) return;
  std::weak_ptr<Batches> weak = batches_;
  // Held while the timer is registered, so its callback finds its own entry.
  std::lock_guard<std::mutex> l(batches_->mu);
  const auto timer = opts_.Timers->After(opts_.BatchLogLife, [weak, batchId] {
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
