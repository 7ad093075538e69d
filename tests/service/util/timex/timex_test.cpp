#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <climits>

namespace dms::timex {
namespace {

using namespace std::chrono_literals;

// Local wall-clock text of t, with nanoseconds when there are any.
std::string Show(Time t) {
  const CivilTime c = LocalCivil(t);
  std::string s = FormatDateTime(t);
  if (c.Nanosecond != 0) s += "." + std::to_string(c.Nanosecond);
  return s;
}

TEST(DateTest, CarriesOverflowInEveryField) {
  struct Case {
    int64_t y, mo, d, h, mi, s;
    const char* want;
  } cases[] = {
      {2024, 5, 6, 7, 8, 60, "2024-05-06 07:09:00"},
      {2024, 5, 6, 7, -1, 0, "2024-05-06 06:59:00"},
      {2024, 5, 6, -1, 0, 0, "2024-05-05 23:00:00"},
      {2024, 3, 0, 0, 0, 0, "2024-02-29 00:00:00"},
      {2023, 3, 0, 0, 0, 0, "2023-02-28 00:00:00"},
      {2024, 1, 32, 0, 0, 0, "2024-02-01 00:00:00"},
      {2024, 0, 1, 0, 0, 0, "2023-12-01 00:00:00"},
      {2024, 13, 1, 0, 0, 0, "2025-01-01 00:00:00"},
      {2023, 2, 30, 0, 0, 0, "2023-03-02 00:00:00"},
      {2024, 2, 30, 0, 0, 0, "2024-03-01 00:00:00"},
      {2024, 1, 1, 0, 0, -1, "2023-12-31 23:59:59"},
      {2024, -23, 1, 0, 0, 0, "2022-01-01 00:00:00"},
      {2024, 1, 1, 0, 0, 86400 * 366, "2025-01-01 00:00:00"},
      {2000, 1, 1, 0, -525600 * 4 - 1440, 0, "1996-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Date(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.want)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

TEST(DateTest, ExtremeCountsClampInsteadOfOverflowing) {
  const Time ref = Date(2024, 5, 6, 7, 8, 9);
  const Time far_ahead = GetFutureDayTime(ref, INT64_MAX);
  const Time far_back = GetFutureDayTime(ref, INT64_MIN);
  EXPECT_GT(far_ahead, GetFutureYearTime(ref, 200));
  EXPECT_LT(far_back, GetFutureYearTime(ref, -300));
  EXPECT_EQ(far_ahead, GetFutureMinuteTime(ref, INT64_MAX));
  EXPECT_EQ(far_back, GetUnixToOldYearTime(ref, INT64_MAX, INT64_MAX));
  EXPECT_EQ(far_ahead, GetUnixToOldYearTime(ref, INT64_MIN, INT64_MIN));
  EXPECT_EQ(far_ahead, GetFutureYearTimeSpecific(ref, INT64_MAX, INT64_MAX, INT64_MAX, 0, 0, 0));
  EXPECT_EQ(LocalCivil(far_ahead).Nanosecond, 0);
  // Counts that cancel out inside one call still give the exact answer.
  EXPECT_EQ(Show(Date(2024, 1, INT64_MAX, 0, 0, 0)), Show(far_ahead));
  EXPECT_EQ(Show(GetFutureHourTimeSpecific(ref, -24, 0, 86400)), "2024-05-06 07:00:00");
}

TEST(RelativeTest, HelpersFromReference) {
  const Time mar1 = Date(2024, 3, 1, 1, 20, 35, 123);
  const Time jan31 = Date(2023, 1, 31, 10, 11, 12);
  const Time jan31_leap = Date(2024, 1, 31, 10, 11, 12);
  struct Case {
    const char* name;
    Time got;
    const char* want;
  } cases[] = {
      {"hours back over month end", GetLastServeralHoursFromZero(mar1, 3), "2024-02-29 22:00:00"},
      {"hours back, common year", GetLastServeralHoursFromZero(Date(2023, 3, 1, 1, 20, 0), 3), "2023-02-28 22:00:00"},
      {"hours ahead with negative i", GetLastServeralHoursFromZero(mar1, -2), "2024-03-01 03:00:00"},
      {"minutes back over year end", GetLastServeralMinuteFromZero(Date(2024, 1, 1, 0, 0, 30), 1),
       "2023-12-31 23:59:00"},
      {"days ahead", GetUnixToNewTimeDay(mar1, 1), "2024-03-02 00:00:00"},
      {"days back over leap day", GetUnixToNewTimeDay(mar1, -1), "2024-02-29 00:00:00"},
      {"months back over year", GetUnixToOldYearTime(Date(2025, 1, 15, 8, 0, 0), 0, 2), "2024-11-01 00:00:00"},
      {"years and months back", GetUnixToOldYearTime(mar1, 1, -10), "2024-01-01 00:00:00"},
      {"day specific", GetFutureDayTimeSpecific(jan31, 30, 23, 59, 75), "2023-03-03 00:00:15"},
      {"minute specific", GetFutureMinuteTimeSpecific(jan31, -12, -1), "2023-01-31 09:58:59"},
      {"hour specific", GetFutureHourTimeSpecific(jan31, 14, 0, 0), "2023-02-01 00:00:00"},
      {"month specific, common", GetFutureMonthTimeSpecific(jan31, 1, 31, 0, 0, 0), "2023-03-03 00:00:00"},
      {"month specific, leap", GetFutureMonthTimeSpecific(jan31_leap, 1, 31, 0, 0, 0), "2024-03-02 00:00:00"},
      {"month specific back", GetFutureMonthTimeSpecific(Date(2023, 3, 31, 0, 0, 0), -1, 31, 0, 0, 0),
       "2023-03-03 00:00:00"},
      {"year specific from leap day", GetFutureYearTimeSpecific(mar1, -1, 2, 29, 0, 0, 0), "2023-03-01 00:00:00"},
      {"day", GetFutureDayTime(Date(2024, 1, 1, 5, 0, 0), -1), "2023-12-31 00:00:00"},
      {"minute", GetFutureMinuteTime(mar1, 45), "2024-03-01 02:05:00"},
      {"hour", GetFutureHourTime(mar1, -2), "2024-02-29 23:00:00"},
      {"month", GetFutureMonthTime(Date(2024, 12, 31, 5, 0, 0), 1), "2025-01-01 00:00:00"},
      {"month back", GetFutureMonthTime(mar1, -15), "2022-12-01 00:00:00"},
      {"year", GetFutureYearTime(mar1, 2), "2026-01-01 00:00:00"},
      {"last day of leap February", GetLastDayOfMonth(Date(2024, 2, 1, 0, 0, 0)), "2024-02-29 00:00:00"},
      {"last day from Feb 29", GetLastDayOfMonth(Date(2024, 2, 29, 23, 59, 59)), "2024-02-29 00:00:00"},
      {"last day of common February", GetLastDayOfMonth(Date(2023, 2, 10, 1, 0, 0)), "2023-02-28 00:00:00"},
      {"last day of December", GetLastDayOfMonth(Date(2024, 12, 3, 1, 0, 0)), "2024-12-31 00:00:00"},
      {"week of a Sunday", GetWeekStartDay(Date(2024, 5, 12, 18, 0, 0)), "2024-05-06 00:00:00"},
      {"week of a Monday", GetWeekStartDay(Date(2024, 5, 6, 0, 0, 0)), "2024-05-06 00:00:00"},
      {"week over year end", GetWeekStartDay(Date(2025, 1, 1, 9, 0, 0)), "2024-12-30 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(c.got), c.want) << c.name;
}

TEST(RelativeTest, WeekdaysRunFromMonday) {
  EXPECT_EQ(Weekday(Date(2024, 5, 6, 12, 0, 0)), 1);
  EXPECT_EQ(Weekday(Date(2024, 5, 12, 23, 59, 59)), 7);
  EXPECT_EQ(Weekday(Date(1969, 12, 31, 0, 0, 0)), 3);
}

class NowTest : public ::testing::Test {
 protected:
  void TearDown() override { SetNowFunc(nullptr); }
};

TEST_F(NowTest, HelpersWithoutReferenceReadTheInstalledClock) {
  const Time now = Date(2024, 3, 1, 1, 20, 0);
  SetNowFunc([now] { return now; });
  EXPECT_EQ(Now(), now);
  EXPECT_EQ(GetLastServeralHoursFromZero(3), GetLastServeralHoursFromZero(now, 3));
  EXPECT_EQ(GetLastServeralMinuteFromZero(90), GetLastServeralMinuteFromZero(now, 90));
  EXPECT_EQ(GetUnixToNewTimeDay(-1), GetUnixToNewTimeDay(now, -1));
  EXPECT_EQ(GetUnixToOldYearTime(1, 2), GetUnixToOldYearTime(now, 1, 2));
  SetNowFunc(nullptr);
  EXPECT_GT(Now(), now);
}

TEST(FormatTimeFormatTest, LayoutFollowsLengthAndLetters) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024", "YYYY"},
      {"2024-05", "YYYY-MM"},
      {"2024-05-06", "YYYY-MM-DD"},
      {"2024-05-06 07:08:09", "YYYY-MM-DD hh:mm:ss"},
      {"2024-05-06T07:08:09", "YYYY-MM-DDThh:mm:ss"},
      {"2024-05-06 7:08:09", "YYYY-MM-DD hh:mm:ss"},
      {"2024-05-06T07:08:09Z", "YYYY-MM-DDThh:mm:ss\"Z\""},
      {"2024-05-06T07:08:09.Z", "YYYY-MM-DDThh:mm:ss"},
      {"2024-05-06T07:08:09.5Z", "YYYY-MM-DDThh:mm:ss.f\"Z\""},
      {"2024-05-06T07:08:09.123456Z", "YYYY-MM-DDThh:mm:ss.ffffff\"Z\""},
      {"2024-05-06T07:08:09+01:00", "YYYY-MM-DDThh:mm:ss\"+01:00\""},
      {"2024-05-06T07:08:09.123+08:00", "YYYY-MM-DDThh:mm:ss.fff\"+08:00\""},
      {"2024-05-06 07:08:09.123", "YYYY-MM-DD hh:mm:ss"},
      {"", "YYYY-MM-DD hh:mm:ss"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeFormat(c.text).String(), c.want) << c.text;
}

TEST(ConvertStringToTimeTest, ReadsLocalWallClock) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: a parse error
  } cases[] = {
      {"2024", "2024-01-01 00:00:00"},
      {"2024-05", "2024-05-01 00:00:00"},
      {"2024-05-06", "2024-05-06 00:00:00"},
      {"2024-05-06 07:08:09", "2024-05-06 07:08:09"},
      {"2024-05-06 7:08:09", "2024-05-06 07:08:09"},
      {"2024-05-06   07:08:09", "2024-05-06 07:08:09"},
      {"2024-05-06 07:08:09.123", "2024-05-06 07:08:09.123000000"},
      {"2024-05-06 07:08:09,5", "2024-05-06 07:08:09.500000000"},
      {"2024-05-06 07:08:09.123456", "2024-05-06 07:08:09.123456000"},
      // 27 characters or more without a Z: the last six are taken as an offset text.
      {"2024-05-06 07:08:09.1234567891", "2024-05-06 07:08:09.123400000"},
      {"2024-05-06T07:08:09Z", "2024-05-06 07:08:09"},
      {"2024-05-06T07:08:09.5Z", "2024-05-06 07:08:09.500000000"},
      {"2024-05-06T07:08:09+01:00", "2024-05-06 07:08:09"},
      {"2024-05-06T07:08:09.123+08:00", "2024-05-06 07:08:09.123000000"},
      {"2024-05-06T07:08:09,123-05:00", "2024-05-06 07:08:09.123000000"},
      {"2024-02-29", "2024-02-29 00:00:00"},
      {"2024-02-30", nullptr},
      {"2023-02-29", nullptr},
      {"2024-13", nullptr},
      {"2024-00-10", nullptr},
      {"2024-05-06 24:00:00", nullptr},
      {"2024-05-06 23:60:00", nullptr},
      {"2024-05-06 23:59:60", nullptr},
      {"2024-05-06 07:08:09x", nullptr},
      {"2024-05-06 07:08:09.", nullptr},
      {"2024-05-0607:08:09", nullptr},
      {"2024-05-06T07:08:09+0100", nullptr},
      {"abcd", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseLocalTime(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.err) << c.text << " read as " << Show(r.value());
    } else {
      ASSERT_FALSE(r.err) << c.text << ": " << r.err.Text();
      EXPECT_EQ(Show(r.value()), c.want) << c.text;
    }
  }
}

TEST(ConvertStringToTimeTest, TwoFractionDigitsWithZ) {
  // 2024-05-06T07:08:09.12Z has 23 characters: a fraction of two digits.
  auto r = ParseLocalTime("2024-05-06T07:08:09.12Z");
  EXPECT_FALSE(r.err) << r.err.Text();
}

TEST(ConvertStringToTimeTest, ReadsInTheGivenZone) {
  const TimePattern p = FormatTimeFormat("2024-05-06T07:08:09Z");
  auto utc = ConvertStringToTime(p, "2024-05-06T07:08:09Z", Location::UTC());
  ASSERT_FALSE(utc.err);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(utc.value()), 1714979289);
  auto sh = Location::Load("Asia/Shanghai");
  ASSERT_FALSE(sh.err) << sh.err.Text();
  auto r = ConvertStringToTime(p, "2024-05-06T07:08:09Z", sh.value());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(utc.value() - r.value(), 8h);
}

TEST(LocationTest, ZoneDatabase) {
  auto ny = Location::Load("America/New_York");
  ASSERT_FALSE(ny.err) << ny.err.Text();
  const Location& z = ny.value();
  auto utc_of = [&](int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi) {
    return FormatRFC3339(z.FromCivil(y, mo, d, h, mi, 0), Location::UTC());
  };
  EXPECT_EQ(utc_of(2024, 1, 15, 12, 0), "2024-01-15T17:00:00Z");
  EXPECT_EQ(utc_of(2024, 7, 15, 12, 0), "2024-07-15T16:00:00Z");
  // Skipped by the spring change: read with the offset before it.
  EXPECT_EQ(utc_of(2024, 3, 10, 2, 30), "2024-03-10T07:30:00Z");
  // Repeated by the autumn change: the first occurrence.
  EXPECT_EQ(utc_of(2024, 11, 3, 1, 30), "2024-11-03T05:30:00Z");
  // Past the listed transitions the zone's rule applies.
  EXPECT_EQ(utc_of(2100, 7, 1, 12, 0), "2100-07-01T16:00:00Z");
  EXPECT_EQ(utc_of(2100, 12, 1, 12, 0), "2100-12-01T17:00:00Z");
  EXPECT_EQ(FormatRFC3339(Date(2024, 7, 15, 12, 0, 0), z).substr(19), "-04:00");
  EXPECT_EQ(z.Name(), "America/New_York");
}

TEST(LocationTest, RefusesUnknownAndUnsafeNames) {
  for (const char* name :
       {"Nowhere/City", "../../etc/passwd", "/etc/localtime", "Asia/../Asia/Shanghai", "a b", "zone.tab"}) {
    EXPECT_TRUE(Location::Load(name).err) << name;
  }
  EXPECT_FALSE(Location::Load("").err);
  EXPECT_EQ(Location::Load("UTC").value().Name(), "UTC");
  EXPECT_EQ(Location::Load("Local").value().Name(), "Local");
}

TEST(LocationTest, LocalZoneMatchesTheCLibrary) {
  for (Time t : {Date(2024, 1, 15, 12, 0, 0), Date(2024, 7, 15, 3, 4, 5), Date(1970, 1, 1, 0, 0, 0)}) {
    const time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    ASSERT_NE(localtime_r(&tt, &tm), nullptr);
    const CivilTime c = LocalCivil(t);
    EXPECT_EQ(c.Year, tm.tm_year + 1900);
    EXPECT_EQ(c.Month, tm.tm_mon + 1);
    EXPECT_EQ(c.Day, tm.tm_mday);
    EXPECT_EQ(c.Hour, tm.tm_hour);
    EXPECT_EQ(c.Minute, tm.tm_min);
    EXPECT_EQ(c.OffsetSeconds, tm.tm_gmtoff);
  }
}

TEST(FormatTest, Texts) {
  const Time t = Date(2024, 5, 6, 7, 8, 9, 500000000);
  EXPECT_EQ(FormatDateTime(t), "2024-05-06 07:08:09");
  EXPECT_EQ(FormatRFC3339(t, Location::UTC()).size(), 20u);
  EXPECT_EQ(FormatRFC3339(Location::UTC().FromCivil(2024, 5, 6, 7, 8, 9), Location::UTC()), "2024-05-06T07:08:09Z");
  EXPECT_EQ(FormatRFC3339(Location::UTC().FromCivil(2024, 5, 6, 7, 8, 9), Location::Fixed("x", -(5 * 3600 + 1800))),
            "2024-05-06T01:38:09-05:30");
}

// Unix seconds beyond a time point's years (1677 to 2262) still give their exact texts; InTextRange tells the years
// 0000 to 9999 in the zone, which RFC 3339 texts can hold.
TEST(FormatTest, SecondsBeyondATimePointsRange) {
  const Location utc = Location::UTC(), east8 = Location::Fixed("CST", 8 * 3600);
  struct Case {
    int64_t secs;
    const Location* loc;
    const char* dateTime;
    const char* rfc3339;
    bool inRange;
  };
  const Case cases[] = {
      {1700000000, &utc, "2023-11-14 22:13:20", "2023-11-14T22:13:20Z", true},
      {32503680000, &utc, "3000-01-01 00:00:00", "3000-01-01T00:00:00Z", true},
      {253402300799, &utc, "9999-12-31 23:59:59", "9999-12-31T23:59:59Z", true},
      {253402300800, &utc, "10000-01-01 00:00:00", "10000-01-01T00:00:00Z", false},
      {253402271999, &east8, "9999-12-31 23:59:59", "9999-12-31T23:59:59+08:00", true},
      {253402272000, &east8, "10000-01-01 00:00:00", "10000-01-01T00:00:00+08:00", false},
      {-62167219200, &utc, "0000-01-01 00:00:00", "0000-01-01T00:00:00Z", true},
      {-1, &utc, "1969-12-31 23:59:59", "1969-12-31T23:59:59Z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDateTimeAt(c.secs, *c.loc), c.dateTime) << c.secs;
    EXPECT_EQ(FormatRFC3339At(c.secs, *c.loc), c.rfc3339) << c.secs;
    EXPECT_EQ(InTextRange(c.secs, *c.loc), c.inRange) << c.secs;
  }
  EXPECT_FALSE(InTextRange(-62167219201, utc));
  EXPECT_FALSE(InTextRange(INT64_MAX, utc));
  EXPECT_FALSE(InTextRange(INT64_MIN, east8));
}

}  // namespace
}  // namespace dms::timex
