/*
 * Adds a last-day-of-month mark and a year field to cron expressions. Parse takes both out of the
 * text, leaving an expression for the ordinary parser, and keeps them as conditions. AddFuncExt
 * schedules that expression and checks the conditions at each run, so an entry still comes due on
 * excluded dates but does nothing.
 */
#include "service/cron/custom_cron.h"

#include <algorithm>
#include <charconv>

#include "service/logger/logger.h"

namespace dms::cron {
namespace {

// Empty pieces are kept, so the result has at least one element. The pieces are views into s,
// which must outlive them.
std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t b = 0;
  for (;;) {
    const size_t e = s.find(sep, b);
    if (e == std::string_view::npos) {
      out.push_back(s.substr(b));
      return out;
    }
    out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
}

std::optional<int64_t> ReadInt(std::string_view s) {
  // from_chars accepts no leading plus, so it is removed here: "+5" reads as 5, while "5x" gives
  // nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<int64_t> ReadInts(const std::vector<std::string_view>& parts) {
  std::vector<int64_t> out;
  for (auto p : parts) {
    if (auto v = ReadInt(p)) out.push_back(*v);
  }
  return out;
}

}  // namespace

ExtSpec ExtSpec::Parse(std::string_view spec) {
  ExtSpec x;
  auto fields = SplitAt(spec, ' ');
  if (fields.size() >= 4 && fields[3] == "L") {
    fields[3] = "*";
    x.LastDayOnly = true;
  }
  size_t keep = fields.size();
  // "0 0 12 L * ? 2024-2026" becomes Expr "0 0 12 * * ?" with LastDayOnly and YearRange set and
  // Years {2024, 2026}.
  if (fields.size() == 7) {
    keep = 6;
    const std::string_view year = fields[6];
    if (year != "*" && year != "?") {
      const auto range = SplitAt(year, '-');
      if (range.size() > 1) {
        x.YearRange = true;
        x.Years = ReadInts(range);
      } else {
        x.Years = ReadInts(SplitAt(year, ','));
      }
    }
  }
  for (size_t i = 0; i < keep; ++i) {
    if (i > 0) x.Expr += ' ';
    x.Expr += fields[i];
  }
  return x;
}

bool ExtSpec::Allows(Time now) const {
  const timex::CivilTime c = timex::LocalCivil(now);
  if (!Years.empty()) {
    if (YearRange) {
      // Both ends of the range are included.
      if (Years.size() == 2 && !(Years[0] <= c.Year && c.Year <= Years[1])) return false;
    } else if (std::find(Years.begin(), Years.end(), c.Year) == Years.end()) {
      return false;
    }
  }
  if (LastDayOnly && c.Day != timex::LocalCivil(timex::GetLastDayOfMonth(now)).Day) return false;
  return true;
}

Result<EntryID> CustomCron::AddFuncExt(std::string_view spec, std::function<void()> cmd) {
  ExtSpec ext = ExtSpec::Parse(spec);
  // Copied before ext moves into the lambda, since the order in which call arguments are evaluated
  // is not fixed.
  const std::string expr = ext.Expr;
  ClockPtr clock = cron_->clock();
  return cron_->AddFunc(expr, [ext = std::move(ext), clock = std::move(clock), cmd = std::move(cmd)] {
    if (ext.Allows(clock->Now()) && cmd) cmd();
  });
}

Result<std::unique_ptr<Cron>> InitCron() { return InitCron(nullptr); }

Result<std::unique_ptr<Cron>> InitCron(ClockPtr clock) {
  Options o;
  o.Chain.push_back(SkipIfStillRunning());
  o.Clock = std::move(clock);
  auto c = std::make_unique<Cron>(std::move(o));
  // Already running on return, so entries added later get their Next at once.
  c->Start();
  return c;
}

}  // namespace dms::cron
