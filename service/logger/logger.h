// The process-wide levelled logger. Messages are printf-style formats.
//
// Until NewLogger runs, text entries at info and above go to standard error. Entries are one line each: text form
// key=value pairs (time, level, msg, then the fields in name order), JSON form one object per line.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/errors/printf.h"
#include "service/json/record.h"

namespace dms::logger {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// "panic" … "trace"; "unknown" outside the seven levels.
std::string_view LevelName(Level l);

// The `Log` configuration section.
struct Log {
  int64_t Level = 0;   // lowest level written; 0 lets only panic through
  std::string Format;  // "json", else text
  std::string Output;  // "stdout", "stderr" or "file"; anything else leaves the output as it is
  std::string OutputFile;
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes, 0: no size rotation
  uint64_t RotationCount = 0;
  // Accepted in configuration, never read.
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Level", "Level", &Log::Level), json::Field("Format", "Format", &Log::Format),
        json::Field("Output", "Output", &Log::Output), json::Field("OutputFile", "OutputFile", &Log::OutputFile),
        json::Field("MaxAge", "MaxAge", &Log::MaxAge), json::Field("RotationTime", "RotationTime", &Log::RotationTime),
        json::Field("RotationSize", "RotationSize", &Log::RotationSize),
        json::Field("RotationCount", "RotationCount", &Log::RotationCount),
        json::Field("EnableHook", "EnableHook", &Log::EnableHook),
        json::Field("HookLevels", "HookLevels", &Log::HookLevels), json::Field("Hook", "Hook", &Log::Hook),
        json::Field("HookMaxThread", "HookMaxThread", &Log::HookMaxThread),
        json::Field("HookMaxBuffer", "HookMaxBuffer", &Log::HookMaxBuffer));
  }
};

// The kind of a log hook, as named in `Log.Hook`.
class LogHook {
 public:
  explicit LogHook(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  bool IsOrm() const;    // "sqlstore"
  bool IsMongo() const;  // "mongo"

 private:
  std::string name_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The configured process logger. Destroying it flushes what is still buffered; the settings stay.
class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger();
};

// Configures the process logger from `cfg` (level, format, output); fails when the rotating file writer cannot be
// set up. Level and format are applied even then.
Result<std::unique_ptr<Logger>> NewLogger(const Log& cfg);
// "json" selects JSON entries, anything else text entries.
void SetFormatter(std::string_view format);
// The process-wide version text every context entry carries.
void SetVersion(std::string version);
std::string GetVersion();
// Entries are written in batches: at least every 200 ms, at once for warnings and above, and on Flush. Flush also
// runs at exit; a process ending with _Exit must call it first.
void Flush();

// Sends every entry to `write` instead of the configured output while the handle lives (for tests); the output
// in place before comes back when it goes. `write` runs once per whole entry, on one thread at a time, before the
// entry's log call returns.
class OutputOverride {
 public:
  virtual ~OutputOverride() = default;
};
[[nodiscard]] std::unique_ptr<OutputOverride> OverrideOutput(std::function<void(std::string_view entry)> write);

namespace detail {
inline std::atomic<int64_t> g_level{4};
}  // namespace detail

// The current lowest level written (may be outside 0..6: stored as given).
inline int64_t GetLevel() { return detail::g_level.load(std::memory_order_relaxed); }
inline void SetLevel(int64_t level) { detail::g_level.store(level, std::memory_order_relaxed); }
inline bool Enabled(Level l) { return static_cast<int64_t>(l) <= GetLevel(); }

// Writes one entry (already formatted) with the given fields, whole, under the logger's lock.
void Write(Level level, const Fields& fields, std::string_view msg);

std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
Error FromStackContext(const Context& ctx);

namespace detail {
// printf-style formatting that never throws: a format that does not fit its arguments is logged as it is.
template <class... A>
std::string Sprintf(std::string_view f, const A&... a) {
  try {
    if (errors::HasValueVerb(f)) return fmt::sprintf(errors::PrintfFormat(f), a...);
    return fmt::sprintf(f, a...);
  } catch (const std::exception& e) {
    return std::string(f) + " (bad format: " + e.what() + ")";
  }
}
// The "ln" forms join their values with blanks.
template <class... A>
std::string Join(const A&... a) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += fmt::format("{}", a)), ...);
  return out;
}
}  // namespace detail

// Kept for callers that already use it.
template <class... A>
std::string detail_join(const A&... a) {
  return detail::Join(a...);
}

// The fields a context gives an entry: version, then whatever of trace id, user id, tag and stack it holds.
Fields ContextFields(const Context& ctx);

// An entry bound to a context's fields (version, trace_id, user_id, tag, stack). Panic and fatal entries are
// written like the others: the caller decides what happens next, the process goes on. Context fields are read
// only when an entry is written, so a disabled entry costs a level check; an entry made from a named context
// refers to it and must not outlive it.
class Entry {
 public:
  explicit Entry(Fields f) : fields_(std::move(f)) {}
  explicit Entry(const Context& ctx) : ctx_(&ctx) {}
  explicit Entry(Context&& ctx) : owned_(std::move(ctx)) {}
  Fields fields() const {
    if (owned_) return ContextFields(*owned_);
    if (ctx_ != nullptr) return ContextFields(*ctx_);
    return fields_;
  }

  template <class... A>
  void Logf(Level l, std::string_view f, const A&... a) const {
    if (Enabled(l)) write(l, detail::Sprintf(f, a...));
  }
  template <class... A>
  void Logln(Level l, const A&... a) const {
    if (Enabled(l)) write(l, detail::Join(a...));
  }
#define DMS_LOGGER_ENTRY_LEVEL(Name, Lvl)                 \
  template <class... A>                                   \
  void Name##f(std::string_view f, const A&... a) const { \
    Logf(Lvl, f, a...);                                   \
  }                                                       \
  template <class... A>                                   \
  void Name##ln(const A&... a) const {                    \
    Logln(Lvl, a...);                                     \
  }
  DMS_LOGGER_ENTRY_LEVEL(Panic, Level::kPanic)
  DMS_LOGGER_ENTRY_LEVEL(Fatal, Level::kFatal)
  DMS_LOGGER_ENTRY_LEVEL(Error, Level::kError)
  DMS_LOGGER_ENTRY_LEVEL(Warn, Level::kWarning)
  DMS_LOGGER_ENTRY_LEVEL(Info, Level::kInfo)
  DMS_LOGGER_ENTRY_LEVEL(Debug, Level::kDebug)
  DMS_LOGGER_ENTRY_LEVEL(Trace, Level::kTrace)
#undef DMS_LOGGER_ENTRY_LEVEL

 private:
  void write(Level l, std::string_view msg) const {
    if (owned_ || ctx_ != nullptr) {
      Write(l, fields(), msg);
    } else {
      Write(l, fields_, msg);
    }
  }

  Fields fields_;
  const Context* ctx_ = nullptr;  // borrowed
  std::optional<Context> owned_;  // a temporary context, kept
};

// An entry carrying the version and whatever of trace id, user id, tag and stack the context holds.
inline Entry WithContext(const Context& ctx) { return Entry(ctx); }
inline Entry WithContext(Context&& ctx) { return Entry(std::move(ctx)); }
inline Entry WithContext() { return Entry(Context::Background()); }

// Package-level functions: no context fields.
#define DMS_LOGGER_LEVEL(Name, Lvl)                             \
  template <class... A>                                         \
  void Name##f(std::string_view f, const A&... a) {             \
    if (Enabled(Lvl)) Write(Lvl, {}, detail::Sprintf(f, a...)); \
  }                                                             \
  template <class... A>                                         \
  void Name##ln(const A&... a) {                                \
    if (Enabled(Lvl)) Write(Lvl, {}, detail::Join(a...));       \
  }
DMS_LOGGER_LEVEL(Panic, Level::kPanic)
DMS_LOGGER_LEVEL(Fatal, Level::kFatal)
DMS_LOGGER_LEVEL(Error, Level::kError)
DMS_LOGGER_LEVEL(Warn, Level::kWarning)
DMS_LOGGER_LEVEL(Info, Level::kInfo)
DMS_LOGGER_LEVEL(Debug, Level::kDebug)
DMS_LOGGER_LEVEL(Trace, Level::kTrace)
#undef DMS_LOGGER_LEVEL

}  // namespace dms::logger
