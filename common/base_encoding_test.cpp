/*
 * Tests both base encodings against published vectors, hand-picked corrupt texts and pseudo-random
 * input. The vector tables hold padded text, from which the raw form is derived, so one table
 * serves both variants. The corrupt-input tables pin the exact error position, which makes them
 * the reference for any change to the decoders' control flow. A final test round-trips data
 * through the shared instances and feeds them arbitrary text.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/base32.h"
#include "common/base64.h"

namespace common {
namespace {

// One known pair; the encoded side carries its padding, and tests for raw variants strip it.
struct Vector {
  std::string_view plain;
  std::string_view encoded;
};

// RFC 4648 section 10.
constexpr Vector kBase64Vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};
constexpr Vector kBase32Vectors[] = {
    {"", ""},
    {"f", "MY======"},
    {"fo", "MZXQ===="},
    {"foo", "MZXW6==="},
    {"foob", "MZXW6YQ="},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======"},
};

// Without a '=' the search returns npos and substr keeps the whole text, so full groups pass
// through unchanged.
std::string strip_padding(std::string_view text) { return std::string(text.substr(0, text.find('='))); }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, Rfc4648VectorsPaddedAndRaw) {
  for (const Vector& v : kBase64Vectors) {
    EXPECT_EQ(Base64::standard().encode(as_bytes(v.plain)), v.encoded);
    EXPECT_EQ(Base64::standard().decode(v.encoded), bytes_of(v.plain));
    EXPECT_EQ(Base64::raw_standard().encode(as_bytes(v.plain)), strip_padding(v.encoded));
    EXPECT_EQ(Base64::raw_standard().decode(strip_padding(v.encoded)), bytes_of(v.plain));
  }
}

TEST(Base64, UrlAlphabetDiffersOnlyInTwoSymbols) {
  // These 24 bits split into the symbols 62, 63, 62, 63, the two values on which the alphabets
  // disagree.
  const Bytes data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64::standard().encode(data), "+/+/");
  EXPECT_EQ(Base64::url().encode(data), "-_-_");
  // Two bytes leave a last symbol of four data bits and two zero bits: 1111 00 is 60, which is
  // '8'.
  EXPECT_EQ(Base64::raw_url().encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(Base64::url().decode("-_8="), (Bytes{0xfb, 0xff}));
  // Neither alphabet accepts the other's symbols as aliases.
  EXPECT_FALSE(Base64::url().decode("+/8="));
  EXPECT_FALSE(Base64::standard().decode("-_8="));
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(Base64::standard().decode("Zm9v\r\nYmFy\n"), bytes_of("foobar"));
  // Line breaks may also stand between the symbols and the padding, and after it.
  EXPECT_EQ(Base64::standard().decode("Zm8\n=\n"), bytes_of("fo"));
  EXPECT_EQ(Base64::standard().decode("\n"), Bytes{});
}

TEST(Base64, ReportsTheFirstBadByteLikeGo) {
  struct Case {
    const Base64& encoding;
    std::string_view text;
    std::size_t position;
  };
  // Three kinds of position appear here. A bad byte is named itself ("A!\n" at 1), a text that
  // stops among the symbols names the start of its quantum ("AAAAAA" at 6 - 2 = 4), and a missing
  // second '=' names the end of the text ("AA=" at 3).
  const Case cases[] = {
      {Base64::standard(), "!!!!", 0},
      {Base64::standard(), "====", 0},
      {Base64::standard(), "x===", 1},
      {Base64::standard(), "=AAA", 0},
      {Base64::standard(), "A=AA", 1},
      {Base64::standard(), "AA=A", 2},
      {Base64::standard(), "AA==A", 4},
      {Base64::standard(), "AAA=AAAA", 4},
      {Base64::standard(), "AAAAA", 4},
      {Base64::standard(), "AAAAAA", 4},
      {Base64::standard(), "A=", 1},
      {Base64::standard(), "A==", 1},
      {Base64::standard(), "AA=", 3},
      {Base64::standard(), "AA=\n", 4},
      {Base64::standard(), "AAAAAA=", 7},
      {Base64::standard(), "YWJjZA=====", 8},
      {Base64::standard(), "A!\n", 1},
      {Base64::standard(), "A=\n", 1},
      {Base64::raw_standard(), "A", 0},
      {Base64::raw_standard(), "AAAAA", 4},
      {Base64::raw_standard(), "AA==", 2},
  };
  for (const Case& c : cases) {
    auto result = c.encoding.decode(c.text);
    // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), fmt::format("illegal base64 data at input byte {}", c.position)) << c.text;
  }
}

TEST(Base64, DecodesIntoCallerMemory) {
  std::array<std::uint8_t, 16> out{};
  // Guards the test's own buffer: eight input bytes require nine, although this text decodes to
  // five.
  ASSERT_GE(out.size(), Base64::max_decoded_size(8));
  auto n = Base64::standard().decode_into("Zm9vYmE=", out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), bytes_of("fooba"));
  // Four bytes are below the required nine, so the call fails before decoding starts.
  std::array<std::uint8_t, 4> small{};
  EXPECT_FALSE(Base64::standard().decode_into("Zm9vYmE=", small));
}

TEST(Base32, Rfc4648VectorsPaddedAndRaw) {
  for (const Vector& v : kBase32Vectors) {
    EXPECT_EQ(Base32::standard().encode(as_bytes(v.plain)), v.encoded);
    EXPECT_EQ(Base32::standard().decode(v.encoded), bytes_of(v.plain));
    EXPECT_EQ(Base32::raw_standard().encode(as_bytes(v.plain)), strip_padding(v.encoded));
    EXPECT_EQ(Base32::raw_standard().decode(strip_padding(v.encoded)), bytes_of(v.plain));
  }
}

TEST(Base32, TotpSecretRoundTrip) {
  // Twenty bytes make exactly four groups of five, so the padded and raw texts are the same 32
  // symbols.
  const Bytes secret = bytes_of("12345678901234567890");  // the RFC 6238 SHA-1 key
  EXPECT_EQ(Base32::standard().encode(secret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(Base32::raw_standard().decode("GEZDGNBVGY3TQOJQ\nGEZDGNBVGY3TQOJQ"), secret);
}

TEST(Base32, ReportsTheFirstBadByte) {
  struct Case {
    const Base32& encoding;
    std::string_view text;
    std::size_t position;
  };
  // Positions follow the decoder's branches: an unfinished group names its start ("MMMMMM" at 0),
  // padding that stops short names the end of the text ("AA=" at 3), and a complete pad after an
  // impossible symbol count names the first '=' ("AAA=====" at 3). Lowercase is outside the
  // alphabet, so "mzxw6===" fails at 0.
  const Case cases[] = {
      // Go's own corrupt-input table.
      {Base32::standard(), "!!!!", 0},
      {Base32::standard(), "x===", 0},
      {Base32::standard(), "AA=A====", 2},
      {Base32::standard(), "AAA=AAAA", 3},
      {Base32::standard(), "MMMMMMMMM", 8},
      {Base32::standard(), "MMMMMM", 0},
      {Base32::standard(), "A=", 1},
      {Base32::standard(), "AA=", 3},
      {Base32::standard(), "AA==", 4},
      {Base32::standard(), "AA===", 5},
      {Base32::standard(), "AAAA=", 5},
      {Base32::standard(), "AAAA==", 6},
      {Base32::standard(), "AAAAA=", 6},
      {Base32::standard(), "AAAAA==", 7},
      {Base32::standard(), "A=======", 1},
      {Base32::standard(), "AAA=====", 3},
      {Base32::standard(), "AAAAAA==", 6},
      {Base32::standard(), "mzxw6===", 0},
      {Base32::standard(), "MY======MY======", 2},
      // Refused here where Go would drop data silently.
      {Base32::standard(), "MY======M", 8},
      {Base32::standard(), "MY=======", 8},
      {Base32::raw_standard(), "MZX", 0},
      {Base32::raw_standard(), "MZXW6YTBO", 8},
      {Base32::raw_standard(), "MY==", 2},
  };
  for (const Case& c : cases) {
    auto result = c.encoding.decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), fmt::format("illegal base32 data at input byte {}", c.position)) << c.text;
  }
  // The accepted counterparts: empty text, a lone line break, and groups of two, four, five, seven
  // and eight symbols.
  for (std::string_view ok : {"", "\n", "AAAAAAAA\n", "AA======", "AAAA====", "AAAAA===", "AAAAAAA="}) {
    EXPECT_TRUE(Base32::standard().decode(ok)) << ok;
  }
}

// Every length and alphabet round-trips, and arbitrary text never crashes a decoder (run under
// the sanitizers, this is the decoders' small fuzz pass).
TEST(BaseEncodings, RoundTripAndSurviveArbitraryText) {
  // The fixed seed repeats the same sequence on each run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261214);
  // Draws int and narrows later, since the standard does not allow this distribution over an 8-bit
  // type.
  std::uniform_int_distribution<int> byte(0, 255);
  const Base64* base64s[] = {&Base64::standard(), &Base64::url(), &Base64::raw_standard(), &Base64::raw_url()};
  const Base32* base32s[] = {&Base32::standard(), &Base32::raw_standard()};
  // Lengths 0 to 40 meet every remainder of the three-byte and five-byte groups many times.
  for (std::size_t length = 0; length <= 40; ++length) {
    Bytes data(length);
    for (auto& b : data) b = std::uint8_t(byte(rng));
    for (const Base64* e : base64s) EXPECT_EQ(e->decode(e->encode(data)), data) << length;
    for (const Base32* e : base32s) EXPECT_EQ(e->decode(e->encode(data)), data) << length;
  }
  // Mixes symbols of both alphabets with padding, line breaks and '!', which neither accepts, so
  // random texts reach the padding and error branches often.
  constexpr std::string_view kSymbols = "AZaz09+/-_=\n\r!";
  std::uniform_int_distribution<std::size_t> pick(0, kSymbols.size() - 1);
  for (int i = 0; i < 2000; ++i) {
    // Lengths cycle through 0 to 22, covering empty texts and several groups with unfinished ends.
    std::string text(std::size_t(i % 23), ' ');
    for (char& c : text) c = kSymbols[pick(rng)];
    for (const Base64* e : base64s) {
      if (auto decoded = e->decode(text)) {
        EXPECT_LE(decoded->size(), Base64::max_decoded_size(text.size()));
      }
    }
    for (const Base32* e : base32s) {
      if (auto decoded = e->decode(text)) {
        // Five bytes need eight symbols, so the output cannot outgrow the text; equality occurs
        // when both are empty.
        EXPECT_LE(decoded->size(), text.size());
      }
    }
  }
}

}  // namespace
}  // namespace common
