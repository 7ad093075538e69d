// Probe of the template expressions: evaluates one template against a flow run's variables and prints the value.
//
//   expr-probe TEMPLATE [VARIABLES] [--now "YYYY-MM-DD HH:MM:SS"] [--redis HOST:PORT] [--files DIR]
//
// VARIABLES is a JSON document (default {}). A template that is one expression prints that expression's value as
// JSON; any other prints the text with every expression replaced. A failure prints "error: TEXT" (with the code of
// a coded error, "error 100040003: TEXT") and exits with 1; bad arguments exit with 2.
//
// Users, departments and system variables are read from the Redis given with --redis (there is no platform
// connection: a record missing from Redis fails); table definitions and records are not available.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>

#include "jsrun/jsrun.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/parse.h"
#include "service/interfaces/fake/fake.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "service/util/timex/timex.h"

int main(int argc, char** argv) {
  using namespace dms;
  CLI::App app{"Evaluates a template expression"};
  std::string tmpl;
  std::string variables = "{}";
  std::string now;
  std::string redis_addr;
  std::string files_root;
  app.add_option("template", tmpl, "the template")->required();
  app.add_option("variables", variables, "the flow run's variables, a JSON document");
  app.add_option("--now", now, "the local time the system-time expressions read");
  app.add_option("--redis", redis_addr, "Redis holding the cached users, departments and system variables");
  app.add_option("--files", files_root, "folder holding packages/*.js");
  CLI11_PARSE(app, argc, argv);

  json::Value parsed;
  if (Error err = json::Unmarshal(variables, parsed)) {
    std::cerr << "variables must be a JSON document: " << err.Text() << "\n";
    return 2;
  }
  if (!now.empty()) {
    auto t = timex::ParseLocalTime(now);
    if (t.err) {
      std::cerr << "--now: " << t.err.Text() << "\n";
      return 2;
    }
    timex::SetNowFunc([at = t.value()] { return at; });
  }

  jsrun::Options opts;
  opts.files_root = files_root;
  opts.engine.threads = 1;
  auto runner = jsrun::Runner::New(opts);
  if (runner.err) {
    std::cerr << runner.err.Text() << "\n";
    return 1;
  }

  cache::user::Cache users;
  cache::department::Cache depts;
  cache::system_variable::Cache sysvars;
  auto platform = std::make_shared<interfaces::fake::Recorder>();
  platform->Set("Get", interfaces::fake::Answer::Fail("no platform connection"));

  auto rec = std::make_shared<flow::expr::Context>();
  rec->Variables = variables;
  rec->DataClient = platform;
  rec->Users = &users;
  rec->Departments = &depts;
  rec->SystemVariables = &sysvars;
  rec->Scripts = runner.value().get();
  if (!redis_addr.empty()) {
    redisdb::Redis cfg;
    cfg.Addrs = {redis_addr};
    auto cli = redisdb::NewRedisDB(cfg);
    if (cli.err) {
      std::cerr << "--redis: " << cli.err.Text() << "\n";
      return 2;
    }
    rec->RedisClient = std::move(cli.value());
  }

  auto value = flow::expr::Render(flow::expr::WithContext(Context::Background(), rec), tmpl);
  int rc = 0;
  if (value.err) {
    const auto* re = errors::AsResponse(value.err);
    std::cout << "error" << (re != nullptr ? " " + std::to_string(re->Code) : "") << ": " << value.err.Text() << "\n";
    rc = 1;
  } else {
    json::Ordered out{value.value()};
    auto text = json::Marshal(out);
    std::cout << (text.err ? "error: " + text.err.Text() : text.value()) << "\n";
    rc = text.err ? 1 : 0;
  }
  return rc;
}
