/*
 * Computes the values of previous-node variables, scripts, system times and system variables when
 * a flow runs. WithContext puts the record in the request context; all these Call methods but the
 * system time's read it back through GetContext and fail when it is absent. A previous-node
 * variable is sought in the run's Variables first, then through a cached record that its path
 * refers to. A script evaluates its nested expressions before handing their values to the runner
 * as bound names.
 */
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jsrun/jsrun.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expr/jsonpath.h"
#include "service/logger/logger.h"
#include "service/util/timex/timex.h"

namespace dms::flow::expr {

namespace {

constexpr std::string_view kContextKey = "dms.flow.expr.context";
// The part's index is appended to form a JavaScript name, such as v__variable$1. A script's result
// is searched for the same prefix, so both uses must agree.
constexpr std::string_view kBoundPrefix = "v__variable$";

Error noContext() { return errors::New("模版表达式上下文未设置"); }
Error missing(const char* what) { return errors::New(errors::Sprintf("模版表达式上下文缺少%s", what)); }

std::string projectOf(const Context& rec) { return Lookup(rec.Variables, "#project").text; }

// Empty segments are kept: "a..b" gives "a", "" and "b", and empty input gives one empty segment.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t i = s.find(sep, from);
    out.emplace_back(s.substr(from, i == std::string_view::npos ? std::string_view::npos : i - from));
    if (i == std::string_view::npos) return out;
    from = i + 1;
  }
}

std::string join(const std::vector<std::string>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += segs[i];
  }
  return out;
}

// JSON text made fit to stand between double quotes: a JSON string body (quote, backslash and control characters
// escaped), so that the quoted whole reads back as the text itself.
std::string stringBody(const std::string& text) {
  // The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw.
  std::string quoted = json::Value(text).dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

template <class T>
Result<std::string> encode(const T& record) {
  return json::Marshal(record);
}

}  // namespace

dms::Context WithContext(const dms::Context& ctx, std::shared_ptr<const Context> record) {
  return ctx.WithValue(std::string(kContextKey), std::move(record));
}

const Context* GetContext(const dms::Context& ctx) {
  const std::any* v = ctx.Value(kContextKey);
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch, so the stored type must stay
  // exactly the shared_ptr to const Context that WithContext takes. The raw pointer returned does
  // not keep the record alive.
  const auto* p = std::any_cast<std::shared_ptr<const Context>>(v);
  return p != nullptr ? p->get() : nullptr;
}

Result<json::Value> prevNodeVariableExpr::Call(const dms::Context& ctx) const {
  const Context* rec = GetContext(ctx);
  if (rec == nullptr) return noContext();
  PathResult found = Lookup(rec->Variables, trimContent_);
  if (!found.exists) return fetch(ctx);
  const std::string& origin = originExpression_.str();
  // The variable is the whole template, so its value keeps its native type.
  if (origin == content_) return std::move(found.value);
  if (found.type != JsonType::kArray && found.type != JsonType::kObject) return std::move(found.value);
  const auto len = static_cast<int64_t>(origin.size());
  // A list or map at either edge of a longer template becomes its JSON text.
  if (start_ == 0 || end_ == len) return json::Value(found.text);
  // Between quotes the JSON text is escaped to fit: in {"a":"{{x}}"} with x = {"k":1} the value is
  // {\"k\":1}. The offsets are tested first so that both neighbouring bytes exist.
  if (start_ > 0 && end_ < len && origin[start_ - 1] == '"' && origin[end_] == '"') {
    return json::Value(stringBody(found.text));
  }
  return std::move(found.value);
}

// Call must have found the record already, since it is dereferenced unchecked here. For the path
// "n1.#$user.name" the reference is "n1.#$user"; its "id" and "_tableName" come from the run's
// variables, and "name" is then looked up in the fetched record.
Result<json::Value> prevNodeVariableExpr::fetch(const dms::Context& ctx) const {
  const Context& rec = *GetContext(ctx);
  const std::string& path = trimContent_;
  if (path.find("#$") == std::string::npos) return errors::New(errors::Sprintf("模版[%s]变量未找到", path));
  std::vector<std::string> segs = split(path, '.');
  size_t at = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].starts_with("#$")) {
      at = i;
      break;
    }
  }
  if (at + 1 == segs.size()) return errors::New(errors::Sprintf("变量[%s]配置格式不正确", path));
  const std::string project = projectOf(rec);
  if (project.empty()) return errors::New("项目id变量为空");
  const std::string ref = join(segs, 0, at + 1);
  const std::string id = Lookup(rec.Variables, ref + ".id").text;
  if (id.empty()) return errors::New(errors::Sprintf("项目[%s]变量[%s]ID变量为空", project, path));
  const std::string table = Lookup(rec.Variables, ref + "._tableName").text;
  if (table.empty()) return errors::New(errors::Sprintf("项目[%s]变量[%s]表名变量为空", project, path));
  if (!rec.RedisClient) return missing("Redis客户端");
  if (!rec.DataClient) return missing("数据客户端");
  redisdb::Client& cli = *rec.RedisClient;
  interfaces::DataAquisitionClient& dc = *rec.DataClient;

  // Each branch ends in JSON text, so one Lookup with the same path rules serves all record kinds.
  Result<std::string> body;
  if (table == "table") {
    if (rec.Tables == nullptr) return missing("工作表缓存");
    json::Value v;
    if (Error err = rec.Tables->GetTable(ctx, cli, dc, project, id, v)) {
      return errors::New(errors::Sprintf("查询工作表错误: %s", err.Text()));
    }
    body = encode(v);
  } else if (table == "user") {
    if (rec.Users == nullptr) return missing("用户缓存");
    auto u = rec.Users->Get(ctx, cli, dc, project, id);
    if (u.err) return errors::New(errors::Sprintf("查询用户错误: %s", u.err.Text()));
    body = encode(*u.value());
  } else if (table == "department" || table == "dept") {
    // "dept" is what the command trigger writes for a record's departments.
    if (rec.Departments == nullptr) return missing("部门缓存");
    auto d = rec.Departments->Get(ctx, cli, dc, project, id);
    if (d.err) return errors::New(errors::Sprintf("查询部门错误: %s", d.err.Text()));
    body = encode(*d.value());
  } else {
    // Any other name is taken as the id of the table that holds the record.
    if (rec.Tables == nullptr) return missing("工作表缓存");
    json::Value v;
    if (Error err = rec.Tables->GetTableData(ctx, cli, dc, project, table, id, v)) {
      return errors::New(errors::Sprintf("查询项目[%s] 表[%s] id[%s]错误: %s", project, table, id, err.Text()));
    }
    body = encode(v);
  }
  if (body.err) {
    return errors::New(errors::Sprintf("项目[%s]变量[%s]查询数据转字节错误,%s", project, path, body.err.Text()));
  }
  PathResult inRecord = Lookup(body.value(), join(segs, at + 1, segs.size()));
  if (!inRecord.exists) return errors::New(errors::Sprintf("项目[%s]变量[%s]变量不存在", project, path));
  return std::move(inRecord.value);
}

// Literals are copied into the source and other parts become bound names, so a quote or brace in a
// value does not alter the script's syntax. "{# {{a}} + 1 #}" has the parts " ", {{a}} and " + 1
// ", giving the body " v__variable$1 + 1 " with v__variable$1 bound to the value of a.
Result<json::Value> scriptExpr::Call(const dms::Context& ctx) const {
  std::string body;
  json::Value bound = json::Value::object();
  for (size_t i = 0; i < children_.size(); ++i) {
    const Expr& part = *children_[i];
    if (dynamic_cast<const constExpr*>(&part) != nullptr) {
      body += part.Content();
      continue;
    }
    auto v = part.Call(ctx);
    if (v.err) return v.err;
    std::string name = std::string(kBoundPrefix) + std::to_string(i);
    bound[name] = std::move(v.value());
    body += name;
  }
  // The with statement makes the members of the bound object visible as plain names.
  const std::string handler = "function handler(param){with(param) {return " + body + " }}";
  std::vector<json::Value> args{std::move(bound)};
  const Context* rec = GetContext(ctx);
  if (rec == nullptr) return noContext();
  if (rec->Scripts == nullptr) return missing("脚本运行器");
  auto r = rec->Scripts->Run(ctx, projectOf(*rec), handler, args);
  if (r.err) return r.err;
  // A bound name in the result: it stood where the script took it for text, not for its value.
  if (r.value().text.find(kBoundPrefix) != std::string::npos) {
    // A nested expression inside the script's own quotes, as in "{{a}}", can end here, because its
    // name is then returned as literal text.
    return errors::New(errors::Sprintf("脚本 %s 模版表达式错误", content_));
  }
  if (r.value().undefined) return json::Value();
  return std::move(r.value().value);
}

Result<json::Value> systemTimeExpr::Call(const dms::Context&) const {
  // The clock is read once, so the date and the time of day belong to the same instant.
  const timex::CivilTime c = timex::Location::Local().Civil(timex::Now());
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day);
  if (VariablePath() == ".date") return json::Value(std::move(text));
  text += fmt::format(" {:02d}:{:02d}:{:02d}", c.Hour, c.Minute, c.Second);
  if (VariablePath().empty()) return json::Value(std::move(text));
  // Lookup splits at dots, so ".hour" is sought as "" and then "hour", misses the single key
  // ".hour" and ends in the error. A selector without a dot matches the key and gives the full
  // date and time.
  json::Value doc = json::Value::object();
  doc[VariablePath()] = text;
  auto encoded = json::Marshal(doc);
  if (!encoded.err) {
    PathResult found = Lookup(encoded.value(), VariablePath());
    if (found.exists) return std::move(found.value);
  }
  return errors::New(errors::Sprintf("变量[%s]不存在", VariablePath()));
}

Result<json::Value> systemVariableExpr::Call(const dms::Context& ctx) const {
  const Context* rec = GetContext(ctx);
  if (rec == nullptr) return noContext();
  const std::string project = projectOf(*rec);
  if (project.empty()) return errors::New("项目id变量为空");
  logger::Debugf("查询项目 %s 系统变量: %s", project, VariablePath());
  if (rec->SystemVariables == nullptr) return missing("系统变量缓存");
  if (!rec->RedisClient) return missing("Redis客户端");
  if (!rec->DataClient) return missing("数据客户端");
  // The id goes to the cache whole; unlike a previous-node path, it is not split at dots here.
  auto v = rec->SystemVariables->Get(ctx, *rec->RedisClient, *rec->DataClient, project, VariablePath());
  if (v.err) {
    return errors::New(errors::Sprintf("项目[%s]变量[%s]查询系统变量错误,%s", project, VariablePath(), v.err.Text()));
  }
  return v.value()->Value;
}

}  // namespace dms::flow::expr
