/*
 * Checks the mnemonic code from the single word up to the whole phrase: the word rule over the
 * full index range, fixed answers in both directions, tolerance of case and white space, and the
 * exact text of each refusal. Fixed answers pin the format, since a round trip alone would also
 * pass if encoder and decoder changed together.
 */
#include "tarvel/wallet/keys/mnemonic.h"

#include <set>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

std::string words_of(common::ByteSpan entropy) {
  auto words = entropy_to_mnemonic(entropy);
  EXPECT_TRUE(words.has_value());
  return std::string(secret_text(*words));
}

TEST(Mnemonic, WordListByRule) {
  // The samples sit where a part changes: 7 to 8 carries from the ending into the vowel part, 128
  // is the first index with prefix 1, and 2047 takes the last entry of each table.
  const std::pair<std::uint16_t, const char*> known[] = {{0, "ban"},  {1, "bar"},    {7, "bad"},
                                                         {8, "baen"}, {128, "bran"}, {2047, "tuid"}};
  for (const auto& [index, word] : known) EXPECT_EQ(mnemonic_word(index), word) << index;
  std::set<std::string> seen;
  for (std::uint16_t i = 0; i < kWordCount; ++i) {
    const std::string word = mnemonic_word(i);
    EXPECT_GE(word.size(), 3u);
    EXPECT_LE(word.size(), 5u);
    EXPECT_EQ(mnemonic_word_index(word), i) << word;
    seen.insert(word);
  }
  // As many distinct words as indexes means that no two indexes share a word.
  EXPECT_EQ(seen.size(), kWordCount);
  // In order: two words that are too short, a two-letter ending, an unknown prefix, an unknown
  // vowel part, no ending, and a capital, which this look-up does not fold.
  for (const char* stranger : {"", "b", "bann", "xan", "baan", "bra", "Ban"}) EXPECT_EQ(mnemonic_word_index(stranger), -1);
}

TEST(Mnemonic, ZeroEntropyKnownAnswer) {
  const common::Bytes zero(32, 0);
  std::string want;
  // The first 23 words cover 253 zero bits, and index 0 is "ban".
  for (int i = 0; i < 23; ++i) want += "ban ";
  want += "boik";  // index 102: three zero bits, then the checksum byte 0x66
  EXPECT_EQ(words_of(zero), want);
}

TEST(Mnemonic, KnownAnswersRoundTrip) {
  for (const auto& vector : testing::wallet_vectors().at("wallets").as_array()) {
    const auto entropy = *common::from_hex(testing::text_of(vector.at("entropy")));
    const std::string words = testing::text_of(vector.at("mnemonic"));
    EXPECT_EQ(words_of(entropy), words);
    auto decoded = mnemonic_to_entropy(words);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(common::Bytes(decoded->begin(), decoded->end()), entropy);
  }
  testing::CountingRandom random(7);
  for (int i = 0; i < 50; ++i) {
    Entropy entropy;
    random.fill(entropy);
    auto decoded = mnemonic_to_entropy(words_of(entropy));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, entropy);
  }
}

TEST(Mnemonic, CaseAndWhiteSpaceDecodeAlike) {
  const auto& vector = testing::wallet_vectors().at("wallets").as_array()[1];
  const std::string words = testing::text_of(vector.at("mnemonic"));
  std::string shouted, spaced;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char c : words) shouted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char c : words) spaced += c == ' ' ? std::string(" \t\n  \r\n") : std::string(1, c);
  for (const std::string& variant : {shouted, "\n\t " + spaced + " \n"}) {
    SCOPED_TRACE(variant);
    auto decoded = mnemonic_to_entropy(variant);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(common::to_hex(*decoded), testing::text_of(vector.at("entropy")));
  }
}

TEST(Mnemonic, RefusalsNameTheirCause) {
  const std::string words = testing::text_of(testing::wallet_vectors().at("wallets").as_array()[1].at("mnemonic"));
  const std::size_t first_space = words.find(' ');
  const std::string first = words.substr(0, first_space);
  const std::size_t second_space = words.find(' ', first_space + 1);
  const std::string second = words.substr(first_space + 1, second_space - first_space - 1);
  // If the first two words were equal, swapping them would change nothing and the checksum case
  // would test nothing.
  ASSERT_NE(first, second);
  const std::string swapped = second + " " + first + words.substr(second_space);
  const std::string last_dropped = words.substr(0, words.rfind(' '));
  struct Case {
    std::string mnemonic;
    const char* error;
  };
  // Each case passes the checks that come before its own: the extra "ban" is a known word, so only
  // the count is wrong; "banx" keeps the count at 24; the swapped phrase holds 24 known words, so
  // only the checksum can refuse it.
  const Case cases[] = {
      {last_dropped, "wallet mnemonic requires 24 words"},
      {words + " ban", "wallet mnemonic requires 24 words"},
      {"", "wallet mnemonic requires 24 words"},
      {"banx" + words.substr(first_space), "wallet mnemonic contains unknown word"},
      {swapped, "wallet mnemonic checksum mismatch"},
  };
  for (const Case& c : cases) {
    auto decoded = mnemonic_to_entropy(c.mnemonic);
    ASSERT_FALSE(decoded.has_value()) << c.mnemonic;
    EXPECT_EQ(decoded.error().message(), c.error);
  }
  auto short_entropy = entropy_to_mnemonic(common::Bytes(31, 0));
  ASSERT_FALSE(short_entropy.has_value());
  EXPECT_EQ(short_entropy.error().message(), "wallet mnemonic requires 32-byte entropy");
}

}  // namespace
}  // namespace tarvel::wallet
