// Time zones: the C library's local zone, fixed offsets, and zones read from the TZif database.
#include "service/util/timex/zone.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "service/util/timex/timex.h"

namespace dms::timex {
namespace detail {

// Converts local seconds to UTC by trying the offset found on each side and keeping a candidate
// only if the zone gives that same offset back at the resulting instant. In New York on
// 2024-11-03, 01:30 matches with -14400 (05:30 UTC) and with -18000 (06:30 UTC); the smaller one
// wins, so a repeated time names its first occurrence.
int64_t Zone::ToUtc(int64_t local) const {
  // Zone changes are never two days apart, so the offsets two days either side bracket any change near `local`.
  const int before = OffsetAt(local - 2 * 86400);
  const int after = OffsetAt(local + 2 * 86400);
  std::optional<int64_t> best;
  for (int off : {before, after}) {
    const int64_t c = local - off;
    if (c + OffsetAt(c) == local && (!best || c < *best)) best = c;
  }
  if (best) return *best;
  // With no candidate left and differing offsets, the wall time falls in a gap. New York's
  // 2024-03-10 02:30 uses the earlier -18000 and becomes 07:30 UTC, which reads back as 03:30.
  if (before != after) return local - before;  // skipped wall time
  // Both sides agree here, yet their offset does not hold at the instant it yields, so the offset
  // found at that instant is used instead.
  const int64_t guess = local - before;
  return local - OffsetAt(guess);
}

namespace {

class LocalZone final : public Zone {
 public:
  LocalZone() : Zone("Local") {}
  int OffsetAt(int64_t utc) const override {
    const time_t t = static_cast<time_t>(utc);
    struct tm tm {};
    // localtime_r fails when the year does not fit in struct tm; such instants are treated as
    // having no offset.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
  }
};

class FixedZone final : public Zone {
 public:
  FixedZone(std::string name, int off) : Zone(std::move(name)), off_(off) {}
  int OffsetAt(int64_t) const override { return off_; }

 private:
  int off_;
};

// A POSIX TZ rule (the footer of TZif files), used past the last listed transition.
struct PosixRule {
  // The meaning of a, b and c depends on kind: month, week and weekday (0 = Sunday) for 'M', while
  // 'J' and 'N' keep their day number in a.
  struct When {
    char kind = 'M';  // 'M' month.week.day, 'J' Julian 1..365 without leap days, 'N' zero-based day
    int a = 0, b = 0, c = 0;
    int64_t time = 7200;  // seconds after local midnight
  };
  int std_off = 0;
  bool has_dst = false;
  int dst_off = 0;
  When start, end;

  // Gives the rule's date in year y as a count of days since 1970-01-01; the time of day is added
  // by the caller.
  static int64_t DayOfYearStart(int64_t y, const When& w) {
    const int64_t jan1 = static_cast<int64_t>(DaysFromCivil(y, 1, 1));
    switch (w.kind) {
      case 'J': {
        int64_t d = w.a - 1;
        // 'J' numbers skip February 29, so from day 60 on a leap year needs one extra day. J60 is
        // March 1 in both cases: 59 days after January 1 normally, 60 in a leap year.
        if (IsLeap(y) && w.a >= 60) ++d;
        return jan1 + d;
      }
      case 'N':
        return jan1 + w.a;
      default: {
        const int64_t first = static_cast<int64_t>(DaysFromCivil(y, w.a, 1));
        // Day 0 of the epoch was a Thursday, hence the 4.
        const int64_t wd1 = FloorMod(first + 4, 7);  // 0 = Sunday
        // The first matching weekday plus whole weeks. For M3.2.0 in 2024, March 1 is a Friday
        // (5), so the day is 1 + 2 + 7 = 10. Week 5 means the last such weekday: M10.5.0 gives 34,
        // which the loop below brings back to October 27.
        int64_t day = 1 + FloorMod(w.c - wd1, 7) + (w.b - 1) * 7;
        while (day > DaysIn(y, w.a)) day -= 7;
        return first + day - 1;
      }
    }
  }

  int OffsetAt(int64_t utc) const {
    if (!has_dst) return std_off;
    const int64_t y = CivilFromDays(FloorDiv(utc + std_off, 86400)).y;
    // Each change is written in the wall time in force just before it, so the start is converted
    // with the standard offset and the end with the daylight one. For New York, 02:00 becomes
    // 07:00 UTC in March and 06:00 UTC in November.
    const int64_t s = DayOfYearStart(y, start) * 86400 + start.time - std_off;
    const int64_t e = DayOfYearStart(y, end) * 86400 + end.time - dst_off;
    // When the start comes later in the year than the end, as in the southern hemisphere, daylight
    // time runs across New Year and covers everything outside the span from e to s.
    const bool dst = s < e ? (utc >= s && utc < e) : !(utc >= e && utc < s);
    return dst ? dst_off : std_off;
  }
};

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // Reads a name and offset, then optionally a daylight name, its offset and two dates. Text that
  // does not fit, including leftovers after the second date, yields nullopt. For
  // "EST5EDT,M3.2.0,M11.1.0" the offsets come out as -18000 and -14400.
  std::optional<PosixRule> Parse() {
    PosixRule r;
    if (!Name()) return std::nullopt;
    auto off = Offset();
    if (!off) return std::nullopt;
    // POSIX offsets count positive to the west of UTC, the opposite of this code, so the sign is
    // flipped.
    r.std_off = -static_cast<int>(*off);
    if (p_ == s_.size()) return r;
    if (!Name()) return std::nullopt;
    r.has_dst = true;
    r.dst_off = r.std_off + 3600;
    if (p_ < s_.size() && s_[p_] != ',') {
      auto d = Offset();
      if (!d) return std::nullopt;
      r.dst_off = -static_cast<int>(*d);
    }
    if (p_ == s_.size()) {
      // No rule given: the customary US dates.
      r.start = {'M', 3, 2, 0, 7200};
      r.end = {'M', 11, 1, 0, 7200};
      return r;
    }
    if (!Eat(',') || !Date(r.start) || !Eat(',') || !Date(r.end) || p_ != s_.size()) return std::nullopt;
    return r;
  }

 private:
  bool Eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Name() {
    // Angle brackets allow names with digits and signs, such as <+03>; without them a name needs
    // at least three letters.
    if (Eat('<')) {
      const size_t q = s_.find('>', p_);
      if (q == std::string_view::npos) return false;
      p_ = q + 1;
      return true;
    }
    const size_t b = p_;
    while (p_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[p_]))) ++p_;
    return p_ - b >= 3;
  }
  std::optional<int64_t> Num() {
    const size_t b = p_;
    int64_t v = 0;
    // Stops after six digits to bound v. A longer run leaves digits behind that the next step of
    // the grammar does not accept, so the whole rule is rejected.
    while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_])) && p_ - b < 6) {
      v = v * 10 + (s_[p_++] - '0');
    }
    if (p_ == b) return std::nullopt;
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int64_t> Offset() {
    int64_t sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    auto h = Num();
    if (!h) return std::nullopt;
    int64_t v = *h * 3600;
    if (Eat(':')) {
      auto m = Num();
      if (!m) return std::nullopt;
      v += *m * 60;
      if (Eat(':')) {
        auto s = Num();
        if (!s) return std::nullopt;
        v += *s;
      }
    }
    // The sign covers the whole value: "-3:30" is -(10800 + 1800) = -12600. Date() uses the same
    // syntax for the time after '/', which may therefore be negative or exceed 24 hours.
    return sign * v;
  }
  bool Date(PosixRule::When& w) {
    if (Eat('M')) {
      auto m = Num();
      if (!m || !Eat('.')) return false;
      auto wk = Num();
      if (!wk || !Eat('.')) return false;
      auto d = Num();
      if (!d || *m < 1 || *m > 12 || *wk < 1 || *wk > 5 || *d > 6) return false;
      w = {'M', static_cast<int>(*m), static_cast<int>(*wk), static_cast<int>(*d), 7200};
    } else if (Eat('J')) {
      auto n = Num();
      if (!n || *n < 1 || *n > 365) return false;
      w = {'J', static_cast<int>(*n), 0, 0, 7200};
    } else {
      auto n = Num();
      if (!n || *n > 365) return false;
      w = {'N', static_cast<int>(*n), 0, 0, 7200};
    }
    // Without a '/' part the change stays at 7200, which is 02:00.
    if (Eat('/')) {
      auto t = Offset();
      if (!t) return false;
      w.time = *t;
    }
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
};

class TzifZone final : public Zone {
 public:
  TzifZone(std::string name, std::vector<int64_t> trans, std::vector<uint8_t> idx, std::vector<int> offs, int initial,
           std::optional<PosixRule> rule)
      : Zone(std::move(name)),
        trans_(std::move(trans)),
        idx_(std::move(idx)),
        offs_(std::move(offs)),
        initial_(initial),
        rule_(rule) {}

  int OffsetAt(int64_t utc) const override {
    // A zone without transitions follows its rule for all time, or the initial offset if it has
    // none. This test must come first, since the next line reads trans_.back().
    if (trans_.empty() || utc < trans_.front()) return trans_.empty() && rule_ ? rule_->OffsetAt(utc) : initial_;
    if (utc >= trans_.back() && rule_) return rule_->OffsetAt(utc);
    // Finds the last transition at or before utc. With transitions at 100 and 200, utc 150 stops
    // at the second, and stepping back one selects the type set at 100.
    const auto it = std::upper_bound(trans_.begin(), trans_.end(), utc);
    return offs_[idx_[static_cast<size_t>(it - trans_.begin()) - 1]];
  }

 private:
  // Must be in ascending order for the binary search; idx_ runs parallel to it.
  std::vector<int64_t> trans_;
  // Position in offs_ of the offset that each transition switches to. ParseTzif rejects values
  // outside the type table, so OffsetAt does not check them.
  std::vector<uint8_t> idx_;
  std::vector<int> offs_;
  int initial_;
  std::optional<PosixRule> rule_;
};

// A big-endian cursor. Be and Skip do no bounds checks, so callers must first confirm the length
// with Has; p_ passing the end would also make the subtraction in Has wrap.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Has(size_t n) const { return d_.size() - p_ >= n; }
  int64_t Be(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d_[p_ + i]);
    p_ += n;
    // Four-byte values are signed and need sign extension: FF FF B9 B0 is -18000. Single bytes
    // stay in 0..255, and eight bytes already fill the whole result.
    if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  void Skip(size_t n) { p_ += n; }
  std::string_view Rest() const { return d_.substr(p_); }
  size_t pos() const { return p_; }

 private:
  std::string_view d_;
  size_t p_ = 0;
};

std::shared_ptr<const Zone> ParseTzif(const std::string& name, std::string_view data) {
  Reader r(data);
  // Reads one 44-byte header: 20 bytes up to the counts, then six 4-byte counts. '\0' signals
  // failure, so a version byte of zero is reported as '1'.
  auto header = [&](int64_t* counts) {
    if (!r.Has(44) || r.Rest().substr(0, 4) != "TZif") return '\0';
    const char version = r.Rest()[4];
    r.Skip(20);
    for (int i = 0; i < 6; ++i) counts[i] = r.Be(4);
    for (int i = 0; i < 6; ++i) {
      // Bounding the counts keeps the size sums below small and free of negative values.
      if (counts[i] < 0 || counts[i] > 100000) return '\0';
    }
    return version == '\0' ? '1' : version;
  };
  // counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  int64_t c[6];
  char version = header(c);
  if (version == '\0') return nullptr;
  size_t tsize = 4;
  // From version 2 on, a second header and body with 64-bit times follow the first. The 32-bit
  // body is skipped and c is overwritten with the second set of counts.
  if (version >= '2') {
    const size_t v1 = static_cast<size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
    if (!r.Has(v1)) return nullptr;
    r.Skip(v1);
    if (header(c) == '\0') return nullptr;
    tsize = 8;
  }
  const size_t timecnt = static_cast<size_t>(c[3]), typecnt = static_cast<size_t>(c[4]);
  const size_t need = timecnt * (tsize + 1) + typecnt * 6 + static_cast<size_t>(c[5]) +
                      static_cast<size_t>(c[2]) * (tsize + 4) + static_cast<size_t>(c[1] + c[0]);
  // This single length check covers all the reads of the body that follow. At least one type is
  // required because offs[0] is read unconditionally.
  if (typecnt == 0 || !r.Has(need)) return nullptr;
  std::vector<int64_t> trans(timecnt);
  for (auto& t : trans) t = r.Be(tsize);
  std::vector<uint8_t> idx(timecnt);
  for (auto& i : idx) {
    i = static_cast<uint8_t>(r.Be(1));
    if (i >= typecnt) return nullptr;
  }
  std::vector<int> offs(typecnt);
  std::vector<bool> dst(typecnt);
  for (size_t i = 0; i < typecnt; ++i) {
    offs[i] = static_cast<int>(r.Be(4));
    dst[i] = r.Be(1) != 0;
    r.Skip(1);
  }
  // Passes over the abbreviations, leap seconds and indicator flags, leaving the reader at the
  // footer.
  r.Skip(need - timecnt * (tsize + 1) - typecnt * 6);
  // Before the first transition: the first standard-time type.
  int initial = offs[0];
  for (size_t i = 0; i < typecnt; ++i) {
    if (!dst[i]) {
      initial = offs[i];
      break;
    }
  }
  std::optional<PosixRule> rule;
  if (tsize == 8) {
    std::string_view rest = r.Rest();
    if (rest.size() >= 2 && rest[0] == '\n') {
      const size_t nl = rest.find('\n', 1);
      // The footer is a rule between two newlines. If it is empty or does not parse, rule stays
      // unset and the last transition's offset holds from then on.
      if (nl != std::string_view::npos && nl > 1) rule = RuleParser(rest.substr(1, nl - 1)).Parse();
    }
  }
  return std::make_shared<TzifZone>(name, std::move(trans), std::move(idx), std::move(offs), initial, rule);
}

// Zone names come from user-entered expressions: only plain relative names below the zone directory.
bool SafeZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  size_t b = 0;
  // The bound includes name.size() so that a trailing slash produces an empty last part and is
  // refused, as in "Asia/".
  while (b <= name.size()) {
    size_t e = name.find('/', b);
    if (e == std::string_view::npos) e = name.size();
    const std::string_view part = name.substr(b, e - b);
    if (part.empty() || part == "." || part == "..") return false;
    b = e + 1;
  }
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '_' || ch == '-' || ch == '+';
  });
}

const std::shared_ptr<const Zone>& UtcZone() {
  static const std::shared_ptr<const Zone> z = std::make_shared<FixedZone>("UTC", 0);
  return z;
}

}  // namespace
}  // namespace detail

using detail::Zone;

Location::Location() : z_(detail::UtcZone()) {}

Location Location::Local() {
  static const std::shared_ptr<const Zone> z = [] {
    // localtime_r is not required to read TZ itself, so tzset runs once before the first use of
    // the local zone.
    tzset();
    return std::make_shared<detail::LocalZone>();
  }();
  return Location(z);
}

Location Location::UTC() { return Location(detail::UtcZone()); }

Location Location::Fixed(std::string name, int offset_seconds) {
  return Location(std::make_shared<detail::FixedZone>(std::move(name), offset_seconds));
}

Result<Location> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  if (!detail::SafeZoneName(name)) return errors::Plain("unknown time zone " + std::string(name));
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;  // guarded by mu
  {
    // The lock is not held while the file is read. Two threads may load the same name at once;
    // emplace then keeps the first entry, and each caller still gets a valid zone. Failures are
    // not cached, so a later call tries the file again.
    std::lock_guard<std::mutex> g(mu);
    if (auto it = cache.find(name); it != cache.end()) return Location(it->second);
  }
  const char* dir = std::getenv("ZONEINFO");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Plain("unknown time zone " + std::string(name));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto z = detail::ParseTzif(std::string(name), data);
  if (!z) return errors::Plain("malformed time zone information for " + std::string(name));
  std::lock_guard<std::mutex> g(mu);
  cache.emplace(std::string(name), z);
  return Location(z);
}

const std::string& Location::Name() const { return z_->name(); }

CivilTime Location::Civil(Time t) const {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so Nanosecond is not negative before 1970: half a second
  // before the epoch is second -1 plus 500000000 ns.
  const auto secs = floor<seconds>(t);
  CivilTime c = CivilAt(secs.time_since_epoch().count());
  c.Nanosecond = duration_cast<nanoseconds>(t - secs).count();
  return c;
}

CivilTime Location::CivilAt(int64_t s) const {
  CivilTime c;
  c.OffsetSeconds = z_->OffsetAt(s);
  const int64_t local = s + c.OffsetSeconds;
  // Floor division keeps the second of the day in 0..86399 for negative values too. In UTC, s = -1
  // gives day -1 and 86399, that is 1969-12-31 23:59:59.
  const int64_t days = detail::FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  const auto ymd = detail::CivilFromDays(days);
  c.Year = ymd.y;
  c.Month = ymd.m;
  c.Day = ymd.d;
  c.Hour = sod / 3600;
  c.Minute = sod / 60 % 60;
  c.Second = sod % 60;
  // Day 0 was a Thursday: (0 + 3) mod 7 + 1 = 4.
  c.Weekday = detail::FloorMod(days + 3, 7) + 1;
  return c;
}

Time Location::FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                         int64_t nanosecond) const {
  using I = __int128;
  // 128 bits hold any int64 field times its length in seconds. Months carry into years first, since a month's
  // length depends on its year.
  const I months = static_cast<I>(year) * 12 + (static_cast<I>(month) - 1);
  I y = months / 12, mo = months % 12;
  if (mo < 0) {
    mo += 12;
    y -= 1;
  }
  I ns_carry = nanosecond / 1000000000;
  I ns = nanosecond % 1000000000;
  // C++ division truncates toward zero, so a negative remainder borrows one second: -1 ns becomes
  // 999999999 ns with a carry of -1.
  if (ns < 0) {
    ns += 1000000000;
    ns_carry -= 1;
  }
  // Days are added to the first of the month, so day 0 is the last day of the previous month and
  // large values run on into later ones.
  const I days = detail::DaysFromCivil(y, static_cast<int>(mo) + 1, 1) + (static_cast<I>(day) - 1);
  I local = days * 86400 + static_cast<I>(hour) * 3600 + static_cast<I>(minute) * 60 + second + ns_carry;
  // Must happen before the cast to 64 bits, which could otherwise change the value. The fraction
  // is dropped because it belonged to the time that was out of range.
  if (local < detail::kMinSeconds || local > detail::kMaxSeconds) {
    local = std::clamp<I>(local, detail::kMinSeconds, detail::kMaxSeconds);
    ns = 0;
  }
  const int64_t utc = z_->ToUtc(static_cast<int64_t>(local));
  return Time(std::chrono::seconds(utc)) +
         std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace dms::timex
