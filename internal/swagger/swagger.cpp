/*
 * Builds the REST API description as one JSON tree and returns it as indented text. Doc() starts
 * from SwaggerInfo and hangs three parts on it: the operations from Paths(), the object schemas
 * from Definitions() and the token header scheme. The parts are tied together by name alone: Ref()
 * writes a pointer to a definition without looking it up, and Operation() names the security
 * scheme that Doc() declares. The routes are written out by hand, apart from their registration in
 * router.cpp, so a changed route has to be changed in both places. Nothing is kept between calls.
 */
#include "internal/swagger/swagger.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace dms::swagger {

// Only plain HTTP is served (no TLS on any listener).
const Info SwaggerInfo{"", "/driver", {"http"}, "驱动管理管理服务", "驱动管理接口文档", "swagger"};

namespace {

using J = nlohmann::ordered_json;

// `name` must be a key that Definitions() fills, spelled alike: a wrong one still builds and
// leaves a dangling reference in the document. "entity.Driver" gives {"$ref":
// "#/definitions/entity.Driver"}.
J Ref(std::string_view name) { return J{{"$ref", "#/definitions/" + std::string(name)}}; }
J Str() { return J{{"type", "string"}}; }
J Obj() { return J{{"type", "object"}}; }
J ArrayOf(J items) { return J{{"type", "array"}, {"items", std::move(items)}}; }
// The ordered JSON type keeps the properties in the order given; a repeated name would overwrite
// the earlier schema in its place. No "required" list is written, so each property counts as
// optional, which lets one definition describe both a whole record and the partial body of a
// PATCH.
J Props(std::initializer_list<std::pair<const char*, J>> props) {
  J p = J::object();
  for (const auto& [k, v] : props) p[k] = v;
  return J{{"type", "object"}, {"properties", p}};
}

// The keys are what Ref() points to, so renaming one means renaming its references here and in
// Paths(). References are plain text, so the order of the entries does not matter to them.
J Definitions() {
  J d = J::object();
  d["errors.ResponseError"] =
      Props({{"code", {{"type", "integer"}}}, {"message", Str()}, {"field", Str()}, {"detail", Str()}});
  d["schema.StatusResult"] = Props({{"status", {{"type", "string"}, {"enum", {"OK", "ERROR", "FAIL"}}}}});
  d["schema.IDResult"] = Props({{"id", Str()}});
  d["schema.InsertedIDResult"] = Props({{"InsertedID", Str()}});
  d["entitys.UserSchema"] = Props({{"id", Str()}, {"name", Str()}, {"phone", Str()}, {"email", Str()}});
  d["entitys.TableSchema"] = Props({{"id", Str()}, {"title", Str()}, {"schema", Obj()}});
  d["entity.ElectronicSignature"] =
      Props({{"username", Str()}, {"authorizer", ArrayOf(Str())}, {"causeDescription", Str()}});
  // Shared by the batch request and the instruction record below: a property added here shows up
  // in both.
  d["entity.Command"] = Props({{"table", Str()},
                               {"tableData", Str()},
                               {"name", Str()},
                               {"retry", {{"type", "integer"}}},
                               {"params", Obj()},
                               {"paramsScript", Str()},
                               {"signatures", ArrayOf(Ref("entity.ElectronicSignature"))},
                               {"authorizers", ArrayOf(Str())}});
  d["entity.BatchRunConfig"] = Props({{"tableId", Str()},
                                      {"tableDataIds", ArrayOf(Str())},
                                      {"query", Str()},
                                      {"type", {{"type", "string"}, {"enum", {"all", "sync", "async"}}}},
                                      {"command", Ref("entity.Command")},
                                      {"signatures", ArrayOf(Ref("entity.ElectronicSignature"))},
                                      {"authorizers", ArrayOf(Str())}});
  // "params" has an empty schema, which admits any JSON value, where Obj() would admit objects
  // only.
  d["entity.WriteTag"] = Props({{"table", Str()}, {"tableData", Str()}, {"id", Str()}, {"params", J::object()}});
  d["entity.DriverInstallParam"] = Props({{"id", Str()}, {"projectId", Str()}, {"url", Str()}, {"instanceId", Str()}});
  d["entity.Driver"] = Props({{"id", Str()}, {"name", Str()}});
  d["entity.DriverInfo"] = Props({{"name", Str()},
                                  {"driverId", Str()},
                                  {"driverType", Str()},
                                  {"description", Str()},
                                  {"version", Str()},
                                  {"localVersion", Str()},
                                  {"url", Str()}});
  // Copied into each of the three stages below, so the stages share no node of the tree.
  J num = {{"type", "number"}};
  d["entity.InstallInfo"] =
      Props({{"id", Str()},
             {"err", Str()},
             {"download", Props({{"progress", num}, {"url", Str()}, {"err", Str()}})},
             {"install", Props({{"progress", num}, {"name", Str()}, {"err", Str()}})},
             {"run", Props({{"progress", num}, {"name", Str()}, {"outInfo", Str()}, {"err", Str()}})}});
  // "tableData" changes shape between definitions: an object here, a string id in the command and
  // tag requests, and an array of objects in the instruction record.
  d["entity.DriverEventSchema"] = Props({{"id", Str()},
                                         {"event", Str()},
                                         {"table", Ref("entitys.TableSchema")},
                                         {"tableData", Obj()},
                                         {"data", J::object()},
                                         {"time", Str()}});
  d["entity.DriverInstanceSchema"] = Props({{"id", Str()},
                                            {"name", Str()},
                                            {"groupId", Str()},
                                            {"driverType", Str()},
                                            {"runMode", {{"type", "string"}, {"enum", {"one", "cluster", "node"}}}},
                                            {"state", Str()},
                                            {"user", Ref("entitys.UserSchema")},
                                            {"disable", {{"type", "boolean"}}},
                                            {"isDriverTemplate", {{"type", "boolean"}}},
                                            {"device", Obj()},
                                            {"template", Obj()},
                                            {"createTime", Str()},
                                            {"url", Str()},
                                            {"autoReload", Obj()},
                                            {"distributed", Str()}});
  d["entity.DriverInstructLogSchema"] =
      Props({{"id", Str()}, {"type", Str()}, {"serialNo", Str()}, {"status", Str()}, {"desc", Str()}, {"time", Str()}});
  d["entity.DriverInstructSchema"] = Props({{"id", Str()},
                                            {"user", Ref("entitys.UserSchema")},
                                            {"table", Ref("entitys.TableSchema")},
                                            {"tableData", ArrayOf(Obj())},
                                            {"command", Ref("entity.Command")},
                                            {"tag", Ref("entity.WriteTag")},
                                            {"logs", ArrayOf(Ref("entity.DriverInstructLogSchema"))},
                                            {"time", Str()}});
  return d;
}

// Swagger 2.0 describes a body by a nested "schema" but any other parameter by type keys on the
// parameter itself, hence the two branches. With the default type, an "id" in "path" ends up as
// name, in, description, required and "type": "string", all on one level.
J Param(const char* name, const char* in, const char* desc, bool required, J type = Str()) {
  J p = {{"name", name}, {"in", in}, {"description", desc}, {"required", required}};
  // The view makes this a comparison of text; two plain char pointers would be compared by
  // address.
  if (std::string_view(in) == "body") {
    p["schema"] = std::move(type);
  } else {
    for (auto& [k, v] : type.items()) p[k] = v;
  }
  return p;
}

// Wraps what differs between routes in what they share: the token requirement, JSON both ways, the
// optional project header and the error answers. `ok` is the schema of the 200 answer. With an
// empty `params` the operation still lists the project header.
J Operation(const char* tag, const std::string& summary, std::vector<J> params, J ok) {
  // J::array is spelled out because a braced list of string-led pairs turns into an object, while
  // "security" has to be an array of objects. The name must match the key under
  // "securityDefinitions" in Doc(); the empty inner array is the scope list, which an API key does
  // not use.
  J op = {{"security", J::array({J{{"ApiKeyAuth", J::array()}}})},
          {"consumes", {"application/json"}},
          {"produces", {"application/json"}},
          {"tags", {tag}},
          {"summary", summary}};
  // An explicit array again, so that push_back can append the route's own parameters behind the
  // header.
  J ps = J::array({Param("x-request-project", "header", "项目ID, 默认default", false)});
  for (auto& p : params) ps.push_back(std::move(p));
  op["parameters"] = std::move(ps);
  auto err = [](const char* desc) { return J{{"description", desc}, {"schema", Ref("errors.ResponseError")}}; };
  J responses = J::object();
  responses["200"] = {{"description", "OK"}, {"schema", std::move(ok)}};
  responses["400"] = err("Bad Request");
  responses["401"] = err("Unauthorized");
  responses["500"] = err("Internal Server Error");
  op["responses"] = std::move(responses);
  return op;
}

// What the list routes' "query" parameter holds.
constexpr const char* kQueryHelp =
    "查询条件, 一个 JSON 对象, 每个键都可省略:\n"
    "- project: 要返回的字段, 字段名对 1, 如 {\"id\":1,\"name\":1}\n"
    "- filter: 过滤条件, 字段名对值 (相等)、列表 (其中之一) 或运算符, 如 {\"groupId\":\"g1\"}、"
    "{\"id\":{\"$in\":[\"a\",\"b\"]}}\n"
    "- sort: 排序, 字段名对 1 (升序) 或 -1 (降序), 如 {\"time\":-1}\n"
    "- skip: 跳过的条数, 只与 limit 一起生效\n"
    "- limit: 最多返回的条数\n"
    "- withCount: 为 true 时统计总数, 在响应头 count 中返回 (否则为 0)\n"
    "例: {\"project\":{\"id\":1,\"time\":1},\"filter\":{},\"sort\":{\"time\":-1},\"skip\":0,\"limit\":10,"
    "\"withCount\":true}";

// Paths are relative to the base path, as the router's are to its group: with base path "/driver",
// the entry "/driver/list" is served at "/driver/driver/list". A ":id" of the router is written
// "{id}" here, and each such path needs a parameter named "id" to go with it.
J Paths() {
  J paths = J::object();
  const char* kDriver = "驱动管理";
  auto id = [](const char* desc) { return Param("id", "path", desc, true); };
  auto body = [](const char* def) { return Param("body", "body", "body", true, Ref(def)); };
  // Passed by value to each use, so it is copied and stays whole for the loop at the end; moving
  // it into one operation would empty it for the next.
  J status = Ref("schema.StatusResult");
  // Indexing an absent path adds a null, which the method key then turns into an object. The
  // reference is used up within the statement, before another path is inserted.
  paths["/driver/{id}/change/config"]["post"] = Operation(kDriver, "重启驱动", {id("驱动实例组id")}, status);
  paths["/driver/list"]["get"] = Operation(kDriver, "查询驱动列表", {}, ArrayOf(Ref("entity.Driver")));
  // The driver's own result, passed on as it came: any JSON value.
  J result = {
      {"description",
       "驱动返回的结果(RunResult 的 result), 原样返回, 可为任意 JSON 值; retry 小于 0 时不执行, 为 null"},
      {"example", {{"accepted", true}, {"record", "r1"}, {"serialNo", "7c1e0c84-0a1b-4c2f-9d3e-5f6a7b8c9d0e"}}}};
  paths["/driver/command"]["post"] = Operation(kDriver, "执行指令", {body("entity.Command")}, result);
  paths["/driver/batchRun"]["post"] =
      Operation(kDriver, "批量执行指令", {body("entity.BatchRunConfig")},
                J{{"type", "string"}, {"description", "批量指令id(36 位 UUID), 用于查询批量指令日志"}});
  // The keys of the answer are not fixed, so only the type of its values is given: a map from any
  // name to a string.
  paths["/driver/batchRunLog/{id}"]["get"] = Operation(kDriver, "查询批量指令日志", {id("批量指令id")},
                                                       J{{"type", "object"}, {"additionalProperties", Str()}});
  paths["/driver/{id}/tag"]["post"] =
      Operation(kDriver, "执行数据点写入", {id("id"), body("entity.WriteTag")}, J::object());
  paths["/driver/{id}/schema"]["get"] = Operation(kDriver, "查询驱动schema", {id("驱动id")}, Str());
  paths["/driver/{id}/debug"]["post"] =
      Operation(kDriver, "驱动调试", {id("驱动实例组id"), Param("body", "body", "body", true, Obj())}, J::object());
  paths["/driver"]["get"] = Operation(kDriver, "查询驱动安装包列表", {}, ArrayOf(Ref("entity.DriverInfo")));
  paths["/installInfo/{id}"]["get"] =
      Operation(kDriver, "查询安装进度日志信息", {id("安装id")}, Ref("entity.InstallInfo"));
  paths["/driver/install"]["post"] = Operation(kDriver, "根据项目id、驱动id或者驱动下载链接安装驱动",
                                               {body("entity.DriverInstallParam")}, Ref("schema.IDResult"));

  // One row per record type with the same six operations, the counterpart of family() in
  // router.cpp. `noun` goes into the summaries and `def` names the schema of the record, both as
  // request body and as answer.
  struct Family {
    const char* path;
    const char* tag;
    const char* noun;
    const char* def;
  };
  const Family families[] = {
      {"/driverInstance", "驱动实例管理", "驱动实例", "entity.DriverInstanceSchema"},
      {"/instruct", "指令日志", "指令记录", "entity.DriverInstructSchema"},
      {"/instructLog", "驱动指令日志", "指令反馈", "entity.DriverInstructLogSchema"},
      {"/event", "驱动事件管理", "驱动事件", "entity.DriverEventSchema"},
  };
  for (const auto& f : families) {
    // A std::string, since + cannot join a literal and a char pointer.
    const std::string n = f.noun;
    // "/event" gives "/event/{id}": the list and create operations go under the first, the four on
    // a single record under the second.
    const std::string one = std::string(f.path) + "/{id}";
    // Filled apart and inserted afterwards: references into an ordered map do not survive an insertion.
    J group = J::object(), item = J::object();
    // The filter travels as JSON text in one string parameter, so its inner structure can only be
    // told in the description.
    group["get"] = Operation(f.tag, "根据过滤器查询" + n + "数据", {Param("query", "query", kQueryHelp, false)},
                             ArrayOf(Ref(f.def)));
    // Has to follow the assignment above, which replaces the whole "get" node, and precede the
    // move of `group` into `paths`.
    group["get"]["responses"]["200"]["headers"] = {{"count", {{"type", "integer"}, {"description", "总数"}}}};
    item["get"] = Operation(f.tag, "根据id查询" + n + "数据", {id("id")}, Ref(f.def));
    group["post"] = Operation(f.tag, "保存一条" + n + "数据到数据库", {body(f.def)}, Ref("schema.InsertedIDResult"));
    item["patch"] = Operation(f.tag, "根据id更新" + n + "数据", {id("id"), body(f.def)}, status);
    item["put"] = Operation(f.tag, "根据id及数据替换原有" + n + "数据", {id("id"), body(f.def)}, status);
    item["delete"] = Operation(f.tag, "根据id从数据库删除一条" + n + "数据", {id("id")}, status);
    paths[f.path] = std::move(group);
    paths[one] = std::move(item);
  }
  return paths;
}

}  // namespace

// `version` is copied into the tree and must be valid UTF-8, as dump() throws on malformed text.
std::string Doc(std::string_view version) {
  J d = {{"schemes", SwaggerInfo.Schemes},
         {"swagger", "2.0"},
         {"info",
          {{"description", SwaggerInfo.Description},
           {"title", SwaggerInfo.Title},
           {"contact", J::object()},
           {"version", version}}},
         {"host", SwaggerInfo.Host},
         {"basePath", SwaggerInfo.BasePath}};
  // Added after the header fields, so they also come after them in the output: the tree keeps
  // insertion order.
  d["paths"] = Paths();
  d["definitions"] = Definitions();
  // The token middleware reads "Bearer <token>": a bare token is "未找到令牌". The viewer renders the text as
  // Markdown: the code spans keep "<token>" from being taken for a tag.
  d["securityDefinitions"] = {
      {"ApiKeyAuth",
       {{"type", "apiKey"},
        {"name", "Authorization"},
        {"in", "header"},
        {"description",
         "在 Value 中输入 `Bearer <token>`: Bearer、一个空格, 再接令牌. Type `Bearer <token>`, not the bare token: "
         "只填令牌时每个请求都得到 401 \"未找到令牌\"."}}}};
  return d.dump(4);
}

}  // namespace dms::swagger
