/*
 * Exercises cron spec parsing, the search for the next activation time, and duration texts. Specs
 * go through a Parser, the schedule it returns is asked for Next, and the resulting time is
 * compared as UTC text, so a row can be read without knowing the host's zone. Rejected specs are
 * checked by the wording of their error, which callers see. Most checks are table rows, and the
 * spec or text is attached to failures to show which row broke.
 */
#include "service/cron/schedule.h"

#include <gtest/gtest.h>

namespace dms::cron {
namespace {

using timex::FormatRFC3339;
using timex::Location;

// Next reports "no further activation" as a default-constructed Time. Mapping it to a word lets a
// table row expect it like any other result, as the row for 31 February does.
std::string Utc(Time t) { return t == Time{} ? "never" : FormatRFC3339(t, Location::UTC()); }

// Walks a schedule forward from a start time. The parser's default zone is UTC, and a TZ= or
// CRON_TZ= prefix overrides it: 08:00 in Asia/Shanghai is 00:00Z, so from 01:00Z on 6 May the next
// run is 00:00Z on 7 May.
TEST(ParserTest, NextActivations) {
  const Parser p = SecondParser(Location::UTC());
  struct Case {
    const char* spec;
    const char* from;  // UTC, RFC 3339
    // Consecutive activations, in order. One entry is enough where the following runs add nothing.
    std::vector<const char*> want;
  } cases[] = {
      {"0 0 2 * * ?", "2024-05-06T01:00:00Z", {"2024-05-06T02:00:00Z", "2024-05-07T02:00:00Z"}},
      {"*/15 * * * * *", "2024-05-06T10:00:07Z", {"2024-05-06T10:00:15Z", "2024-05-06T10:00:30Z"}},
      {"0 5/20 * * * *",
       "2024-05-06T10:00:00Z",
       {"2024-05-06T10:05:00Z", "2024-05-06T10:25:00Z", "2024-05-06T10:45:00Z"}},
      {"0 30 9 * * MON-FRI", "2024-05-10T10:00:00Z", {"2024-05-13T09:30:00Z", "2024-05-14T09:30:00Z"}},
      {"0 0 0 1,15 * *", "2024-05-06T00:00:00Z", {"2024-05-15T00:00:00Z", "2024-06-01T00:00:00Z"}},
      {"0 0 0 29 2 *", "2023-03-01T00:00:00Z", {"2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z"}},
      {"0 0 0 1 1 *", "2024-12-31T23:59:59Z", {"2025-01-01T00:00:00Z"}},
      // Day of month and day of week both restricted: either matches.
      {"0 0 12 1 * 1", "2024-05-01T13:00:00Z", {"2024-05-06T12:00:00Z", "2024-05-13T12:00:00Z"}},
      {"0 0 12 * jan,JUL sun", "2024-05-01T00:00:00Z", {"2024-07-07T12:00:00Z"}},
      {"0 0 0 31 2 *", "2024-01-01T00:00:00Z", {"never"}},
      {"  1 2 3 4 5 ?  ", "2024-01-01T00:00:00Z", {"2024-05-04T03:02:01Z"}},
      {"@yearly", "2024-05-06T10:00:00Z", {"2025-01-01T00:00:00Z"}},
      {"@annually", "2024-05-06T10:00:00Z", {"2025-01-01T00:00:00Z"}},
      {"@monthly", "2024-05-06T10:00:00Z", {"2024-06-01T00:00:00Z"}},
      {"@weekly", "2024-05-06T10:00:00Z", {"2024-05-12T00:00:00Z", "2024-05-19T00:00:00Z"}},
      {"@daily", "2024-05-06T10:00:00Z", {"2024-05-07T00:00:00Z"}},
      {"@midnight", "2024-05-06T10:00:00Z", {"2024-05-07T00:00:00Z"}},
      {"@hourly", "2024-05-06T10:00:00Z", {"2024-05-06T11:00:00Z"}},
      {"@every 1h30m", "2024-05-06T10:00:00Z", {"2024-05-06T11:30:00Z", "2024-05-06T13:00:00Z"}},
      {"@every 500ms", "2024-05-06T10:00:00Z", {"2024-05-06T10:00:01Z"}},
      {"TZ=Asia/Shanghai 0 0 8 * * *", "2024-05-06T01:00:00Z", {"2024-05-07T00:00:00Z"}},
      {"CRON_TZ=America/New_York 0 0 12 * * *", "2024-07-01T00:00:00Z", {"2024-07-01T16:00:00Z"}},
      // 02:30 does not exist on the spring change day; 01:30 on the autumn day runs once.
      {"TZ=America/New_York 0 30 2 * * *", "2024-03-09T08:00:00Z", {"2024-03-11T06:30:00Z"}},
      {"TZ=America/New_York 0 30 1 * * *", "2024-11-03T04:00:00Z", {"2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"}},
  };
  // In the New York spring row the start is 03:00 local on 9 March, already past 02:30. The 10th
  // has no 02:30, so the run falls on the 11th, when daylight time makes it 06:30Z.
  for (const auto& c : cases) {
    auto s = p.Parse(c.spec);
    // Ends the test before value() is reached on a failed parse; the remaining rows are then not
    // run.
    ASSERT_FALSE(s.err) << c.spec << ": " << s.err.Text();
    auto from = timex::ConvertStringToTime(timex::FormatTimeFormat(c.from), c.from, Location::UTC());
    ASSERT_FALSE(from.err);
    Time t = from.value();
    for (const char* want : c.want) {
      // Each result becomes the next start. A Next that could return its own argument would repeat
      // the first activation and fail at the second entry.
      t = s.value()->Next(t);
      EXPECT_EQ(Utc(t), want) << c.spec;
    }
  }
}

// Starts one nanosecond before 10:00:01. The answer must be that very second, neither the current
// 10:00:00 nor a time that carries the fraction along.
TEST(ParserTest, NextIsStrictlyLaterAndOnWholeSeconds) {
  auto s = SecondParser(Location::UTC()).Parse("* * * * * *");
  ASSERT_FALSE(s.err);
  const Time t = Location::UTC().FromCivil(2024, 5, 6, 10, 0, 0, 999999999);
  EXPECT_EQ(Utc(s.value()->Next(t)), "2024-05-06T10:00:01Z");
  // Looks at the raw tick count, so a leftover fraction is caught however the formatter prints it.
  EXPECT_EQ(s.value()->Next(t).time_since_epoch() % std::chrono::seconds(1), Time::duration(0));
}

// Pins the error texts, including the offending field or the whole field list they quote.
TEST(ParserTest, Errors) {
  const Parser p = SecondParser();
  struct Case {
    const char* spec;
    const char* want;  // whole text, or its start when it ends in "*"
  } cases[] = {
      {"0 0 2 * *", "expected exactly 6 fields, found 5: [0 0 2 * *]"},
      {"0 0 0 2 * * ? 2024", "expected exactly 6 fields, found 8: [0 0 0 2 * * ? 2024]"},
      {"x 0 2 * * *", "failed to parse int from x: parsing \"x\": invalid syntax"},
      {"0 0 2 L * ?", "failed to parse int from L: parsing \"L\": invalid syntax"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 5-3 * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * * *", "too many slashes: */2/3"},
      {"0 0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 0 * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 0 0 * foo *", "failed to parse int from foo: parsing \"foo\": invalid syntax"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every x", "failed to parse duration @every x: *"},
      {"@every 5", "failed to parse duration @every 5: *"},
      {"TZ=Nowhere/Town 0 0 * * * *", "provided bad location Nowhere/Town: *"},
      {"TZ=../../etc/passwd 0 0 * * * *", "provided bad location ../../etc/passwd: *"},
      {"", "empty spec string"},
      {"   ", "empty spec string"},
  };
  for (const auto& c : cases) {
    auto s = p.Parse(c.spec);
    ASSERT_TRUE(s.err) << c.spec;
    std::string want = c.want;
    // A trailing star marks a prefix match, used where the text goes on with a cause from a lower
    // layer. The emptiness test must come first, because back() on an empty string is undefined.
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      // With the star removed, "failed to parse duration @every x: *" is compared up to and
      // including the space after the last colon.
      EXPECT_EQ(s.err.Text().substr(0, want.size()), want) << c.spec;
    } else {
      EXPECT_EQ(s.err.Text(), want) << c.spec;
    }
  }
}

// With kSecondOptional the field count decides the meaning of the first field. Five fields start
// at the minute and run at second 0; six start at the second, so "15 30 11" means 11:30:15.
TEST(ParserTest, OptionalFields) {
  const Parser p(kSecondOptional | kMinute | kHour | kDom | kMonth | kDow, Location::UTC());
  const Time from = Location::UTC().FromCivil(2024, 5, 6, 10, 0, 0);
  auto five = p.Parse("30 11 * * *");
  ASSERT_FALSE(five.err) << five.err.Text();
  EXPECT_EQ(Utc(five.value()->Next(from)), "2024-05-06T11:30:00Z");
  auto six = p.Parse("15 30 11 * * *");
  ASSERT_FALSE(six.err) << six.err.Text();
  EXPECT_EQ(Utc(six.value()->Next(from)), "2024-05-06T11:30:15Z");
  // The message names a range here, where a parser with a fixed layout says "exactly".
  EXPECT_EQ(p.Parse("* * * *").err.Text(), "expected 5 to 6 fields, found 4: [* * * *]");
}

// Units may be combined, fractional or negative. A bare "0" needs no unit, but "5" does, and days
// are not a unit. "9999999999h" is refused because about 3.6e22 nanoseconds do not fit in 64 bits.
TEST(DurationTest, Texts) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    // Ignored when ok is false.
    nanoseconds want;
    bool ok;
  } cases[] = {
      {"10s", 10s, true},     {"1h30m", 90min, true},     {"1.5h", 90min, true},
      {"300ms", 300ms, true}, {"2us", 2us, true},         {"7ns", 7ns, true},
      {"0", 0s, true},        {"-1m", -1min, true},       {"1h2m3s4ms", 1h + 2min + 3s + 4ms, true},
      {"", 0s, false},        {"5", 0s, false},           {"1d", 0s, false},
      {"h", 0s, false},       {"9999999999h", 0s, false},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(!r.err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace dms::cron
