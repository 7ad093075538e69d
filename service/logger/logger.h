// The process-wide levelled logger. Messages are printf-style formats.
#pragma once

#include <fmt/printf.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::logger {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// The `Log` configuration section.
struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes, 0: no size rotation
  uint64_t RotationCount = 0;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Configures the process logger from `cfg`; returns the clean-up function and an error.
std::pair<std::function<void()>, Error> NewLogger(const Log& cfg);
// "json" selects JSON entries, anything else text entries.
void SetFormatter(std::string_view format);
// The process-wide version text every context entry carries.
void SetVersion(std::string version);
// The current lowest level written (may be outside 0..6).
int64_t GetLevel();
void SetLevel(int64_t level);
inline bool Enabled(Level l) { return static_cast<int64_t>(l) <= GetLevel(); }

// Writes one entry (already formatted) with the given fields.
void Write(Level level, const Fields& fields, std::string_view msg);

std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
Error FromStackContext(const Context& ctx);

// An entry bound to a context's fields (version, trace_id, user_id, tag, stack).
class Entry {
 public:
  explicit Entry(Fields f) : fields_(std::move(f)) {}
  const Fields& fields() const { return fields_; }

  template <class... A>
  void Logf(Level l, std::string_view f, const A&... a) const {
    if (Enabled(l)) Write(l, fields_, fmt::sprintf(f, a...));
  }
  template <class... A>
  void Panicf(std::string_view f, const A&... a) const { Logf(Level::kPanic, f, a...); }
  template <class... A>
  void Fatalf(std::string_view f, const A&... a) const { Logf(Level::kFatal, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const { Logf(Level::kError, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { Logf(Level::kWarning, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const { Logf(Level::kTrace, f, a...); }

 private:
  Fields fields_;
};

Entry WithContext(const Context& ctx);

// Package-level functions: no context fields.
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  if (Enabled(Level::kError)) Write(Level::kError, {}, fmt::sprintf(f, a...));
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, {}, fmt::sprintf(f, a...));
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, {}, fmt::sprintf(f, a...));
}
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, {}, fmt::sprintf(f, a...));
}
// The "ln" forms join their values with blanks.
template <class... A>
std::string detail_join(const A&... a) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += fmt::format("{}", a)), ...);
  return out;
}
template <class... A>
void Errorln(const A&... a) {
  if (Enabled(Level::kError)) Write(Level::kError, {}, detail_join(a...));
}
template <class... A>
void Warnln(const A&... a) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, {}, detail_join(a...));
}
template <class... A>
void Debugln(const A&... a) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, {}, detail_join(a...));
}

}  // namespace dms::logger
