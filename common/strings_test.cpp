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

TEST(ToLowerAscii, OnlyAsciiLetters) {
  EXPECT_EQ(to_lower_ascii("MainNet-@[`{Z09"), "mainnet-@[`{z09");
  EXPECT_EQ(to_lower_ascii("\xC3\x89\xC3\xA9"), "\xC3\x89\xC3\xA9");  // É stays: only ASCII folds
  EXPECT_EQ(to_lower_ascii(""), "");
}

}  // namespace
}  // namespace common
