/*
 * Checks that an error's text, identity and carried value each survive wrapping, marking and
 * copying, and that equal words never stand in for identity. The later tests cover hex conversion
 * and the byte reader and writer, where refused input must give an exact error and leave the
 * buffer or read position as it was.
 */
#include "common/error.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>

#include "common/bytes.h"
#include "common/expected_test_support.h"
#include "common/hex.h"

namespace common {
namespace {

// Error stores only a sentinel's address, so these need static storage. The two share their text
// on purpose: a comparison by words would confuse them.
constexpr Sentinel kNotFound{"not found"};
constexpr Sentinel kOtherNotFound{"not found"};

// The tests read the error of a result through error_of: a result that succeeded fails the test
// instead of reading an error that is not there.
TEST(ErrorOf, PassesTheErrorAndFailsTheTestOnSuccess) {
  EXPECT_EQ(testing::error_of(Result<int>(fail(kNotFound))).message(), "not found");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(testing::error_of(Result<int>(7)).message(), "no error: the call succeeded"),
                          "succeeded where a failure was expected");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(testing::error_of(std::expected<int, int>(7)), 0),
                          "succeeded where a failure was expected");
}

TEST(Error, WrapKeepsTextAndSentinel) {
  // Both layers add a prefix, and the sentinel converts implicitly to the innermost Error, two
  // causes below the outer one.
  Error wrapped = Error::wrap("tx[3]", Error::wrap("input", kNotFound));
  EXPECT_EQ(wrapped.message(), "tx[3]: input: not found");
  EXPECT_TRUE(wrapped.is(kNotFound));
  EXPECT_FALSE(wrapped.is(kOtherNotFound));  // same text, other identity
  EXPECT_FALSE(Error("not found").is(kNotFound));
  // A copy shares the cause chain by pointer, so the sentinel stays reachable from it.
  const Error copy = wrapped;
  EXPECT_TRUE(copy.is(kNotFound));
  auto result = wrapf(kNotFound, "tx[{}]", 7);
  EXPECT_EQ(result.error().message(), "tx[7]: not found");
  EXPECT_TRUE(result.error().is(kNotFound));
  const Status failed = fail(kNotFound);
  EXPECT_EQ(failed.error().message(), "not found");
  EXPECT_TRUE(failed.error().is(kNotFound));

  // with_cause takes the text as given and adds nothing from the cause, unlike wrap.
  const Error trailing = Error::with_cause("not found: height=9", kNotFound);
  EXPECT_EQ(trailing.message(), "not found: height=9");
  EXPECT_TRUE(trailing.is(kNotFound));

  // A mark classifies without rewording, and a wrap keeps both the mark and the marked cause.
  const Error marked = Error::wrap("load", Error::marked(kOwnFailure, Error::wrap("read", kNotFound)));
  // The chain has four layers but only two prefixes, since the marking layer repeats the text of
  // the error it covers.
  EXPECT_EQ(marked.message(), "load: read: not found");
  EXPECT_TRUE(marked.is(kOwnFailure));
  EXPECT_TRUE(marked.is(kNotFound));
  EXPECT_FALSE(wrapped.is(kOwnFailure));
}

struct Figures {
  int weight = 0;
  int cap = 0;
};
constexpr ValueMark<Figures> kTooHeavy{"too heavy"};
constexpr ValueMark<Figures> kOtherTooHeavy{"too heavy"};

// A value mark's figures come back through every wrap, from the outermost layer that carries
// them, and only from errors made with that mark and a value.
TEST(Error, ValueMarkCarriesItsFiguresThroughWraps) {
  const Error refused = Error::marked(kTooHeavy, Figures{.weight = 9, .cap = 5}, Error("heavy (weight=9 cap=5)"));
  // The figures now sit three causes deep, and the with_cause text leaves them out, so only
  // value_of can recover them.
  const Error wrapped = Error::wrap("send", Error::with_cause("build failed: heavy", Error::wrap("plan", refused)));
  EXPECT_EQ(refused.message(), "heavy (weight=9 cap=5)");
  EXPECT_EQ(wrapped.message(), "send: build failed: heavy");
  // Fatal on purpose: the following lines dereference the pointer.
  ASSERT_NE(wrapped.value_of(kTooHeavy), nullptr);
  EXPECT_EQ(wrapped.value_of(kTooHeavy)->weight, 9);
  EXPECT_EQ(wrapped.value_of(kTooHeavy)->cap, 5);
  EXPECT_TRUE(wrapped.is(kTooHeavy));
  const Error copy = wrapped;
  // Equal pointers show that copying an error shares the value instead of duplicating it.
  EXPECT_EQ(copy.value_of(kTooHeavy), wrapped.value_of(kTooHeavy));

  // Two layers now carry this mark, 7/6 outside and 9/5 inside; the search stops at the outer one.
  const Error remarked = Error::marked(kTooHeavy, Figures{.weight = 7, .cap = 6}, wrapped);
  EXPECT_EQ(remarked.value_of(kTooHeavy)->weight, 7);

  EXPECT_EQ(wrapped.value_of(kOtherTooHeavy), nullptr);                              // other identity
  EXPECT_EQ(Error("heavy (weight=9 cap=5)").value_of(kTooHeavy), nullptr);           // same words
  EXPECT_EQ(Error::marked(kTooHeavy, Error("heavy")).value_of(kTooHeavy), nullptr);  // marked, no value
  // Building an error straight from the mark sets its identity but no value, so value_of must give
  // nullptr even though is() would hold.
  EXPECT_EQ(Error(kTooHeavy).value_of(kTooHeavy), nullptr);
}

TEST(Hex, RoundTripAndGoErrors) {
  const Bytes data{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(data), "007fabff");
  EXPECT_EQ(from_hex("007FABFF").value(), data);
  struct Case { const char* text; const char* error; };
  // An offending byte is reported as the code point of the same number: byte e9 becomes U+00E9,
  // shown in quotes as its UTF-8 form c3 a9. Unprintable ones such as U+00A0 get no quoted
  // character. The literal "\xe9" "0" is split so that the escape does not swallow the 0.
  for (const Case& c : {Case{"abc", "encoding/hex: odd length hex string"},
                        Case{"zz", "encoding/hex: invalid byte: U+007A 'z'"},
                        Case{"0g", "encoding/hex: invalid byte: U+0067 'g'"},
                        Case{"ab\n", "encoding/hex: invalid byte: U+000A"},
                        Case{"a\x7f", "encoding/hex: invalid byte: U+007F"},
                        Case{"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
                        Case{"\xa0" "0", "encoding/hex: invalid byte: U+00A0"},
                        Case{"0\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"}}) {
    auto decoded = from_hex(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(Hex, RefusedTextLeavesTheBufferUntouched) {
  struct Case { const char* text; std::size_t size; const char* error; };
  // Lengths in the messages count decoded bytes, so "0011" is 2. "001" has both an odd length and
  // the wrong size, and the odd length is what gets reported.
  for (const Case& c : {Case{"0011", 1, "hex length 2 does not match expected 1 bytes"},
                        Case{"00", 2, "hex length 1 does not match expected 2 bytes"},
                        Case{"00zz", 2, "encoding/hex: invalid byte: U+007A 'z'"},
                        Case{"001", 2, "encoding/hex: odd length hex string"}}) {
    // The 0xAA filler exposes partial writes: "00zz" starts with a valid pair, and decoding
    // straight into the buffer would have zeroed its first byte.
    Bytes buffer(c.size, 0xAA);
    auto status = from_hex_into(c.text, buffer);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(buffer, Bytes(c.size, 0xAA)) << c.text;
  }
  std::array<std::uint8_t, 2> exact{};
  ASSERT_TRUE(from_hex_into("c0DE", exact));
  EXPECT_EQ(exact, (std::array<std::uint8_t, 2>{0xc0, 0xde}));
}

TEST(ByteReader, ReadsInOrderAndRefusesShortData) {
  // Laid out as one byte, a little-endian 2 in four bytes, then aa bb. After the first two reads
  // only two bytes are left, so the four-byte read must fail.
  const Bytes data{1, 2, 0, 0, 0, 0xaa, 0xbb};
  ByteReader reader(data);
  EXPECT_EQ(reader.u8().value(), 1);
  EXPECT_EQ(reader.u32le().value(), 2u);
  auto too_long = reader.u32be();
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is(kUnexpectedEofError));
  EXPECT_EQ(reader.remaining(), 2u);  // a failed read consumes nothing
  EXPECT_EQ(reader.u16be().value(), 0xaabb);
  EXPECT_TRUE(reader.empty());

  ByteWriter writer;
  // The same fields in the same order must rebuild the seven bytes read above, which ties the
  // writer's byte order to the reader's.
  writer.u8(1).u32le(2).u16be(0xaabb);
  EXPECT_EQ(writer.view(), data);
}

}  // namespace
}  // namespace common
