// The script runner: runs users' handler scripts. Each script text of a project gets one engine, built once (the
// libraries, then the script's top-level code) and cached while the text is used at least once per expiry, so a
// repeated call only calls its `handler`. Calls of one engine run one at a time; different engines in parallel.
//
// Errors are ResponseErrors with status 400: 100040001 (`_state` or a global cannot be set), 100040002 (a library
// fails on a new engine), 100040003 (the script fails to compile or run), 100040004 (no `handler` function,
// "脚本函数handler未找到"), 100040005 (the handler throws; and a call that runs out of time or whose context is
// canceled, whichever step it was in: cause "timeout" or "context canceled"). An engine that outgrows its memory
// is stopped with the cause "out of memory" under the code of the step it was in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsrun/engine.h"
#include "jsrun/mozjs.h"
#include "service/cache/cache.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::jsrun {

inline constexpr int64_t kErrState = 100040001;
inline constexpr int64_t kErrLibrary = 100040002;
inline constexpr int64_t kErrScript = 100040003;
inline constexpr int64_t kErrNoHandler = 100040004;
inline constexpr int64_t kErrHandler = 100040005;

// The library bundles, in the order they run on every engine, and the global each one sets.
struct BundleFile {
  const char* path;
  const char* global;
};
inline constexpr BundleFile kBundleFiles[] = {
    {"packages/buffer.js", "Buffer"},        {"packages/lodash.js", "lodash"},
    {"packages/crypto-js.js", "cryptoJs"},   {"packages/moment.js", "moment"},
    {"packages/xml-js.js", "xmlJs"},         {"packages/formulajs.js", "formulajsformulajs"},
    {"packages/iconv-lite.js", "iconvLite"},
};

// The folder the build writes packages/*.js to.
std::string DefaultFilesRoot();

// Reads the bundles from `root`/packages/. A missing or unreadable file fails with "read %s err,%s".
[[nodiscard]] Result<std::vector<Bundle>> ReadBundles(const std::string& root);

struct Options {
  // Time limit of one call: the time its script's own code runs (top-level code on a new engine, the handler and
  // the promise jobs they leave). Waiting for the entry, the libraries' set-up and waiting for a JS thread (or for
  // the project's share of them, engine.project_threads) are bounded by the caller's context alone.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  MozOptions engine;
  std::string files_root;  // empty: DefaultFilesRoot()
  // An engine unused this long is dropped, and its memory given back, within one more expiry (or sweep, if shorter).
  cache::Clock::duration expiry = std::chrono::minutes(5);
  cache::Clock::duration sweep = std::chrono::minutes(10);
  cache::NowFunc now;  // empty: the steady clock
  // The engines of all projects together: at most this many, holding at most these bytes (as each engine measured
  // at the end of its last run). Past either, the project with the most (engines, or bytes) gives up its least
  // recently used engine, so a project alone may take the whole and busy projects share it evenly. 0: no bound.
  size_t max_engines = 1000;
  size_t max_engine_bytes = size_t{2} << 30;
};

class Runner {
 public:
  // Reads and compiles the bundles and starts the JS threads. Errors: "read %s err,%s", "compile %s err,%s".
  [[nodiscard]] static Result<std::unique_ptr<Runner>> New(Options opts);
  // With bundles already in hand.
  [[nodiscard]] static Result<std::unique_ptr<Runner>> New(Options opts, const std::vector<Bundle>& bundles);
  // Over any engine host.
  Runner(Options opts, EngineHostPtr host);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Calls the script's handler with the values. The entry id is the MD5 digest of the text (lowercase hex).
  // Maps among `args` are live views during the call: what the handler sets or deletes lands in them.
  [[nodiscard]] Result<ScriptValue> Run(const Context& ctx, std::string_view project, std::string_view script,
                                        std::span<json::Value> args);
  [[nodiscard]] Result<ScriptValue> RunByIdAndScript(const Context& ctx, std::string_view project, std::string_view id,
                                                     std::string_view script, std::span<json::Value> args);
  // A new engine with the whole environment, not cached.
  [[nodiscard]] Result<EnginePtr> GetVm(const Context& ctx);

  // The MD5 digest of a text as 32 lowercase hex digits.
  static std::string Digest(std::string_view text);

  // Engines cached now, expired ones included until the sweep.
  size_t CachedEngines() const;
  // Drops the expired engines now (the sweep does it on its own).
  void Sweep();
  // JS threads running a script now.
  size_t RunningScripts() const { return host_->Running(); }
  // Calls waiting for their project's share of the JS threads.
  size_t WaitingScripts() const { return host_->Waiting(); }

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;
  struct Build;

  Result<EntryPtr> getJsVm(const Context& ctx, CallLimits limits, const std::string& key, std::string_view script,
                           const std::string& digest);
  // `retry`: the build failed on the caller's own limits, so another caller's try may go otherwise.
  Result<EntryPtr> build(const Context& ctx, const CallLimits& limits, const std::string& key, std::string_view script,
                         const std::string& digest, bool* retry);
  Error toError(const Error& fault) const;
  CallLimits limitsFor(const Context& ctx, std::string_view project) const;
  // The cached entry of the key, if it is alive.
  EntryPtr find(const std::string& key);
  // Stores the entry with a fresh expiry unless it died; false then. With kill, under one lock: a dead entry
  // never goes back into the cache. Drops what the bounds then want dropped.
  bool touch(const std::string& key, const std::string& project, const EntryPtr& e);
  // Marks a stopped entry dead and takes it out of the cache; with its lock held.
  void kill(const std::string& key, const EntryPtr& e);
  // Builds the entry's engine again on an idle thread, with its `_state`, when its own thread is held by other
  // work; with the entry's lock held. A failure leaves the engine as it was.
  void moveIfStuck(const Context& ctx, const CallLimits& limits, Entry& e);

  struct Slot;
  struct Usage {
    size_t engines = 0;
    size_t bytes = 0;
  };
  using Slots = std::unordered_map<std::string, Slot>;
  // With cache_mu_ held: takes the slot out (its entry into `gone`, released after the lock).
  void dropSlot(Slots::iterator it, std::vector<EntryPtr>& gone);
  // With cache_mu_ held: drops engines until the bounds hold, never `keep`.
  void enforce(const std::string& keep, std::vector<EntryPtr>& gone);
  bool expired(const Slot& s, cache::Clock::time_point now) const;

  Options opts_;
  EngineHostPtr host_;
  Error handler_error_;  // made once: every call without a handler gets this same value
  // Declared after host_: entries free their engines through the host's threads, so they go first.
  mutable std::mutex cache_mu_;
  Slots slots_;                                    // guarded by cache_mu_
  std::list<std::string> lru_;                     // guarded by cache_mu_: keys of slots_, last used first
  std::map<std::string, Usage, std::less<>> usage_;  // guarded by cache_mu_: per project with engines
  Usage total_;                                    // guarded by cache_mu_
  std::optional<cache::Sweeper> sweeper_;
  std::mutex build_mu_;
  std::map<std::string, std::shared_ptr<Build>> builds_;  // guarded by build_mu_: first builds under way
};

}  // namespace dms::jsrun
