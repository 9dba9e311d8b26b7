/*
 * Checks the time type's formatting, arithmetic, zone handling and parsing against fixed texts and
 * instants. Most cases are tables built around one known second, shifted by offsets or fractions.
 * Because equality ignores the display offset, tests that care about it compare it separately. The
 * local zone test changes TZ for the whole process and relies on a guard object to put it back.
 */
#include "common/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace common {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kFriday13 = 1234567890;  // 2009-02-13T23:31:30Z

TEST(Time, ZeroValueIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(format_rfc3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::from_unix(0).is_zero());
  // Ties the constant behind the default value to the calendar arithmetic: both must arrive at the
  // same second.
  EXPECT_EQ(Time::from_civil(1, 1, 1, 0, 0, 0, 0), zero);
}

// Each time is written both ways, since the form without nanoseconds must drop the fraction
// without rounding. The cases cover trimmed zeros, leading zeros in the fraction, offsets that
// move the date, an instant just before 1970, a leap day and a month that carries into the next
// year.
TEST(Time, FormatsRfc3339WithAndWithoutNanoseconds) {
  struct Case {
    Time t;
    std::string_view seconds;
    std::string_view nano;
  };
  const Time base = Time::from_unix(kFriday13);
  const Case cases[] = {
      {Time::from_unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {base, "2009-02-13T23:31:30Z", "2009-02-13T23:31:30Z"},
      {Time::from_unix(kFriday13, 123456789), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.123456789Z"},
      {Time::from_unix(kFriday13, 120000000), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.12Z"},
      {Time::from_unix(kFriday13, 1), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.000000001Z"},
      {base.with_offset(7200), "2009-02-14T01:31:30+02:00", "2009-02-14T01:31:30+02:00"},
      {base.with_offset(-(5 * 3600 + 30 * 60)), "2009-02-13T18:01:30-05:30", "2009-02-13T18:01:30-05:30"},
      {Time::from_unix(0, -1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time::from_civil(2024, 2, 29, 12, 0, 0, 0), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {Time::from_civil(2023, 13, 1, 0, 0, 0, 0), "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {Time::from_civil(9999, 12, 31, 23, 59, 59, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.seconds);
    EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
  }
}

TEST(Time, ArithmeticAndOrderIgnoreTheOffset) {
  const Time a = Time::from_unix(kFriday13, 900'000'000);
  // 900 ms + 250 ms is 1'150 ms, so one second carries over and .15 remains. Taking the 250 ms off
  // again, further down, has to borrow that second back.
  const Time b = a + 250ms;
  EXPECT_EQ(format_rfc3339_nano(b), "2009-02-13T23:31:31.15Z");
  EXPECT_EQ(b - a, 250ms);
  EXPECT_EQ(b - 250ms, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.with_offset(3600), a);
  // Year 1 lies about 6.2e19 ns before 1970, beyond the 9.2e18 a Duration can hold, so the
  // difference stops at the minimum.
  EXPECT_EQ(Time() - Time::from_unix(0), Duration(std::numeric_limits<std::int64_t>::min()));  // saturated
  EXPECT_EQ(Time::from_system(std::chrono::system_clock::time_point(1500ms)), Time::from_unix(1, 500'000'000));
}

TEST(Time, LogPrefixIsDateTimeAndSpace) {
  EXPECT_EQ(format_log_prefix(Time::from_unix(kFriday13)), "2009/02/13 23:31:30 ");
  // The fraction is dropped, not rounded up to 31 seconds, and the offset of one hour moves the
  // date to the 14th.
  EXPECT_EQ(format_log_prefix(Time::from_unix(kFriday13, 999'999'999).with_offset(3600)), "2009/02/14 00:31:30 ");
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied into a string, because the pointer from getenv may not survive the
  // setenv that follows.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ again by itself, so each change is followed by
    // tzset().
    tzset();
  }
  // An unset TZ and an empty one mean different things to the system, so a variable that was not
  // there before is removed instead of being set to "".
  ~ScopedTimeZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set on entry.
  std::optional<std::string> saved_;
};

TEST(Time, LocalUsesTheProcessZone) {
  // POSIX zone strings count the offset as positive to the west, so -2 here yields +7'200 seconds.
  ScopedTimeZone zone("XYZ-2");  // two hours east of UTC, no daylight saving
  const Time local = Time::from_unix(kFriday13).local();
  EXPECT_EQ(local.offset_seconds(), 7200);
  EXPECT_EQ(format_rfc3339(local), "2009-02-14T01:31:30+02:00");
}

// The forms beyond the plain layout are a comma before the fraction, a tenth fraction digit that
// is ignored, a one-digit hour, and offsets of 24 hours or 60 minutes. In "T3:31:30" the hour is 3
// instead of 23, hence 20 hours before base; "+24:00" on the 14th names the same instant as base
// on the 13th.
TEST(ParseRfc3339, ReadsGoForms) {
  struct Case {
    std::string_view text;
    Time t;
  };
  const Time base = Time::from_unix(kFriday13);
  const Case cases[] = {
      {"2009-02-13T23:31:30Z", base},
      {"2009-02-14T01:31:30+02:00", base},
      {"2009-02-13T18:01:30-05:30", base},
      {"2009-02-13T23:31:30.5Z", base + 500ms},
      {"2009-02-13T23:31:30,5Z", base + 500ms},
      {"2009-02-13T23:31:30.1234567891Z", base + 123456789ns},
      {"2009-02-13T3:31:30Z", base - 20h},
      {"2009-02-14T23:31:30+24:00", base},
      {"2009-02-14T00:31:30+00:60", base},
      {"2024-02-29T00:00:00Z", Time::from_civil(2024, 2, 29, 0, 0, 0, 0)},
      {"0001-01-01T00:00:00Z", Time()},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.t) << c.text;
  // The table above cannot notice a lost offset, as equality looks at the instant alone.
  EXPECT_EQ(parse_rfc3339("2009-02-14T01:31:30+02:00")->offset_seconds(), 7200);
  EXPECT_TRUE(parse_rfc3339("0001-01-01T00:00:00Z")->is_zero());
}

TEST(ParseRfc3339, RoundTripsFormattedTimes) {
  // The last time has a negative second and an offset: second -1 with 5 ns, shown an hour west, is
  // written 1969-12-31T22:59:59.000000005-01:00.
  for (const Time& t : {Time(), Time::from_unix(kFriday13, 7), Time::from_unix(-1, 5).with_offset(-3600)}) {
    auto back = parse_rfc3339(format_rfc3339_nano(t));
    // ASSERT ends the test here, so a failed parse is not dereferenced below.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->offset_seconds(), t.offset_seconds());
  }
}

// Whole messages are compared, which also pins the order of the checks and where each element
// starts. "2024-1-01" fails at the month, so the quoted rest begins at "1-01"; a text that ends
// early quotes an empty rest; "+0200" has five bytes where a numeric zone needs six.
TEST(ParseRfc3339, RejectsWithGoErrorTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-04-00T00:00:00Z", R"(parsing time "2024-04-00T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T00:00:00+25:00", R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      // Both out of range: the minute is named; a range error outranks a bad sign or bad minute
      // digits after a good hour.
      {"2024-01-01T00:00:00+25:61", R"(parsing time "2024-01-01T00:00:00+25:61": time zone offset minute out of range)"},
      {"2024-01-01T00:00:00x25:00", R"(parsing time "2024-01-01T00:00:00x25:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00+25:0x", R"(parsing time "2024-01-01T00:00:00+25:0x": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00x02:00",
       R"(parsing time "2024-01-01T00:00:00x02:00" as "2006-01-02T15:04:05Z07:00": cannot parse "x02:00" as "Z07:00")"},
      {"2024-01-01T00:00:00+0x:99",
       R"(parsing time "2024-01-01T00:00:00+0x:99" as "2006-01-02T15:04:05Z07:00": cannot parse "+0x:99" as "Z07:00")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"24-01-01T00:00:00Z",
       R"(parsing time "24-01-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "24-01-01T00:00:00Z" as "2006")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-01T00:00:00Z" as "01")"},
      {"2024-01-01", R"(parsing time "2024-01-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00+0200",
       R"(parsing time "2024-01-01T00:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
  };
  for (const Case& c : cases) {
    auto result = parse_rfc3339(c.text);
    // Stops before error() is called on a result that parsed.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

}  // namespace
}  // namespace common
