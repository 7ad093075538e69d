// The API description: every route of the table, with its tag, security, project header and error answers.
#include "internal/swagger/swagger.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace dms::swagger {
namespace {

TEST(SwaggerDoc, DescribesTheWholeRouteTable) {
  const auto doc = nlohmann::ordered_json::parse(Doc());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/driver");
  EXPECT_EQ(doc["schemes"], nlohmann::json({"http", "https"}));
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

}  // namespace
}  // namespace dms::swagger
