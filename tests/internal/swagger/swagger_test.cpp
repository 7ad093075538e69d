// The API description: every route of the table, with its tag, security, project header and error answers.
#include "internal/swagger/swagger.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace dms::swagger {
namespace {

TEST(SwaggerDoc, DescribesTheWholeRouteTable) {
  const auto doc = nlohmann::ordered_json::parse(Doc("v9.9.9"));
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/driver");
  // Only plain HTTP is served.
  EXPECT_EQ(doc["schemes"], nlohmann::json({"http"}));
  EXPECT_EQ(doc["info"]["version"], "v9.9.9");
  EXPECT_EQ(doc["info"]["title"], "驱动管理管理服务");
  EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"]["name"], "Authorization");
  EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"]["in"], "header");
  EXPECT_EQ(doc["paths"].size(), 19u);

  std::map<std::string, int> per_tag;
  int ops = 0;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      SCOPED_TRACE(method + " " + path);
      ++ops;
      ASSERT_EQ(op["tags"].size(), 1u);
      per_tag[op["tags"][0].get<std::string>()]++;
      EXPECT_TRUE(op["security"][0].contains("ApiKeyAuth"));
      const auto& header = op["parameters"][0];
      EXPECT_EQ(header["name"], "x-request-project");
      EXPECT_EQ(header["in"], "header");
      EXPECT_EQ(header["description"], "项目ID, 默认default");
      for (const char* code : {"400", "401", "500"}) {
        EXPECT_EQ(op["responses"][code]["schema"]["$ref"], "#/definitions/errors.ResponseError") << code;
      }
      for (const auto& p : op["parameters"]) {
        if (p.contains("schema") && p["schema"].contains("$ref")) {
          std::string ref = p["schema"]["$ref"];
          EXPECT_TRUE(doc["definitions"].contains(ref.substr(ref.rfind('/') + 1))) << ref;
        }
      }
    }
  }
  EXPECT_EQ(ops, 35);
  EXPECT_EQ(per_tag,
            (std::map<std::string, int>{
                {"驱动管理", 11}, {"驱动实例管理", 6}, {"驱动事件管理", 6}, {"指令日志", 6}, {"驱动指令日志", 6}}));
  const auto& item = doc["definitions"]["errors.ResponseError"]["properties"];
  for (const char* k : {"code", "message", "field", "detail"}) EXPECT_TRUE(item.contains(k)) << k;
  EXPECT_EQ(doc["paths"]["/event"]["get"]["summary"], "根据过滤器查询驱动事件数据");
  EXPECT_EQ(doc["paths"]["/instructLog/{id}"]["delete"]["summary"], "根据id从数据库删除一条指令反馈数据");
}

// What a newcomer reads in the viewer: how to type the token, what a list's query holds, what the command and
// batch routes answer.
TEST(SwaggerDoc, TellsWhatToTypeAndWhatComesBack) {
  const auto doc = nlohmann::ordered_json::parse(Doc("v1"));
  const std::string auth = doc["securityDefinitions"]["ApiKeyAuth"].value("description", "");
  EXPECT_NE(auth.find("`Bearer <token>`"), std::string::npos) << auth;

  for (const char* path : {"/driverInstance", "/instruct", "/instructLog", "/event"}) {
    SCOPED_TRACE(path);
    const auto& params = doc["paths"][path]["get"]["parameters"];
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[1]["name"], "query");
    EXPECT_EQ(params[1]["in"], "query");
    const std::string help = params[1]["description"];
    for (const char* field : {"project", "filter", "sort", "skip", "limit", "withCount"}) {
      EXPECT_NE(help.find(std::string("- ") + field + ":"), std::string::npos) << field << " in: " << help;
    }
    // Its example is a query option as the route decodes it.
    const std::string example = help.substr(help.find('{', help.rfind("\n")));
    const auto parsed = nlohmann::json::parse(example, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << example;
    EXPECT_EQ(parsed["sort"]["time"], -1);
  }

  // The command answers the driver's result as it came (any JSON value): no fixed type, and its own description.
  const auto& command = doc["paths"]["/driver/command"]["post"]["responses"]["200"]["schema"];
  EXPECT_FALSE(command.contains("type")) << command.dump();
  EXPECT_NE(command.value("description", "").find("result"), std::string::npos) << command.dump();
  // A batch answers its id as a JSON string, under a summary of its own.
  const auto& batch = doc["paths"]["/driver/batchRun"]["post"];
  EXPECT_NE(batch["summary"], doc["paths"]["/driver/command"]["post"]["summary"]);
  EXPECT_EQ(batch["responses"]["200"]["schema"]["type"], "string");
}

}  // namespace
}  // namespace dms::swagger
