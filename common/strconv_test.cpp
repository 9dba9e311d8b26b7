/*
 * Checks the UTF-8 helpers, then quoting, float formatting and the bool, integer and float
 * parsers, mostly through tables of inputs and expected results. The helpers come first because
 * quote() is built on them, and a fault there would show up in the quoting rows as well. Failure
 * cases check the sentinel, the full message or both, since callers can depend on either. Failure
 * output names the input in most loops, so a broken row can be found.
 */
#include "common/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/expected_test_support.h"
#include "common/unicode.h"

namespace common {
namespace {

using common::testing::error_of;

// A malformed sequence must report kRuneError with width 1, whatever its length. quote() depends
// on that pair to escape a single byte and resume at the next one.
TEST(Unicode, DecodeRuneRefusesMalformedSequences) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
    std::size_t width;
  };
  // Several rows sit right at a limit: F4 8F BF BF is the last code point and F4 90 80 80 is one
  // past it, while E2 82 is the euro sign with its last byte cut off.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xE0\x9F\xBF", kRuneError, 1},      // overlong three-byte form
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate half
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xFF", kRuneError, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune r = decode_rune(c.bytes, 0);
    EXPECT_EQ(r.rune, c.rune) << quote(c.bytes);
    EXPECT_EQ(r.width, c.width) << quote(c.bytes);
  }
}

// These answers decide which runes quote() keeps and which it escapes. The ASCII space is
// printable, but other spaces such as U+00A0 and U+3000 are not; the combining accent U+0301 is.
TEST(Unicode, IsPrintFollowsGeneralCategories) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  const Case cases[] = {
      {' ', true},       {'a', true},      {'~', true},       {0x1F, false},    {0x7F, false},
      {0xA0, false},     {0xAD, false},    {0xE9, true},      {0x2028, false},  {0x3000, false},
      {0x4E00, true},    {0xFEFF, false},  {0xE000, false},   {0x1F600, true},  {0x0378, false},
      {0x10FFFF, false}, {0x110000, false}, {0x0301, true},
  };
  // The cast makes the stream print the code point as a number, in hex.
  for (const Case& c : cases) EXPECT_EQ(is_print(c.rune), c.printable) << std::hex << uint32_t(c.rune);
}

TEST(Unicode, AppendUtf8RoundTripsAndReplacesInvalidRunes) {
  // The first four runes encode to one, two, three and four bytes, and the last is the highest
  // code point.
  for (char32_t rune : {char32_t{0x24}, char32_t{0xA2}, char32_t{0x20AC}, char32_t{0x10348}, char32_t{0x10FFFF}}) {
    std::string encoded;
    append_utf8(encoded, rune);
    const DecodedRune back = decode_rune(encoded, 0);
    EXPECT_EQ(back.rune, rune);
    // Equal widths show that the encoder wrote no bytes beyond the one rune.
    EXPECT_EQ(back.width, encoded.size());
  }
  std::string surrogate;
  // A surrogate half has no valid UTF-8 form, so the replacement character U+FFFD is expected,
  // encoded as EF BF BD.
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xEF\xBF\xBD");
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The literal "abc\xff" "def" is split because a hex escape would otherwise take in the letters
  // d, e and f. The row with a NUL passes its length, as the text would otherwise end at that
  // byte. Raw strings show expected escapes as they are printed.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"quoted\"", R"("\"quoted\"")"},
      {"it's", R"("it's")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u263a", "\"\u263a\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {std::string_view("\x00\x04", 2), R"("\x00\x04")"},
      {"\x7f", R"("\x7f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u2028\ufeff\ue000", R"("\u2028\ufeff\ue000")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(FormatFloat, ShortestDigitsInEachStyle) {
  struct Case {
    double value;
    char style;
    int bits;
    std::string_view out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The 'g' rows straddle both switches of style: 123456 against 1234567, and 0.0001 against
  // 0.00001. The value 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to 16777216
  // before printing.
  const Case cases[] = {
      {1, 'e', 64, "1e+00"},
      {1, 'f', 64, "1"},
      {1, 'g', 64, "1"},
      {0, 'e', 64, "0e+00"},
      {0, 'f', 64, "0"},
      {-0.0, 'g', 64, "-0"},
      {20, 'g', 64, "20"},
      {123456, 'g', 64, "123456"},
      {1234567, 'g', 64, "1.234567e+06"},
      {100000000, 'g', 64, "1e+08"},
      {0.0001, 'g', 64, "0.0001"},
      {0.00001, 'g', 64, "1e-05"},
      {1e23, 'e', 64, "1e+23"},
      {1e23, 'f', 64, "100000000000000000000000"},
      {1e21, 'f', 64, "1000000000000000000000"},
      {123.456, 'f', 64, "123.456"},
      {-0.000123, 'f', 64, "-0.000123"},
      {3e-7, 'e', 64, "3e-07"},
      {-1.5e-10, 'e', 64, "-1.5e-10"},
      {5e-324, 'g', 64, "5e-324"},
      {1.7976931348623157e308, 'g', 64, "1.7976931348623157e+308"},
      {0.1, 'g', 64, "0.1"},
      {double(0.1f), 'g', 32, "0.1"},
      {double(0.1f), 'g', 64, "0.10000000149011612"},
      {std::nan(""), 'g', 64, "NaN"},
      {inf, 'f', 64, "+Inf"},
      {-inf, 'e', 64, "-Inf"},
      // Rounded to float first: beyond its range is an infinity, below it zero.
      {1e300, 'g', 32, "+Inf"},
      {-1e39, 'e', 32, "-Inf"},
      {1e-50, 'g', 32, "0"},
      {16777217, 'f', 32, "16777216"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_float(c.value, c.style, c.bits), c.out) << c.value << " " << c.style;
  }
}

TEST(ParseBool, AcceptsGoSpellingsOnly) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parse_bool(f), false) << f;
  // "tRUE" shows that only the listed spellings count and case is not folded.
  for (std::string_view bad : {"", "yes", "tRUE", "2"}) {
    auto result = parse_bool(bad);
    // Stops the test when the parse succeeded, so that error() is read only when there is an
    // error.
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().is(kSyntaxError));
  }
  EXPECT_EQ(error_of(parse_bool("yes")).message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

TEST(ParseInt, BasesPrefixesUnderscoresAndRanges) {
  struct Case {
    std::string_view text;
    int base;
    int bits;
    std::int64_t value;  // meaningful when error is empty
    std::string_view error;
  };
  // The same text can pass or fail by base: "1_000" is valid in base 0 and bad syntax in base 10.
  // "-129" at 8 bits fits the unsigned parse and is refused only by the signed limit. At 32 bits
  // "99999x" reaches the x and is a syntax error, while the tenth 9 of "-9999999999x" already
  // exceeds 4294967295.
  const Case cases[] = {
      {"0", 0, 64, 0, ""},
      {"+5", 10, 64, 5, ""},
      {"-42", 0, 64, -42, ""},
      {"0x1F", 0, 64, 31, ""},
      {"0X1f", 0, 64, 31, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1F", 0, 64, 31, ""},
      {"ff", 16, 64, 255, ""},
      {"127", 10, 8, 127, ""},
      {"-128", 10, 8, -128, ""},
      {"9223372036854775807", 10, 64, std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", 10, 64, std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 10, 64, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-129", 10, 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"99999999999999999999999", 0, 64, 0, R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      // Go stops at the first overflowing digit: the range error wins over later bad syntax,
      // and the width given decides where that is.
      {"99999999999999999999x", 10, 64, 0, R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"-9999999999x", 10, 32, 0, R"(strconv.ParseInt: parsing "-9999999999x": value out of range)"},
      {"99999x", 10, 32, 0, R"(strconv.ParseInt: parsing "99999x": invalid syntax)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 10, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"abc", 10, 64, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"12a", 10, 64, 0, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"10_", 0, 64, 0, R"(strconv.ParseInt: parsing "10_": invalid syntax)"},
      {"1", 37, 64, 0, "strconv.ParseInt: invalid base 37"},
  };
  for (const Case& c : cases) {
    auto result = parse_int(c.text, c.base, c.bits);
    // An empty error marks a row that must succeed, and only then is the value compared.
    if (c.error.empty()) {
      EXPECT_EQ(result, c.value) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(ParseUint, RangesAndSigns) {
  EXPECT_EQ(parse_uint("18446744073709551615", 10, 64), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_uint("0xff", 0, 8), 255u);
  auto too_big = parse_uint("18446744073709551616", 10, 64);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is(kRangeError));
  EXPECT_TRUE(error_of(parse_uint("256", 10, 8)).is(kRangeError));
  // The value overflows at the 6, before the misplaced underscore is judged, so the range error
  // wins.
  EXPECT_TRUE(error_of(parse_uint("256_", 0, 8)).is(kRangeError));
  // The unsigned parser takes no sign, so this is bad syntax and not a range error.
  EXPECT_EQ(error_of(parse_uint("-1", 10, 64)).message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
}

TEST(ParseFloat, DecimalHexSpecialAndRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    double value;
  };
  // One side of the point may be empty, as in ".5" and "5.". "0X1.8P1" is 1.5 times 2, that is 3.
  // "1e-400" is too small for a double and gives 0 without an error.
  const Case ok[] = {
      {"1.5", 1.5},   {"-0.25", -0.25},   {"+3", 3},           {"1e3", 1000},        {"1E-2", 0.01},
      {".5", 0.5},    {"5.", 5},          {"1_000.5", 1000.5}, {"0x1p-2", 0.25},     {"0X1.8P1", 3},
      {"inf", inf},   {"-Infinity", -inf}, {"+INF", inf},      {"1e-400", 0},        {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : ok) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  // NaN is unequal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(parse_float("NaN").value()));
  // "0x1" lacks the exponent that hex needs, "1f" has a letter outside decimal digits, and "+nan"
  // has a sign that NaN does not take.
  for (std::string_view bad : {"", "abc", "1e", ".", "1.2.3", "0x1", "+nan", "1__0", "_1", "1e+", "- 1", "1f"}) {
    auto result = parse_float(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().is(kSyntaxError)) << bad;
  }
  auto overflow = parse_float("1e400");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  // Overflow below the negative limit is a range error too; it does not become negative infinity.
  EXPECT_TRUE(error_of(parse_float("-0x1p5000")).is(kRangeError));
}

}  // namespace
}  // namespace common
