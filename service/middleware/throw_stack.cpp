/*
 * Records where exceptions are thrown and turns the recorded addresses into readable text. A
 * replacement __cxa_throw saves the stack in thread-local storage before passing the throw on, and
 * LastThrowStack copies it out. FormatStack then groups the addresses by module, has the addr2line
 * tool resolve each group, and adds the source line where the file can be read. A later throw on
 * the same thread replaces the record, so it has to be copied out before that.
 */
#include "service/middleware/throw_stack.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace {
constexpr int kMaxFrames = 64;
// Fixed storage per thread, so recording needs no lock and the array never has to grow in the
// middle of a throw.
thread_local void* t_frames[kMaxFrames];
thread_local int t_count = 0;
}  // namespace

// Records the stack of every throw on the throwing thread, so a handler that catches can still show where the
// exception came from. The cost is one backtrace per throw; errors are values here, so throws are rare.
extern "C" [[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  using Real = void (*)(void*, void*, void (*)(void*));
  // RTLD_NEXT finds the next definition after this one, the C++ runtime's own; a plain lookup by
  // name could return this function and recurse.
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  // Has to happen before the real call, which unwinds the stack and does not return.
  t_count = ::backtrace(t_frames, kMaxFrames);
  real(obj, tinfo, dest);
  __builtin_unreachable();
}

namespace dms::middleware {

std::vector<void*> LastThrowStack() {
  // Frame 0 is the recorder above.
  if (t_count <= 1) return {};
  // With 5 recorded frames this gives the 4 from index 1 to 4; the limit of 64 leaves at most 63.
  return std::vector<void*>(t_frames + 1, t_frames + t_count);
}

namespace {

// The defaults are what gets printed for a frame that cannot be resolved.
struct Resolved {
  std::string function = "???";
  std::string file;
  int line = 0;
};

bool isExecutableType(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr h{};
  if (!in.read(reinterpret_cast<char*>(&h), sizeof(h))) return false;
  // ET_EXEC modules are linked at fixed addresses, so their run-time addresses match the file.
  // Others, such as shared libraries, are loaded at a base that must be subtracted first.
  return h.e_type == ET_EXEC;
}

// Runs addr2line once per module for all its addresses.
std::vector<std::string> addr2line(const std::string& module, const std::vector<std::string>& addrs) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // The child needs only the write end, now its standard output.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"addr2line", "-C", "-f", "-e", module};
  args.insert(args.end(), addrs.begin(), addrs.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "addr2line", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    // Reading ends at end of file, which can come only because the parent has closed its own write
    // end above.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    // Collects the child so it does not stay as a zombie. This follows the reading, since a child
    // blocked on a full pipe would never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// "ns::Type::Method(args) const" -> "Type::Method": no parameter list, no lower-case namespace qualifiers.
std::string shortName(std::string name) {
  if (name.empty() || name == "??") return "???";
  if (name.ends_with(" const")) name.resize(name.size() - 6);
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    // Scans backwards to the bracket that opens the last list, so nested ones are crossed: "f(void
    // (*)(int))" is cut to "f".
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  // Drop leading qualifiers that look like namespaces (lower case), keeping at least the last component.
  for (;;) {
    size_t sep = std::string::npos;
    // Only a "::" outside brackets counts, so qualifiers inside template arguments do not split
    // the name.
    int depth = 0;
    for (size_t i = 0; i + 1 < name.size(); ++i) {
      if (name[i] == '<' || name[i] == '(' || name[i] == '{') ++depth;
      if (name[i] == '>' || name[i] == ')' || name[i] == '}') --depth;
      if (depth == 0 && name[i] == ':' && name[i + 1] == ':') {
        sep = i;
        break;
      }
    }
    // "dms::logger::File::Write" loses "dms::", then "logger::", and stops at the capital F. A
    // name without a separator is kept whole.
    if (sep == std::string::npos || sep == 0 || !std::islower(static_cast<unsigned char>(name[0]))) break;
    name.erase(0, sep + 2);
  }
  return name.empty() ? "???" : name;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string FormatStack(const std::vector<void*>& pcs) {
  std::vector<Resolved> res(pcs.size());
  // Group the addresses by module so each module costs one addr2line run.
  std::map<std::string, std::vector<size_t>> by_module;
  std::map<std::string, uintptr_t> bases;
  for (size_t i = 0; i < pcs.size(); ++i) {
    Dl_info info{};
    // A frame skipped here keeps its defaults but still has its place in the output.
    if (::dladdr(pcs[i], &info) == 0 || info.dli_fname == nullptr) continue;
    std::string mod = info.dli_fname;
    // Without a slash the name is not a usable path, as can happen for the main program started by
    // bare name; the link to the running executable is used instead.
    if (mod.empty() || mod.find('/') == std::string::npos) {
      char exe[4096];
      const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
      if (n <= 0) continue;
      // readlink adds no terminating null, so the length is passed along.
      mod.assign(exe, static_cast<size_t>(n));
    }
    by_module[mod].push_back(i);
    bases[mod] = reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  for (auto& [mod, idx] : by_module) {
    const bool absolute = isExecutableType(mod);
    std::vector<std::string> addrs;
    for (size_t i : idx) {
      // Return addresses point after the call; step back into it.
      uintptr_t pc = reinterpret_cast<uintptr_t>(pcs[i]) - (i == 0 ? 0 : 1);
      if (!absolute) pc -= bases[mod];
      addrs.push_back(fmt::format("{:#x}", pc));
    }
    const auto lines = addr2line(mod, addrs);
    for (size_t k = 0; k < idx.size() && 2 * k + 1 < lines.size(); ++k) {
      Resolved& r = res[idx[k]];
      r.function = shortName(lines[2 * k]);
      std::string loc = lines[2 * k + 1];
      if (size_t d = loc.find(" (discriminator"); d != std::string::npos) loc.resize(d);
      // The last colon is the one before the line number: "a.cpp:42" gives "a.cpp" and 42.
      const size_t colon = loc.rfind(':');
      if (colon != std::string::npos) {
        r.file = loc.substr(0, colon);
        r.line = std::atoi(loc.c_str() + colon + 1);
      }
      if (r.file == "??") r.file.clear();
    }
  }
  std::string out;
  std::map<std::string, std::vector<std::string>> files;  // sources read so far
  for (size_t i = 0; i < pcs.size(); ++i) {
    const Resolved& r = res[i];
    out += fmt::format("{}:{} ({:#x})\n", r.file.empty() ? "???" : r.file, r.line, reinterpret_cast<uintptr_t>(pcs[i]));
    if (r.file.empty()) continue;
    auto it = files.find(r.file);
    if (it == files.end()) {
      std::ifstream in(r.file);
      if (!in) continue;  // tried again at the next frame of this file
      std::vector<std::string> src;
      for (std::string l; std::getline(in, l);) src.push_back(l);
      it = files.emplace(r.file, std::move(src)).first;
    }
    const auto& src = it->second;
    const std::string text = r.line >= 1 && static_cast<size_t>(r.line) <= src.size() ? trim(src[r.line - 1]) : "???";
    out += fmt::format("\t{}: {}\n", r.function, text);
  }
  return out;
}

}  // namespace dms::middleware
