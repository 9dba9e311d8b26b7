#include "common/strings.h"

#include <gtest/gtest.h>

#include "common/strconv.h"

namespace common {
namespace {

TEST(IsSpace, UnicodeWhiteSpaceSet) {
  for (char32_t rune : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_space(rune)) << std::hex << std::uint32_t(rune);
  }
  // Neighbours of the set, and runes other libraries count as blanks but Go does not.
  for (char32_t rune : {U'\0', U'\x08', U'\x0E', U'\x1C', U'!', U'\u0084', U'\u0086', U'\u180E', U'\u1FFF',
                        U'\u200B', U'\u2027', U'\u2030', U'\u2060', U'\u3001', U'\uFEFF', U'\uFFFD'}) {
    EXPECT_FALSE(is_space(rune)) << std::hex << std::uint32_t(rune);
  }
}

TEST(TrimSpace, AsStringsTrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  mainnet\n", "mainnet"},
      {"a b", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                       // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\x8A\xE2\x80\xA9", "x"},    // U+3000, U+200A, U+2029
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},
      // Invalid UTF-8 is never white space, also where its bytes end like a space rune's.
      {" \x80 x \x80 ", "\x80 x \x80"},
      {"x\x80\x80", "x\x80\x80"},
      {"x\xE2\x80", "x\xE2\x80"},
      {"\xC2 x", "\xC2 x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_space(c.in), c.out) << quote(c.in);
}

TEST(Fields, AsStringsFields) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> out;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  one  two\n\nthree\t", {"one", "two", "three"}},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},             // U+00A0 and U+3000 separate
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},                   // U+200B does not
      {"\xC2 \x80\x80 x\xE2\x80", {"\xC2", "\x80\x80", "x\xE2\x80"}},  // invalid bytes are word bytes
  };
  for (const Case& c : cases) EXPECT_EQ(fields(c.in), c.out) << quote(c.in);
}

TEST(ToLower, AsStringsToLower) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"MainNet-@[`{Z09", "mainnet-@[`{z09"},                   // ASCII neighbours of A..Z stay
      {"\u00C0\u00D6\u00D7\u00D8\u00DE\u00DF\u0178", "\u00E0\u00F6\u00D7\u00F8\u00FE\u00DF\u00FF"},  // × ß stay
      {"\u0100\u0101\u012E\u012F\u0139", "\u0101\u0101\u012F\u012F\u013A"},  // alternating pairs
      {"\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},                  // DŽ and its title case
      {"\u03A3\u0391\u03A3 \u03C2", "\u03C3\u03B1\u03C3 \u03C2"},      // no final-sigma rule; ς stays
      {"MA\u0130NNET", "mainnet"},                                 // İ → i, two bytes become one
      {"\u212A\u2126\u1E9E", "k\u03C9\u00DF"},                     // KELVIN, OHM, capital sharp s
      {"\u13A0\u13F5\uAB70", "\uAB70\u13FD\uAB70"},                 // Cherokee
      {"\U00010400\U00010427\U00010428", "\U00010428\U0001044F\U00010428"},  // Deseret, four bytes
      {"\U0001E921\U0001F600\u4E2D", "\U0001E943\U0001F600\u4E2D"},  // last mapped rune; no case
      {"\uFFFD", "\uFFFD"},
      // Every byte that is not valid UTF-8 becomes U+FFFD on its own.
      {"A\xFF" "B", "a\uFFFDb"},
      {"\xE2\x82Z", "\uFFFD\uFFFDz"},        // truncated sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xC0\xAF\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong, above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << quote(c.in);
}

}  // namespace
}  // namespace common
