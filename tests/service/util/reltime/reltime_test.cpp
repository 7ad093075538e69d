/*
 * Checks how a relative time expression becomes a time range. ReadValue takes a text and the
 * current time and sorts the text into a kind: a fixed word, a range, a literal timestamp or one
 * of several failures. For a range it reports unit, mode and count, and its range must equal what
 * ComputeRange gives for those three. FixedWordRange and ParseCount are also tested alone. The
 * current time is passed in throughout, so results do not depend on when the tests run.
 */
#include "service/util/reltime/reltime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace dms::reltime {
namespace {

using namespace std::chrono_literals;

// A local wall-clock time with milliseconds.
Time Local(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t ms = 0) {
  // timex::Date takes nanoseconds last, so 400 ms is passed as 400000000.
  return timex::Date(y, mo, d, h, mi, s, ms * 1000000);
}

// TimeText writes whole seconds, so a comparison through this text cannot see a fraction:
// 10:20:30.999 reads as 10:20:30. Tests that care about the fraction compare the time points
// themselves.
std::string Text(const Range& r) { return TimeText(r.start) + " .. " + TimeText(r.end); }

const char* ModeName(Mode m) {
  // Without a default label the compiler can warn when a new mode is missing here. The return
  // after the switch covers values outside the enumerators.
  switch (m) {
    case Mode::kCurrent:
      return "current";
    case Mode::kBackBoundary:
      return "back-boundary";
    case Mode::kBackFromNow:
      return "back-from-now";
    case Mode::kForwardBoundary:
      return "forward-boundary";
    case Mode::kForwardFromNow:
      return "forward-from-now";
  }
  return "?";
}

// The order is that of the rows in the table of expected ranges below; a unit moved or added here
// needs its row moved or added there.
constexpr Unit kUnits[] = {Unit::kSecond, Unit::kMinute, Unit::kHour,    Unit::kDay,
                           Unit::kWeek,   Unit::kMonth,  Unit::kQuarter, Unit::kYear};
// The order is that of the columns in the same table.
constexpr Mode kModes[] = {Mode::kCurrent, Mode::kBackBoundary, Mode::kBackFromNow, Mode::kForwardBoundary,
                           Mode::kForwardFromNow};

// Wednesday 15 May 2024, 10:20:30.4, N = 2: every unit in every mode.
TEST(ComputeRangeTest, EveryUnitAndModeOnAWednesday) {
  const Time now = Local(2024, 5, 15, 10, 20, 30, 400);
  // One row for each unit, one column for each mode. In the day row with N = 2, back-boundary runs
  // from the 13th to the start of the 15th and leaves today out, while forward-boundary starts at
  // the 15th and counts today as the first of its two days. The from-now modes keep the time of
  // day. Weeks start on Monday, so 15 May falls back to 13 May, and two weeks earlier is 29 April.
  // The current mode ignores N.
  const std::vector<std::vector<std::string>> want = {
      {"2024-05-15 10:20:30 .. 2024-05-15 10:20:31", "2024-05-15 10:20:28 .. 2024-05-15 10:20:30",
       "2024-05-15 10:20:28 .. 2024-05-15 10:20:30", "2024-05-15 10:20:30 .. 2024-05-15 10:20:32",
       "2024-05-15 10:20:30 .. 2024-05-15 10:20:32"},
      {"2024-05-15 10:20:00 .. 2024-05-15 10:21:00", "2024-05-15 10:18:00 .. 2024-05-15 10:20:00",
       "2024-05-15 10:18:30 .. 2024-05-15 10:20:30", "2024-05-15 10:20:00 .. 2024-05-15 10:22:00",
       "2024-05-15 10:20:30 .. 2024-05-15 10:22:30"},
      {"2024-05-15 10:00:00 .. 2024-05-15 11:00:00", "2024-05-15 08:00:00 .. 2024-05-15 10:00:00",
       "2024-05-15 08:20:30 .. 2024-05-15 10:20:30", "2024-05-15 10:00:00 .. 2024-05-15 12:00:00",
       "2024-05-15 10:20:30 .. 2024-05-15 12:20:30"},
      {"2024-05-15 00:00:00 .. 2024-05-16 00:00:00", "2024-05-13 00:00:00 .. 2024-05-15 00:00:00",
       "2024-05-13 10:20:30 .. 2024-05-15 10:20:30", "2024-05-15 00:00:00 .. 2024-05-17 00:00:00",
       "2024-05-15 10:20:30 .. 2024-05-17 10:20:30"},
      {"2024-05-13 00:00:00 .. 2024-05-20 00:00:00", "2024-04-29 00:00:00 .. 2024-05-13 00:00:00",
       "2024-05-01 10:20:30 .. 2024-05-15 10:20:30", "2024-05-13 00:00:00 .. 2024-05-27 00:00:00",
       "2024-05-15 10:20:30 .. 2024-05-29 10:20:30"},
      {"2024-05-01 00:00:00 .. 2024-06-01 00:00:00", "2024-03-01 00:00:00 .. 2024-05-01 00:00:00",
       "2024-03-15 10:20:30 .. 2024-05-15 10:20:30", "2024-05-01 00:00:00 .. 2024-07-01 00:00:00",
       "2024-05-15 10:20:30 .. 2024-07-15 10:20:30"},
      {"2024-04-01 00:00:00 .. 2024-07-01 00:00:00", "2023-10-01 00:00:00 .. 2024-04-01 00:00:00",
       "2023-11-15 10:20:30 .. 2024-05-15 10:20:30", "2024-04-01 00:00:00 .. 2024-10-01 00:00:00",
       "2024-05-15 10:20:30 .. 2024-11-15 10:20:30"},
      {"2024-01-01 00:00:00 .. 2025-01-01 00:00:00", "2022-01-01 00:00:00 .. 2024-01-01 00:00:00",
       "2022-05-15 10:20:30 .. 2024-05-15 10:20:30", "2024-01-01 00:00:00 .. 2026-01-01 00:00:00",
       "2024-05-15 10:20:30 .. 2026-05-15 10:20:30"},
  };
  for (size_t u = 0; u < std::size(kUnits); ++u)
    for (size_t m = 0; m < std::size(kModes); ++m)
      EXPECT_EQ(Text(ComputeRange(kUnits[u], kModes[m], 2, now)), want[u][m])
          << "unit " << u << " " << ModeName(kModes[m]);
}

TEST(ComputeRangeTest, NowEndsKeepTheFractionOtherEndsAreWholeSeconds) {
  // A fraction of 999 ms makes a dropped or a kept fraction plain to see.
  const Time now = Local(2024, 5, 15, 10, 20, 30, 999);
  auto cur = ComputeRange(Unit::kSecond, Mode::kCurrent, 0, now);
  // The start is not cut to the whole second, so this range is 1 ms long, from 30.999 to 31.000.
  EXPECT_EQ(cur.start, now);
  EXPECT_EQ(cur.end, Local(2024, 5, 15, 10, 20, 31));
  EXPECT_EQ(Text(cur), "2024-05-15 10:20:30 .. 2024-05-15 10:20:31");
  auto back = ComputeRange(Unit::kDay, Mode::kBackFromNow, 1, now);
  // The far end is counted from the whole second, so the range is a day and 999 ms long.
  EXPECT_EQ(back.start, Local(2024, 5, 14, 10, 20, 30));
  EXPECT_EQ(back.end, now);
  auto fwd = ComputeRange(Unit::kSecond, Mode::kForwardBoundary, 3, now);
  EXPECT_EQ(fwd.start, now);
  // Three seconds are added to 30, not to 30.999, which makes the range 2.001 seconds long.
  EXPECT_EQ(fwd.end, Local(2024, 5, 15, 10, 20, 33));
}

struct CalendarCase {
  const char* name;
  Time now;
  Unit unit;
  Mode mode;
  // Has no effect in the current mode; those rows pass 0.
  int64_t n;
  const char* want;
};

TEST(ComputeRangeTest, CalendarCarries) {
  // A day that the target month lacks carries into the next month and is not cut to the month's
  // end: 31 March 2024 minus a month is 31 February, which with 29 days in that month becomes 2
  // March. In the same way 31 January 2023 plus a month becomes 3 March. A negative count is
  // neither refused nor swapped: -3 days back gives a start on the 18th and an end on the 15th.
  // From 15 May 2024, 365 of 400 days reach 15 May 2025 and the other 35 reach 19 June.
  const CalendarCase cases[] = {
      {"a Sunday closes its week", Local(2024, 5, 19, 23, 59, 59), Unit::kWeek, Mode::kCurrent, 0,
       "2024-05-13 00:00:00 .. 2024-05-20 00:00:00"},
      {"a Monday opens its week", Local(2024, 5, 13, 0, 0, 1), Unit::kWeek, Mode::kCurrent, 0,
       "2024-05-13 00:00:00 .. 2024-05-20 00:00:00"},
      {"week boundary across a year", Local(2025, 1, 1, 12), Unit::kWeek, Mode::kBackBoundary, 1,
       "2024-12-23 00:00:00 .. 2024-12-30 00:00:00"},
      {"quarter in January", Local(2024, 1, 31), Unit::kQuarter, Mode::kCurrent, 0,
       "2024-01-01 00:00:00 .. 2024-04-01 00:00:00"},
      {"quarter in February", Local(2024, 2, 10), Unit::kQuarter, Mode::kCurrent, 0,
       "2024-01-01 00:00:00 .. 2024-04-01 00:00:00"},
      {"quarter back across a year", Local(2024, 2, 10), Unit::kQuarter, Mode::kBackBoundary, 1,
       "2023-10-01 00:00:00 .. 2024-01-01 00:00:00"},
      {"quarter in September", Local(2024, 9, 30, 23), Unit::kQuarter, Mode::kCurrent, 0,
       "2024-07-01 00:00:00 .. 2024-10-01 00:00:00"},
      {"quarter in December", Local(2024, 12, 5), Unit::kQuarter, Mode::kCurrent, 0,
       "2024-10-01 00:00:00 .. 2025-01-01 00:00:00"},
      {"31 March minus a month", Local(2024, 3, 31, 10), Unit::kMonth, Mode::kBackFromNow, 1,
       "2024-03-02 10:00:00 .. 2024-03-31 10:00:00"},
      {"31 January plus a month", Local(2023, 1, 31, 10), Unit::kMonth, Mode::kForwardFromNow, 1,
       "2023-01-31 10:00:00 .. 2023-03-03 10:00:00"},
      {"29 February minus a year", Local(2024, 2, 29, 10), Unit::kYear, Mode::kBackFromNow, 1,
       "2023-03-01 10:00:00 .. 2024-02-29 10:00:00"},
      {"hours back across midnight", Local(2024, 5, 15, 0, 30), Unit::kHour, Mode::kBackBoundary, 2,
       "2024-05-14 22:00:00 .. 2024-05-15 00:00:00"},
      {"minutes back across a year", Local(2024, 1, 1, 0, 1, 5), Unit::kMinute, Mode::kBackFromNow, 3,
       "2023-12-31 23:58:05 .. 2024-01-01 00:01:05"},
      {"three months on from November", Local(2024, 11, 20), Unit::kMonth, Mode::kForwardBoundary, 3,
       "2024-11-01 00:00:00 .. 2025-02-01 00:00:00"},
      {"a negative count keeps its sign", Local(2024, 5, 15, 10), Unit::kDay, Mode::kBackBoundary, -3,
       "2024-05-18 00:00:00 .. 2024-05-15 00:00:00"},
      {"a negative count of years", Local(2024, 5, 15, 10), Unit::kYear, Mode::kForwardBoundary, -1,
       "2024-01-01 00:00:00 .. 2023-01-01 00:00:00"},
      {"many days carry into months and years", Local(2024, 5, 15, 10), Unit::kDay, Mode::kForwardBoundary, 400,
       "2024-05-15 00:00:00 .. 2025-06-19 00:00:00"},
      {"many months carry into years", Local(2024, 5, 15, 10), Unit::kMonth, Mode::kBackBoundary, 29,
       "2021-12-01 00:00:00 .. 2024-05-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ComputeRange(c.unit, c.mode, c.n, c.now)), c.want) << c.name;
}

TEST(ComputeRangeTest, ZeroCountGivesAnEmptyRange) {
  const Time now = Local(2024, 5, 15, 10, 20, 30, 400);
  for (Unit u : kUnits) {
    // The second has no boundary: its boundary modes run from now's whole second to now.
    for (Mode m : {Mode::kBackBoundary, Mode::kForwardBoundary}) {
      auto r = ComputeRange(u, m, 0, now);
      // For the second the two ends differ by the 400 ms of now, so exact equality is not asked of
      // it; the loop below compares its ends as text.
      if (u != Unit::kSecond) {
        EXPECT_EQ(r.start, r.end) << ModeName(m);
      }
    }
    for (Mode m : kModes) {
      // The current mode covers a full unit whatever the count, and the boundary modes of the
      // larger units were checked above. What remains is the from-now modes for all units and the
      // boundary modes for the second.
      if (m == Mode::kCurrent || (u != Unit::kSecond && (m == Mode::kBackBoundary || m == Mode::kForwardBoundary)))
        continue;
      auto r = ComputeRange(u, m, 0, now);
      // The text hides the 400 ms by which the two ends may differ.
      EXPECT_EQ(TimeText(r.start), "2024-05-15 10:20:30");
      EXPECT_EQ(TimeText(r.end), "2024-05-15 10:20:30");
    }
  }
}

// Counts at the edges of the 64-bit range must saturate, not wrap: a wrapped count would turn the direction of
// the range around.
TEST(ComputeRangeTest, ExtremeCountsSaturateInTheirDirection) {
  const Time now = Local(2024, 5, 15, 10, 20, 30, 400);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The counts are picked to overflow at different steps. kMax / 3 + 1 overflows when quarters are
  // turned into months, kMax / 7 + 1 when weeks are turned into days. 400000000000 fits in 64 bits
  // as seconds but not once it is turned into nanoseconds.
  for (int64_t n : {kMax, kMax / 3 + 1, kMax / 7 + 1, int64_t{400000000000}}) {
    for (Unit u : kUnits) {
      auto back = ComputeRange(u, Mode::kBackBoundary, n, now);
      // Two hundred years is a bound that can be reached both ways: from 2024, nanosecond time
      // points go back about 346 years and forward about 238. A wrapped count would land on the
      // wrong side of now or too near to it.
      EXPECT_LT(back.start, now - 24h * 365 * 200) << static_cast<int>(u) << " n=" << n;
      auto backNow = ComputeRange(u, Mode::kBackFromNow, n, now);
      EXPECT_LT(backNow.start, now - 24h * 365 * 200) << static_cast<int>(u) << " n=" << n;
      auto fwd = ComputeRange(u, Mode::kForwardBoundary, n, now);
      EXPECT_GT(fwd.end, now + 24h * 365 * 200) << static_cast<int>(u) << " n=" << n;
      auto fwdNow = ComputeRange(u, Mode::kForwardFromNow, n, now);
      EXPECT_GT(fwdNow.end, now + 24h * 365 * 200) << static_cast<int>(u) << " n=" << n;
      // A saturated end must still print in the usual form, 10 characters of date, a space and 8
      // of time.
      EXPECT_EQ(TimeText(fwd.end).size(), 19u);
      // The opposite count goes the other way.
      auto negBack = ComputeRange(u, Mode::kBackBoundary, -n, now);
      EXPECT_GT(negBack.start, now + 24h * 365 * 200) << static_cast<int>(u) << " n=" << -n;
    }
  }
  // The smallest count has a loop of its own because its negation does not fit in 64 bits. Going
  // back subtracts the count, so plain negation would overflow here and leave the start in the
  // past instead of the far future.
  for (Unit u : kUnits) {
    auto back = ComputeRange(u, Mode::kBackFromNow, kMin, now);
    EXPECT_GT(back.start, now + 24h * 365 * 200) << static_cast<int>(u);
    auto fwd = ComputeRange(u, Mode::kForwardFromNow, kMin, now);
    EXPECT_LT(fwd.end, now - 24h * 365 * 200) << static_cast<int>(u);
  }
}

TEST(FixedWordRangeTest, WordsOnAWednesdayAndASunday) {
  struct Case {
    Time now;
    const char* word;
    const char* want;
  };
  const Time wed = Local(2024, 5, 15, 10, 20, 30, 400);
  // A Sunday belongs to the week that began on the Monday before it, so both week words give the
  // same ranges as on the Wednesday.
  const Time sun = Local(2024, 5, 19, 22);
  const Case cases[] = {
      {wed, "今天", "2024-05-15 00:00:00 .. 2024-05-16 00:00:00"},
      {wed, "昨天", "2024-05-14 00:00:00 .. 2024-05-15 00:00:00"},
      {wed, "明天", "2024-05-16 00:00:00 .. 2024-05-17 00:00:00"},
      {wed, "本周", "2024-05-13 00:00:00 .. 2024-05-20 00:00:00"},
      {wed, "上周", "2024-05-06 00:00:00 .. 2024-05-13 00:00:00"},
      {sun, "本周", "2024-05-13 00:00:00 .. 2024-05-20 00:00:00"},
      {sun, "上周", "2024-05-06 00:00:00 .. 2024-05-13 00:00:00"},
      // The year words are calendar years.
      {wed, "今年", "2024-01-01 00:00:00 .. 2025-01-01 00:00:00"},
      {wed, "去年", "2023-01-01 00:00:00 .. 2024-01-01 00:00:00"},
      {wed, "明年", "2025-01-01 00:00:00 .. 2026-01-01 00:00:00"},
      {Local(2024, 12, 31, 23, 59, 59), "今年", "2024-01-01 00:00:00 .. 2025-01-01 00:00:00"},
      {Local(2024, 1, 1), "去年", "2023-01-01 00:00:00 .. 2024-01-01 00:00:00"},
      {Local(2024, 12, 31, 23), "明天", "2025-01-01 00:00:00 .. 2025-01-02 00:00:00"},
  };
  for (const auto& c : cases) {
    auto r = FixedWordRange(c.word, c.now);
    // The result is empty for an unknown word, so it is checked before it is dereferenced.
    ASSERT_TRUE(r) << c.word;
    EXPECT_EQ(Text(*r), c.want) << c.word;
  }
  // The whole text must match: a space on either side or a shortened word is refused. 前天 and 后天
  // are no fixed words either, and ReadValue reports them as count errors.
  for (const char* other : {"今天 ", " 今天", "前天", "后天", "今", "", "本月"})
    EXPECT_FALSE(FixedWordRange(other, wed)) << other;
}

TEST(ParseCountTest, StrictSigned64BitDecimal) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
    const char* reason;
  };
  // A sign and leading zeros are allowed, spaces and fractions are not. The smallest value must
  // parse although its magnitude is one more than the largest. A text of valid digits that is too
  // long counts as out of range, not as bad syntax, and full-width digits are bad syntax.
  const Case cases[] = {
      {"3", 3, ""},
      {"03", 3, ""},
      {"-2", -2, ""},
      {"+2", 2, ""},
      {"0", 0, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"99999999999999999999999999999999999999999", std::nullopt, "value out of range"},
      {"", std::nullopt, "invalid syntax"},
      {"-", std::nullopt, "invalid syntax"},
      {"1.5", std::nullopt, "invalid syntax"},
      {"++1", std::nullopt, "invalid syntax"},
      {"1 ", std::nullopt, "invalid syntax"},
      {"\xef\xbc\x93", std::nullopt, "invalid syntax"},  // a full-width 3
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = ParseCount(c.text, &err);
    EXPECT_EQ(got, c.want) << c.text;
    if (!c.want) {
      // The message quotes the text as it was given; ReadValue passes it on in countError.
      EXPECT_EQ(err, std::string("parsing \"") + c.text + "\": " + c.reason);
    }
  }
}

// The reading of one value down to its kind, unit, mode and count, for both grammars.
TEST(ReadValueTest, FormsUnitsModesAndCounts) {
  using K = Reading::Kind;
  struct Case {
    // In the Chinese grammar 前 goes back and 后 goes forward, followed by a number and a unit,
    // while a leading 当前 means the current unit. 当前 after 前 or 后 switches to counting from now,
    // and it reads the same wherever it stands: 前3当前天当前 equals 前3天当前. In 前天 no number is left for
    // the count, which makes it a count error. In 前3小时 the number is good but 小时 is not a known
    // unit. 前+3天 fails on its unit, although ParseCount accepts a plus sign.
    const char* value;
    K kind;
    // The defaults let rows of other kinds stop after the kind, since the fields from here on are
    // compared for ranges alone.
    Unit unit = Unit::kSecond;
    Mode mode = Mode::kCurrent;
    int64_t count = 0;
  };
  // In the now grammar single spaces split the text. Two parts are a word and a unit; three are a
  // word, a plus or minus, and a count with its unit. A doubled or trailing space makes an extra
  // empty part, so "now  d" has three parts and is malformed. A first word of exactly "now" counts
  // from now, and another word containing "now" counts from the boundary. Units are
  // case-sensitive: m is minute, M is month. "now + 1d1" is read as one day but "now + 12d1" is
  // not, and a parenthesis anywhere makes the text no time at all.
  const Case cases[] = {
      {"今天", K::kFixedWord},
      {"", K::kEmpty},
      {"前3天", K::kRange, Unit::kDay, Mode::kBackBoundary, 3},
      {"前3天当前", K::kRange, Unit::kDay, Mode::kBackFromNow, 3},
      {"前3天当前当前", K::kRange, Unit::kDay, Mode::kBackFromNow, 3},
      {"前3当前天当前", K::kRange, Unit::kDay, Mode::kBackFromNow, 3},
      {"前03天", K::kRange, Unit::kDay, Mode::kBackBoundary, 3},
      {"前-3天", K::kRange, Unit::kDay, Mode::kBackBoundary, -3},
      {"前0天", K::kRange, Unit::kDay, Mode::kBackBoundary, 0},
      {"前3天前3", K::kRange, Unit::kDay, Mode::kBackBoundary, 3},
      {"后2周", K::kRange, Unit::kWeek, Mode::kForwardBoundary, 2},
      {"后2周当前", K::kRange, Unit::kWeek, Mode::kForwardFromNow, 2},
      {"后1季度", K::kRange, Unit::kQuarter, Mode::kForwardBoundary, 1},
      {"后1季度当前", K::kRange, Unit::kQuarter, Mode::kForwardFromNow, 1},
      {"前10秒", K::kRange, Unit::kSecond, Mode::kBackBoundary, 10},
      {"前2年", K::kRange, Unit::kYear, Mode::kBackBoundary, 2},
      {"后5分", K::kRange, Unit::kMinute, Mode::kForwardBoundary, 5},
      {"前2时", K::kRange, Unit::kHour, Mode::kBackBoundary, 2},
      {"前2月", K::kRange, Unit::kMonth, Mode::kBackBoundary, 2},
      {"前+3天", K::kUnknownUnit},
      {"前3天3", K::kUnknownUnit},
      {"前3", K::kUnknownUnit},
      {"前3 天", K::kUnknownUnit},
      {"前3小时", K::kUnknownUnit},
      {"后2分钟", K::kUnknownUnit},
      {"前天", K::kCountError},
      {"后天", K::kCountError},
      {"前年", K::kCountError},
      {"前1.5天", K::kCountError},
      {"前\xef\xbc\x93天", K::kCountError},
      {"前99999999999999999999天", K::kCountError},
      {"当前周", K::kRange, Unit::kWeek, Mode::kCurrent, 0},
      {"当前季度", K::kRange, Unit::kQuarter, Mode::kCurrent, 0},
      {"当前天当前", K::kRange, Unit::kDay, Mode::kCurrent, 0},
      {"当前", K::kUnknownUnit},
      {"当前3天", K::kUnknownUnit},
      {" 前3天", K::kNotTime},
      {"now d", K::kRange, Unit::kDay, Mode::kCurrent, 0},
      {"nowzero d", K::kRange, Unit::kDay, Mode::kCurrent, 0},
      {"snow d", K::kRange, Unit::kDay, Mode::kCurrent, 0},
      {"xnow h", K::kRange, Unit::kHour, Mode::kCurrent, 0},
      {"now m", K::kRange, Unit::kMinute, Mode::kCurrent, 0},
      {"now M", K::kRange, Unit::kMonth, Mode::kCurrent, 0},
      {"now - 3d", K::kRange, Unit::kDay, Mode::kBackFromNow, 3},
      {"now + 2h", K::kRange, Unit::kHour, Mode::kForwardFromNow, 2},
      {"nowzero + 3d", K::kRange, Unit::kDay, Mode::kForwardBoundary, 3},
      {"nowzero - 2w", K::kRange, Unit::kWeek, Mode::kBackBoundary, 2},
      {"nowz + 3d", K::kRange, Unit::kDay, Mode::kForwardBoundary, 3},
      {"xnow - 3d", K::kRange, Unit::kDay, Mode::kBackBoundary, 3},
      {"nowzero2 + 3d", K::kRange, Unit::kDay, Mode::kForwardBoundary, 3},
      {"now + 007d", K::kRange, Unit::kDay, Mode::kForwardFromNow, 7},
      {"now + -2d", K::kRange, Unit::kDay, Mode::kForwardFromNow, -2},
      {"now + d3", K::kRange, Unit::kDay, Mode::kForwardFromNow, 3},
      {"now + 1d1", K::kRange, Unit::kDay, Mode::kForwardFromNow, 1},
      {"now + 3Q", K::kRange, Unit::kQuarter, Mode::kForwardFromNow, 3},
      {"now - 1Y", K::kRange, Unit::kYear, Mode::kBackFromNow, 1},
      {"now + +2d", K::kUnknownUnit},
      {"now + 12d1", K::kUnknownUnit},
      {"now + 3", K::kUnknownUnit},
      {"now + 3D", K::kUnknownUnit},
      {"now x", K::kUnknownUnit},
      {"now D", K::kUnknownUnit},
      {"now y", K::kUnknownUnit},
      {"now mm", K::kUnknownUnit},
      {"now 1d", K::kUnknownUnit},
      {"now +3d", K::kUnknownUnit},
      {"d now", K::kUnknownUnit},
      {"now ", K::kUnknownUnit},
      {"前3天 now", K::kUnknownUnit},
      {"now - 3x", K::kUnknownUnit},
      {"now  d", K::kMalformed},
      {" now d", K::kMalformed},
      {"now d ", K::kMalformed},
      {"now + 3 d", K::kMalformed},
      {"now + 3d x", K::kMalformed},
      {"now * 3d", K::kMalformed},
      {"now ++ 3d", K::kMalformed},
      {"now + d", K::kCountError},
      {"now + 1.5d", K::kCountError},
      {"now + 99999999999999999999d", K::kCountError},
      {"now", K::kNotTime},
      {"now+3d", K::kNotTime},
      {"now\td", K::kNotTime},
      {"NOW d", K::kNotTime},
      {"Now - 1h", K::kNotTime},
      {"now (d)", K::kNotTime},
      {"now + 3d(", K::kNotTime},
      {"now - 3d (x)", K::kNotTime},
      {"abc", K::kNotTime},
      {"2024-05-01", K::kLiteral},
  };
  const Time now = Local(2024, 5, 15, 10, 20, 30, 400);
  for (const auto& c : cases) {
    // The last argument switches the now grammar on; the Chinese forms are read either way.
    const Reading r = ReadValue(c.value, now, true);
    EXPECT_EQ(r.kind, c.kind) << "[" << c.value << "]";
    // A wrong kind has been reported by the line above, and comparing the fields of a reading that
    // is no range would just add noise.
    if (r.kind != K::kRange || c.kind != K::kRange) continue;
    EXPECT_EQ(r.unit, c.unit) << c.value;
    EXPECT_EQ(r.mode, c.mode) << c.value;
    EXPECT_EQ(r.count, c.count) << c.value;
    // Comparing with ComputeRange keeps dates out of this table; the dates themselves are pinned
    // by the ComputeRange tests.
    EXPECT_EQ(r.range, ComputeRange(c.unit, c.mode, c.count, now)) << c.value;
  }
}

TEST(ReadValueTest, NowExpressionsOnlyWhenAskedFor) {
  const Time now = Local(2024, 5, 15, 10, 20, 30, 400);
  EXPECT_EQ(ReadValue("now - 3d", now, false).kind, Reading::Kind::kNotTime);
  // The 前 form is recognised first, so this text fails on its unit whether or not now expressions
  // are asked for.
  EXPECT_EQ(ReadValue("前3天 now", now, false).kind, Reading::Kind::kUnknownUnit);
  // With the now grammar on, the same text is a count error. With it off, it must not be reported
  // as a failed expression.
  EXPECT_EQ(ReadValue("now + d", now, false).kind, Reading::Kind::kNotTime);
}

TEST(ReadValueTest, CountErrorsSayWhichGrammarAndWhy) {
  const Time now = Local(2024, 5, 15, 10, 20, 30, 400);
  auto chinese = ReadValue("前1.5天", now, true);
  // The flag tells a caller which grammar the bad count came from, since countError has the same
  // form for both.
  EXPECT_FALSE(chinese.nowExpression);
  EXPECT_EQ(chinese.countError, "parsing \"1.5\": invalid syntax");
  auto english = ReadValue("now + 99999999999999999999d", now, true);
  EXPECT_TRUE(english.nowExpression);
  // The quoted text is the number alone, without the unit letter.
  EXPECT_EQ(english.countError, "parsing \"99999999999999999999\": value out of range");
  // Nothing stands between 后 and 天, so the count that fails to parse is the empty text.
  EXPECT_EQ(ReadValue("后天", now, true).countError, "parsing \"\": invalid syntax");
}

TEST(ReadValueTest, LiteralTimestamps) {
  const Time now = Local(2024, 5, 15, 10, 20, 30, 400);
  struct Case {
    const char* value;
    std::optional<Time> want;
  };
  // A zone mark is accepted but does not shift the time: 08:30:00+08:00 and 08:30:00Z both read as
  // 08:30 local. Missing parts start at the first month, day or midnight. Month and day need two
  // digits, and four digits alone are a year while two are nothing. A day that does not exist,
  // such as 30 February, is refused here, whereas ComputeRange carries such a day into the next
  // month.
  const Case cases[] = {
      {"2023", Local(2023, 1, 1)},
      {"2023-05", Local(2023, 5, 1)},
      {"2023-05-01", Local(2023, 5, 1)},
      {"2023-05-01 08:30:00", Local(2023, 5, 1, 8, 30)},
      {"2023-05-01T08:30:00Z", Local(2023, 5, 1, 8, 30)},
      {"2023-05-01 08:30:00.250", Local(2023, 5, 1, 8, 30, 0, 250)},
      {"2023-05-01 08:30:00+08:00", Local(2023, 5, 1, 8, 30)},
      {"1234", Local(1234, 1, 1)},
      {"2023-02-30", std::nullopt},
      {"2023-5-1", std::nullopt},
      {"12:30", std::nullopt},
      {"12", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const Reading r = ReadValue(c.value, now, true);
    if (!c.want) {
      // A text that merely resembles a timestamp gets the same kind as unrelated text, with no
      // error of its own.
      EXPECT_EQ(r.kind, Reading::Kind::kNotTime) << c.value;
      continue;
    }
    ASSERT_EQ(r.kind, Reading::Kind::kLiteral) << c.value;
    // The year 1234 lies before the earliest nanosecond time point, so that row shows agreement
    // with timex::Date and not an exact time; the exact text is checked in the next test.
    EXPECT_EQ(r.literal, *c.want) << c.value;
  }
}

// Time points end in 1678 and 2262; the texts of timestamps beyond stay exact, leap years included.
TEST(ReadValueTest, LiteralTextsOfAnyFourDigitYear) {
  const Time now = Local(2024, 5, 15);
  struct Case {
    const char* value;
    const char* want;  // nullptr: no timestamp
  };
  // Years divisible by 400 are leap years, so 29 February exists in 0000 and 2400 but not in 1900
  // or 2300. The check has to work on the written year, since most of these dates lie outside the
  // range of time points.
  const Case cases[] = {
      {"1234", "1234-01-01 00:00:00"},
      {"0000-02-29", "0000-02-29 00:00:00"},
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59"},
      {"2400-02-29T10:00:00Z", "2400-02-29 10:00:00"},
      {"2300-02-29", nullptr},
      {"1900-02-29", nullptr},
      {"2024-02-29 08:30:00.5", "2024-02-29 08:30:00"},
  };
  for (const auto& c : cases) {
    // The now grammar is off here, which shows that timestamps are read without it.
    const Reading r = ReadValue(c.value, now, false);
    if (!c.want) {
      EXPECT_EQ(r.kind, Reading::Kind::kNotTime) << c.value;
      continue;
    }
    ASSERT_EQ(r.kind, Reading::Kind::kLiteral) << c.value;
    // literalText is compared because literal cannot hold these years exactly. A fraction is
    // dropped from it: 08:30:00.5 reads 08:30:00.
    EXPECT_EQ(r.literalText, c.want) << c.value;
  }
}

}  // namespace
}  // namespace dms::reltime
