// The script engine as the runner sees it: engines that run a handler script and call its handler, made by a host
// that owns the threads they run on. Engine methods may be called from any thread, one call at a time per engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::jsrun {

// A script's result, detached from its engine so it can be read after the engine moved on.
struct ScriptValue {
  bool undefined = false;  // the script gave `undefined` (value is then null)
  json::Value value;       // the plain value: what JSON.stringify of the result gives, decoded
  std::string text;        // String(result) in the script
};

// Which step of the engine failed.
enum class FaultKind {
  kState,      // `_state` could not be installed
  kLibrary,    // a library bundle failed on the new engine
  kScript,     // the script failed to compile or its top-level code threw
  kNoHandler,  // the global `handler` is not a function after the script ran
  kThrown,     // the handler threw, or its result has no plain form
};

// Why a run was stopped from outside, if it was.
enum class StopCause {
  kNone,
  kTime,      // the call's time limit or the caller's deadline
  kCanceled,  // the caller's context was canceled
  kMemory,    // the engine outgrew its memory limit
};

// An engine failure. `broken`: the engine was stopped mid-run (time limit, cancel, memory) and must not be reused.
class Fault final : public ErrorValue {
 public:
  Fault(FaultKind kind, std::string text, bool broken, StopCause cause = StopCause::kNone)
      : kind_(kind), text_(std::move(text)), broken_(broken), cause_(cause) {}
  std::string Text() const override { return text_; }
  FaultKind kind() const { return kind_; }
  bool broken() const { return broken_; }
  StopCause cause() const { return cause_; }

 private:
  FaultKind kind_;
  std::string text_;
  bool broken_;
  StopCause cause_;
};

// Limits of one operation: it may run for `budget` once it has started, and stops at `deadline` (the caller's)
// or when `ctx` ends, whichever comes first. Waiting for its turn on a JS thread counts against the deadline only.
// Work of a `project` takes at most that project's share of the JS threads; the host's own work names none.
struct CallLimits {
  Clock::duration budget = Clock::duration::max();
  Clock::time_point deadline = Clock::time_point::max();
  std::string project;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Runs `text` as sloppy global code, then keeps the function the global `handler` holds. On failure the handler
  // kept before stays. Faults: kScript, kNoHandler.
  [[nodiscard]] virtual Error Load(const Context& ctx, CallLimits limits, std::string_view text) = 0;
  // Calls the kept handler with `this` undefined. Maps among `args` are live views: the handler's writes and
  // deletes land in them. Fault: kThrown.
  [[nodiscard]] virtual Result<ScriptValue> Call(const Context& ctx, CallLimits limits,
                                                 std::span<json::Value> args) = 0;
  // Sets a global to the value, converted like an argument (a map is copied). Fault: kState.
  [[nodiscard]] virtual Error SetGlobal(std::string_view name, const json::Value& value) = 0;
  // What the engine held when its last run ended (its heap, its strings and buffers, its host maps).
  virtual size_t Bytes() const { return 0; }
  // Whether the engine's thread is taken by other work that has run a while, while another thread is idle: a call
  // would wait that work out, where an engine built elsewhere answers at once.
  virtual bool Stuck() const { return false; }
  // Takes over `from`'s `_state` (which is left empty); neither engine runs meanwhile. `from` is of the same host.
  virtual void TakeState(Engine& from) { (void)from; }
};
using EnginePtr = std::unique_ptr<Engine>;

// A library bundle: a plain script that assigns one global.
struct Bundle {
  std::string path;  // its name in errors and stacks, e.g. "packages/lodash.js"
  std::string text;
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // A new engine with the whole environment (console, require, crypto, `_state`, the libraries and their aliases,
  // `apilib`). Faults: kState, kLibrary.
  [[nodiscard]] virtual Result<EnginePtr> NewEngine(const Context& ctx, CallLimits limits) = 0;
  // JS threads running an engine's code now.
  virtual size_t Running() const { return 0; }
  // Work waiting for its project's share of the JS threads.
  virtual size_t Waiting() const { return 0; }
};
using EngineHostPtr = std::unique_ptr<EngineHost>;

}  // namespace dms::jsrun
