/*
 * Runs tables of literal cases through formatting, parsing, rounding and truncating, then feeds
 * formatted text back to the parser. The first two tests pin each direction to fixed texts and
 * counts, so the closing round trip cannot pass merely because both sides share a mistake. The
 * limits of the 64-bit count come back in nearly every table, because that is where sums, signs
 * and rounding can overflow.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace common {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax{std::numeric_limits<std::int64_t>::max()};
// Its magnitude is one more than kMax's, so it has no positive counterpart: a formatter that
// simply negates a negative input would overflow here.
constexpr Duration kMin{std::numeric_limits<std::int64_t>::min()};

TEST(FormatDuration, PicksUnitsAndTrimsFractions) {
  struct Case {
    Duration d;
    std::string_view text;
  };
  // Carries and zeros are the delicate part: 62500ms is 60s + 2.5s and prints "1m2.5s", while 8min
  // + 1ns must keep the eight zeros before the last digit.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {750ms, "750ms"},
      {3300ms, "3.3s"},
      {60s, "1m0s"},
      {62500ms, "1m2.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {6h, "6h0m0s"},
      {-1ns, "-1ns"},
      {-2s, "-2s"},
      {-(90min), "-1h30m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    std::string_view text;
    Duration d;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers must stay integers.
  // The fraction 0.3333333333333333333h is a hair under 1200000000000ns and must still give 20min,
  // not one nanosecond less.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"300ms", 300ms},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", Duration((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"-9223372036854775808ns", kMin},
  };
  // Comparing the result itself with a duration is false when it holds an error, so a refused text
  // fails its case without a missing value being read.
  for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.d) << c.text;
}

TEST(ParseDuration, RejectsWithGoErrorTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // 9223372036854ms775us808ns adds up to 2^63, one past kMax, and 18446744073709551616 is 2^64,
  // which would wrap to 0. The expected texts are raw strings, so "\xc2\xb5" there is eight
  // visible characters: the message escapes the bytes of the micro sign.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
      // Two halves that each fit but whose sum wraps 64 bits must not come back as zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : cases) {
    auto result = parse_duration(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(Duration, RoundAndTruncateLikeGo) {
  struct Case {
    Duration d, m, rounded, truncated;
  };
  // kMax is odd, so with 2ns it lies halfway and rounding up would overflow: it stays kMax, and
  // truncation gives kMax - 1ns. kMin leaves a remainder of -2 with 3ns; the nearer multiple is
  // below the range, so it saturates too.
  const Case cases[] = {
      {1500ms, 1s, 2s, 1s},
      {1499ms, 1s, 1s, 1s},
      {-1500ms, 1s, -2s, -1s},
      {-1499ms, 1s, -1s, -1s},
      {2min + 5400ms, 1s, 2min + 5s, 2min + 5s},
      {1h + 30s + 500ms, 1s, 1h + 31s, 1h + 30s},
      {7ns, 0ns, 7ns, 7ns},
      {7ns, -1ns, 7ns, 7ns},
      {kMax, 2ns, kMax, kMax - 1ns},
      {kMin, 3ns, kMin, kMin + 2ns},
      {kMax - 1ns, 1h, kMax, kMax - kMax % 1h},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_duration(c.d, c.m), c.rounded) << c.d.count() << " / " << c.m.count();
    EXPECT_EQ(truncate_duration(c.d, c.m), c.truncated) << c.d.count() << " / " << c.m.count();
  }
  EXPECT_EQ(format_duration(round_duration(3725400ms, 1s)), "1h2m5s");
}

TEST(Duration, FormatThenParseRoundTrips) {
  // The list type is spelled out because the elements have different chrono types.
  for (Duration d : std::initializer_list<Duration>{1ns, 1500ns, 62500ms, 6h, -90min, kMax, kMin, 1h + 1ns}) {
    EXPECT_EQ(parse_duration(format_duration(d)), d) << d.count();
  }
}

}  // namespace
}  // namespace common
