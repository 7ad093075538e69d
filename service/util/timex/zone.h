// Zone internals shared by the calendar code: UTC offsets and civil-day arithmetic on plain second counts.
#pragma once

#include <cstdint>
#include <string>

namespace dms::timex::detail {

// Second counts a time point can hold, with two days of margin so any zone offset stays inside.
inline constexpr int64_t kMinSeconds = -9223372036LL + 2 * 86400;
inline constexpr int64_t kMaxSeconds = 9223372036LL - 2 * 86400;

class Zone {
 public:
  explicit Zone(std::string name) : name_(std::move(name)) {}
  virtual ~Zone() = default;
  const std::string& name() const { return name_; }
  // Offset east of UTC in seconds at the given UTC second.
  virtual int OffsetAt(int64_t utc) const = 0;
  // The UTC second of a wall-clock second count: a skipped wall time takes the offset before the change, a
  // repeated one its first occurrence.
  int64_t ToUtc(int64_t local) const;

 private:
  std::string name_;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day may be any value).
constexpr __int128 DaysFromCivil(__int128 y, int m, __int128 d) {
  y -= m <= 2;
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const int mp = (m + 9) % 12;
  const __int128 doy = (153 * mp + 2) / 5;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

struct YMD {
  int64_t y;
  int m;
  int d;
};

constexpr YMD CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

constexpr bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int DaysIn(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace dms::timex::detail
