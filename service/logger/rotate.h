// A log file that rotates by time and size: files named path.YYYYmmddHHMM (start of the period, local time),
// path.YYYYmmddHHMM.N for size generations, a symbolic link at path to the file being written, and clean-up of
// old files by age or by count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace dms::logger {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct RotateOptions {
  std::string Path;
  int64_t RotationTime = 0;    // minutes; periods are multiples of it on the local wall clock; <= 0: every minute
  int64_t RotationSize = 0;    // bytes; <= 0: no size rotation
  int64_t MaxAge = 0;          // minutes; files last modified longer ago are removed
  uint64_t RotationCount = 0;  // files kept, the current one included
  WallClock Clock;             // the system clock when empty
  size_t BufferSize = 0;       // bytes held before they are written; 0: every Write goes straight to the file
};

class RotatingFile {
 public:
  // Checks the options, creates the directory and opens the current file.
  static Result<std::unique_ptr<RotatingFile>> Open(RotateOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` to the file of the current period, rotating first when due. Not synchronised: one writer at a
  // time. Failures are dropped (a later write tries to reopen). With a buffer, data reach the file when it fills,
  // before a rotation, on Flush and on destruction.
  void Write(std::string_view data);
  // The same, with the clock's reading supplied: the file is chosen by `now`.
  void Write(std::string_view data, std::chrono::system_clock::time_point now);
  void Flush();
  // The file being written; empty when none is open.
  const std::string& CurrentPath() const { return current_; }

 private:
  explicit RotatingFile(RotateOptions opts);
  Error openPeriod(std::chrono::system_clock::time_point now);
  Error openGeneration();
  void updateLink();
  void cleanUp(std::chrono::system_clock::time_point now);
  int64_t writeAll(std::string_view data);  // bytes written

  RotateOptions opts_;
  int64_t max_age_minutes_ = 0;  // effective, after the seven-day default
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t generation_ = 0;
  std::string stamp_;  // YYYYmmddHHMM of the current period
  std::chrono::system_clock::time_point period_start_{};
  std::chrono::system_clock::time_point period_end_{};
  std::string current_;
  std::string buf_;  // accepted, not yet written to fd_
};

}  // namespace dms::logger
