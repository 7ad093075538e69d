/*
 * Serves a few process facts as plain text, read afresh from /proc on each request, so the
 * handlers share no state beyond the route base.
 */
#include "service/httpx/pprof.h"

#include <fstream>
#include <sstream>
#include <string>

namespace dms::httpx {

namespace {

// A file that cannot be opened gives an empty string, so its route still answers 200.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of /proc/self/status whose key is in `keys`.
std::string statusLines(std::initializer_list<std::string_view> keys) {
  std::istringstream in(readFile("/proc/self/status"));
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    for (auto k : keys) {
      // The colon makes the key match whole: "VmRSS" takes "VmRSS: 10 kB", but "Vm" would not. The
      // size test keeps the index in range.
      if (line.size() > k.size() && line.compare(0, k.size(), k) == 0 && line[k.size()] == ':') {
        out += line;
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace

void RegisterPprof(RouterGroup& group, std::string_view prefix) {
  const std::string base = std::string(prefix) + "/pprof";
  // `base` is captured by value because the handler runs after this function has returned.
  group.GET(base + "/", [base](Ctx& c) {
    c.String(200, "profiles:\n  " + base + "/cmdline\n  " + base + "/threadcreate\n  " + base + "/heap\n");
  });
  group.GET(base + "/cmdline", [](Ctx& c) {
    // Arguments are separated by NUL bytes, as the kernel keeps them.
    std::string cmd = readFile("/proc/self/cmdline");
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    c.String(200, std::move(cmd));
  });
  group.GET(base + "/threadcreate", [](Ctx& c) { c.String(200, statusLines({"Threads"})); });
  group.GET(base + "/heap", [](Ctx& c) {
    c.String(200, statusLines({"VmPeak", "VmSize", "VmHWM", "VmRSS", "RssAnon", "RssFile", "VmData", "VmStk"}));
  });
}

}  // namespace dms::httpx
