// Probe of the script runner: runs a handler script with JSON arguments, as often as asked, in one process.
//
//   jsrun SCRIPT [ARGS] [--repeat N] [--project P] [--timeout MS] [--heap-mb N] [--memory-mb N]
//         [--threads N] [--files DIR] [--projects N | --churn N] [--expiry-s S] [--every-ms MS]
//
// With --projects N it calls the script once in each of N projects and prints the process's RSS before, after the
// calls (and per project) and once the engines' expiry has passed. With --churn N it calls N script texts (the
// script with a counter appended) one every --every-ms, printing the RSS every tenth of the way and at the end.
//
// ARGS is a JSON array of the handler's arguments (default []). Each call prints one line: the result as JSON with
// its text and the arguments after the call, or the error code and text. The exit code is 1 when a call failed.
#include "jsrun/jsrun.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace {

// The process's resident set, in MiB.
double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

}  // namespace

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
  int projects = 0;
  int churn = 0;
  int expiry_s = 0;
  int every_ms = 100;
  app.add_option("script", script_path, "script file")->required();
  app.add_option("--projects", projects, "call once in each of this many projects and report RSS");
  app.add_option("--churn", churn, "call this many script texts one after another and report RSS");
  app.add_option("--expiry-s", expiry_s, "engine expiry, seconds (0: the runner's default)");
  app.add_option("--every-ms", every_ms, "pause between churn calls, ms");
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
  if (expiry_s > 0) {
    opts.expiry = std::chrono::seconds(expiry_s);
    opts.sweep = std::chrono::seconds(std::max(1, expiry_s / 4));
  }
  auto runner = jsrun::Runner::New(opts);
  if (runner.err) {
    std::cerr << runner.err.Text() << "\n";
    return 1;
  }

  if (projects > 0 || churn > 0) {
    auto call = [&](const std::string& p, const std::string& text) {
      std::vector<json::Value> call_args(args.begin(), args.end());
      return !runner.value()->Run(Context::Background(), p, text, call_args).err;
    };
    call("warm", script);
    const double base = RssMiB();
    std::printf("rss_base_mib=%.1f\n", base);
    int failed = 0;
    if (projects > 0) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < projects; ++i) failed += call("p" + std::to_string(i), script) ? 0 : 1;
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double made = RssMiB();
      std::printf("projects=%d failed=%d seconds=%.1f rss_mib=%.1f per_project_mb=%.3f engines=%zu\n", projects,
                  failed, secs, made, (made - base) * 1.048576 / projects, runner.value()->CachedEngines());
    } else {
      for (int i = 0; i < churn; ++i) {
        failed += call(project, script + "\n// " + std::to_string(i)) ? 0 : 1;
        if (churn >= 10 && (i + 1) % (churn / 10) == 0) {
          std::printf("churn=%d rss_mib=%.1f engines=%zu\n", i + 1, RssMiB(), runner.value()->CachedEngines());
          std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
      std::printf("churn_failed=%d\n", failed);
    }
    // Past the expiry and the sweep that follows it.
    const int wait_s = (expiry_s > 0 ? expiry_s + std::max(1, expiry_s / 4) : 16 * 60) + 5;
    std::this_thread::sleep_for(std::chrono::seconds(wait_s));
    const double after = RssMiB();
    std::printf("after_expiry_s=%d rss_mib=%.1f per_project_mb=%.3f engines=%zu\n", wait_s, after,
                (after - base) * 1.048576 / std::max(1, projects > 0 ? projects : churn),
                runner.value()->CachedEngines());
    return failed > 0 ? 1 : 0;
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
