/*
 * Tests the bit regrouping, the checksum helpers and the text encoder and decoder, largely through
 * tables of input and expected result. Published valid texts are decoded and encoded again, which
 * must give their lower-case form. Refused texts are built so that the expected check is the first
 * to fail, since the decoder stops there.
 */
#include "tarvel/protocol/addr/bech32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::addr {
namespace {

using Values = std::vector<std::uint8_t>;

// A null `error` means success is expected and `want` is compared; otherwise only the message is.
struct ConvertCase {
  const char* name;
  Values in;
  unsigned from, to;
  bool pad;
  Values want;  // ignored when error is set
  const char* error;
};

// 0xFF to fives splits as 11111 and 111; two zero bits fill the second group to 11100, so {31,
// 28}. Going back, 10 bits give one byte and two zero bits, which are dropped.
TEST(ConvertBits, Table) {
  const ConvertCase cases[] = {
      {"one byte to fives, padded", {0xFF}, 8, 5, true, {31, 28}, nullptr},
      {"zero leftover dropped without pad", {0xF8}, 8, 5, false, {31}, nullptr},
      {"non-zero leftover refused without pad", {0xFF}, 8, 5, false, {}, "non-zero padding"},
      {"five bytes fill eight groups exactly", {0, 0, 0, 0, 1}, 8, 5, false, {0, 0, 0, 0, 0, 0, 0, 1}, nullptr},
      {"fives back to bytes with zero leftover", {31, 28}, 5, 8, false, {0xFF}, nullptr},
      {"non-zero leftover bits", {31, 29}, 5, 8, false, {}, "non-zero padding"},
      {"leftover of a whole input group", {0, 0, 0}, 5, 8, false, {}, "non-zero padding"},
      {"value wider than from-bits", {32}, 5, 8, true, {}, "invalid data range"},
      {"padding emitted as last group", {1}, 5, 8, true, {0x08}, nullptr},
      {"empty input", {}, 8, 5, false, {}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = convert_bits(c.in, c.from, c.to, c.pad);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(Bech32, PublishedValidStringsVerify) {
  // Valid strings from the published Bech32 test set (checksum constant 1).
  for (const char* text : {"A12UEL5L", "a12uel5l",
                           "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                           "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
                           "?1ezyfcl"}) {
    auto got = decode_bech32(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    auto again = encode_bech32(got->hrp, got->data);
    ASSERT_TRUE(again);
    std::string lower(text);
    // The input is folded because the first text is upper case and the encoder writes lower-case
    // characters.
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(*again, lower);
  }
}

TEST(Bech32, DecodeErrors) {
  const auto valid = *encode_bech32("tvl", Values{0, 1, 2, 3, 4, 5});
  std::string changed = valid;
  // Index 5 is the second data character after "tvl1". Its replacement differs and stays in the
  // character set, so that only the checksum can fail.
  changed[5] = changed[5] == 'q' ? 'p' : 'q';
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"a1qqqqq", "short bech32"},
      {"abcdefghij", "no separator"},
      {"1qqqqqqqqqq", "no separator"},
      {"abcdef1qqqqq", "no separator"},
      {"abc1qqqqbqqq", "invalid charset"},
      {"abc1qqqqiqqq", "invalid charset"},
      {"abc1qqqqoqqq", "invalid charset"},
      {changed, "checksum mismatch"},
  };
  // 'b', 'i' and 'o' are not in the character set; "abcdef1qqqqq" is long enough overall but has
  // five characters after the separator, one too few for a checksum.
  for (const auto& c : cases) {
    auto got = decode_bech32(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(Bech32, MixedCaseIsFoldedAndSeparatorIsTheLastOne) {
  // The hrp itself contains a "1"; only the last one separates.
  auto built = encode_bech32("a1b", Values{1, 2, 3});
  ASSERT_TRUE(built);
  std::string upper = *built;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto back = decode_bech32(upper);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->hrp, "a1b");
  EXPECT_EQ(back->data, (Values{1, 2, 3}));
}

TEST(Bech32, EveryRuneIsLowerCasedBeforeDecoding) {
  // 'k' is data value 22. U+212A KELVIN SIGN and U+0130 'İ' lower-case to 'k' and 'i'.
  auto built = encode_bech32("ki", Values{22, 0, 22});
  ASSERT_TRUE(built);
  std::string folded;
  for (char ch : *built) folded += ch == 'k' ? "\u212A" : ch == 'i' ? "\u0130" : std::string(1, ch);
  // Keeps the test from passing without effect: at least one character must have been replaced.
  ASSERT_NE(folded, *built);
  auto back = decode_bech32(folded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->hrp, "ki");
  EXPECT_EQ(back->data, (Values{22, 0, 22}));
}

TEST(Bech32, EncodeRefusesWideValue) {
  // The 1 is accepted first, then 32 is refused before it could index the 32-character set.
  auto got = encode_bech32("tvl", Values{1, 32});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bad bech32 value");
}

TEST(Bech32, ChecksumHelpersAgree) {
  const Values data{3, 1, 4, 1, 5, 9, 2, 6};
  auto checksum = bech32_create_checksum("tvlr", data);
  Values all = data;
  all.insert(all.end(), checksum.begin(), checksum.end());
  EXPECT_TRUE(bech32_verify_checksum("tvlr", all));
  // The human-readable part is covered by the checksum, so the same values fail under another one.
  EXPECT_FALSE(bech32_verify_checksum("tvl", all));
  all[0] ^= 1;
  EXPECT_FALSE(bech32_verify_checksum("tvlr", all));
}

}  // namespace
}  // namespace tarvel::addr
