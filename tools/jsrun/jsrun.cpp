// Probe of the script runner: runs a handler script with JSON arguments, as often as asked, in one process.
//
//   jsrun SCRIPT [ARGS] [--repeat N] [--project P] [--timeout MS] [--heap-mb N] [--memory-mb N]
//         [--threads N] [--files DIR]
//
// ARGS is a JSON array of the handler's arguments (default []). Each call prints one line: the result as JSON with
// its text and the arguments after the call, or the error code and text. The exit code is 1 when a call failed.
#include "jsrun/jsrun.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

int main(int argc, char** argv) {
  using namespace dms;
  CLI::App app{"Runs a handler script through the script runner"};
  std::string script_path;
  std::string args_text = "[]";
  int repeat = 1;
  std::string project = "probe";
  int64_t timeout_ms = 60000;
  std::string files_root;
  size_t heap_mb = 512;
  size_t memory_mb = 512;
  size_t threads = 0;
  app.add_option("script", script_path, "script file")->required();
  app.add_option("args", args_text, "JSON array of arguments");
  app.add_option("--repeat", repeat, "calls to make");
  app.add_option("--project", project, "project the calls belong to");
  app.add_option("--timeout", timeout_ms, "time limit of one call, ms");
  app.add_option("--files", files_root, "folder holding packages/*.js");
  app.add_option("--heap-mb", heap_mb, "heap limit of each JS thread beside its engines' memory, MiB");
  app.add_option("--memory-mb", memory_mb, "memory one engine may hold, MiB (0: the heap limit alone)");
  app.add_option("--threads", threads, "JS threads (0: one per core, 2 to 16)");
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << script_path << "\n";
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string script = ss.str();

  json::Value args;
  if (Error err = json::Unmarshal(args_text, args); err || !args.is_array()) {
    std::cerr << "arguments must be a JSON array" << (err ? ": " + err.Text() : "") << "\n";
    return 2;
  }

  jsrun::Options opts;
  opts.timeout = std::chrono::milliseconds(timeout_ms);
  opts.files_root = files_root;
  opts.engine.heap_limit_bytes = heap_mb << 20;
  opts.engine.memory_limit_bytes = memory_mb << 20;
  opts.engine.threads = threads;
  auto runner = jsrun::Runner::New(opts);
  if (runner.err) {
    std::cerr << runner.err.Text() << "\n";
    return 1;
  }

  int rc = 0;
  for (int i = 0; i < repeat; ++i) {
    std::vector<json::Value> call_args(args.begin(), args.end());
    auto r = runner.value()->Run(Context::Background(), project, script, call_args);
    if (r.err) {
      const auto* re = errors::AsResponse(r.err);
      std::cout << "error " << (re != nullptr ? re->Code : 0) << ": " << r.err.Text() << "\n";
      rc = 1;
      continue;
    }
    json::Ordered out{json::Value::object()};
    out.value["result"] = r.value().undefined ? json::Value("undefined") : r.value().value;
    out.value["undefined"] = r.value().undefined;
    out.value["text"] = r.value().text;
    out.value["args"] = json::Value(call_args);
    auto text = json::Marshal(out);
    std::cout << (text.err ? text.err.Text() : text.value()) << "\n";
  }
  return rc;
}
