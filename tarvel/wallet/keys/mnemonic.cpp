/*
 * Converts between 32 bytes of entropy and 24 words, building words from three small tables of
 * word parts. Both directions work on a 33-byte bit string, the entropy followed by its checksum
 * byte, cut into indexes of 11 bits. Encoding feeds each index to mnemonic_word; decoding
 * lower-cases each token, looks it up with mnemonic_word_index, packs the indexes back and accepts
 * the result only when the checksum agrees.
 */
#include "tarvel/wallet/keys/mnemonic.h"

#include <cstring>

#include "common/strings.h"
#include "primitives/digest.h"

namespace tarvel::wallet {
namespace {

// A part's position is its value in the index, so reordering or replacing an entry in any of the
// three tables changes the words of existing wallets. The sizes 16, 16 and 8 account for the 4 + 4
// + 3 bits of an index.
constexpr std::array<std::string_view, 16> kPrefixes = {"b", "br", "c", "cr", "d", "dr", "f", "g",
                                                        "gr", "k", "kr", "m", "n", "p", "pr", "t"};
constexpr std::array<std::string_view, 16> kVowels = {"a", "ae", "ai", "ao", "e", "ea", "ei", "i",
                                                      "ia", "io", "o", "oa", "oi", "u", "ua", "ui"};
constexpr std::array<std::string_view, 8> kEndings = {"n", "r", "s", "t", "l", "m", "k", "d"};

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// No table holds an empty string, so a word without a prefix or an ending gets -1 here and needs
// no check of its own.
template <std::size_t N>
int table_index(const std::array<std::string_view, N>& table, std::string_view part) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == part) return static_cast<int>(i);
  }
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string mnemonic_word(std::uint16_t index) {
  // 102 splits into prefix 0, vowel part 12 and ending 6, which gives "boik".
  std::string word(kPrefixes[(index >> 7) & 15]);
  word += kVowels[(index >> 3) & 15];
  word += kEndings[index & 7];
  return word;
}

int mnemonic_word_index(std::string_view word) {
  // Prefixes are consonants only, vowel parts vowels only and endings one consonant, so the split
  // is fixed by where the vowels are.
  if (word.size() < 3) return -1;
  const std::size_t vowel_start = word.find_first_of("aeiou");
  if (vowel_start == std::string_view::npos) return -1;
  std::size_t vowel_end = vowel_start;
  while (vowel_end < word.size() && is_vowel(word[vowel_end])) ++vowel_end;
  const int prefix = table_index(kPrefixes, word.substr(0, vowel_start));
  const int vowel = table_index(kVowels, word.substr(vowel_start, vowel_end - vowel_start));
  // The ending is all that follows the first run of vowels, so a second syllable is refused here:
  // "banan" leaves "nan".
  const int ending = table_index(kEndings, word.substr(vowel_end));
  if (prefix < 0 || vowel < 0 || ending < 0) return -1;
  return prefix << 7 | vowel << 3 | ending;
}

common::Result<common::SecretBytes> entropy_to_mnemonic(common::ByteSpan entropy) {
  if (entropy.size() != kEntropyBytes) return common::fail("wallet mnemonic requires 32-byte entropy");
  common::Wiped<std::array<std::uint8_t, kEntropyBytes + 1>> bits;
  std::memcpy(bits.data(), entropy.data(), kEntropyBytes);
  // 23 words use up 253 bits, so the last word carries the final 3 entropy bits and these 8.
  bits[kEntropyBytes] = primitives::sha256(entropy)[0];

  // Longest word 5 letters, 23 separators.
  common::SecretBytes buffer(kMnemonicWords * 6);
  std::size_t length = 0;
  for (std::size_t k = 0; k < kMnemonicWords; ++k) {
    std::uint16_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = k * 11 + b;
      // Word 1 starts at bit 11, which is byte 1 shifted right by 4.
      index = static_cast<std::uint16_t>(index << 1 | ((bits[bit / 8] >> (7 - bit % 8)) & 1));
    }
    if (k > 0) buffer.data()[length++] = ' ';
    std::string word = mnemonic_word(index);
    std::memcpy(buffer.data() + length, word.data(), word.size());
    length += word.size();
    // A std::string does not clear its memory when destroyed, so each word is wiped by hand.
    common::secure_zero(word.data(), word.size());
  }
  return common::SecretBytes(buffer.span().first(length));
}

common::Result<Entropy> mnemonic_to_entropy(std::string_view mnemonic) {
  // Lower-casing follows the Unicode rules (the Kelvin sign is a 'k'), so a token of up to 16 bytes
  // is lowered before the look-up; a longer one cannot be a word of at most 5 letters.
  constexpr std::size_t kMaxToken = 16;
  std::array<int, kMnemonicWords> indexes{};
  common::ZeroOnExit wipe_indexes(indexes);
  std::size_t words = 0;
  bool unknown = false;
  for (std::size_t pos = 0; pos < mnemonic.size();) {
    if (is_space(mnemonic[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < mnemonic.size() && !is_space(mnemonic[end])) ++end;
    int index = -1;
    if (end - pos <= kMaxToken) {
      std::string lowered = common::to_lower(mnemonic.substr(pos, end - pos));
      index = mnemonic_word_index(lowered);
      common::secure_zero(lowered.data(), lowered.size());
    }
    // Words past the 24th are counted but not stored, which keeps the write inside the array and
    // still yields the word-count error.
    if (words < kMnemonicWords) indexes[words] = index;
    unknown = unknown || index < 0;
    ++words;
    pos = end;
  }
  // Both checks must come before the packing: an unknown word's index of -1 has every bit set and
  // would be packed as eleven ones.
  if (words != kMnemonicWords) return common::fail("wallet mnemonic requires 24 words");
  if (unknown) return common::fail("wallet mnemonic contains unknown word");

  common::Wiped<std::array<std::uint8_t, kEntropyBytes + 1>> bits;
  for (std::size_t k = 0; k < kMnemonicWords; ++k) {
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = k * 11 + b;
      // Only ones are written, so this relies on `bits` starting out as zeros. Word 1, b = 0 is
      // bit 11: mask 0x10 in byte 1.
      if ((indexes[k] >> (10 - b)) & 1) bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  Entropy entropy;
  std::memcpy(entropy.data(), bits.data(), kEntropyBytes);
  // Eight bits catch most mistyped or reordered words, but about one wrong mnemonic in 256 still
  // passes.
  if (primitives::sha256(entropy)[0] != bits[kEntropyBytes]) return common::fail("wallet mnemonic checksum mismatch");
  return entropy;
}

}  // namespace tarvel::wallet
