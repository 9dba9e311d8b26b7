#pragma once
// The 24 words that back up a ring wallet: 32 bytes of entropy and an 8-bit checksum (the first
// byte of its SHA-256), read as 24 groups of 11 bits, most significant bit first. The 2048 words
// are built by rule, prefix ‖ vowel part ‖ ending, and stored nowhere; each splits back uniquely.
//
// Mnemonics and entropy are secrets: they come back in zeroing buffers. All functions are pure and
// re-entrant.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace tarvel::wallet {

inline constexpr std::size_t kEntropyBytes = 32;
inline constexpr std::size_t kMnemonicWords = 24;
inline constexpr std::size_t kWordCount = 2048;

using Entropy = common::Wiped<std::array<std::uint8_t, kEntropyBytes>>;

// The word of `index` (REQUIRES: index < 2048): 3 to 5 lower-case ASCII letters.
std::string mnemonic_word(std::uint16_t index);

// The index of `word` (exact, lower case), or -1 when it is not in the list.
int mnemonic_word_index(std::string_view word);

// The 24 words of `entropy`, joined by single spaces. Error: "wallet mnemonic requires 32-byte
// entropy".
[[nodiscard]] common::Result<common::SecretBytes> entropy_to_mnemonic(common::ByteSpan entropy);

// The entropy of a mnemonic typed in any letter case, with any white space between and around the
// words. Errors, first wins: "wallet mnemonic requires 24 words", "wallet mnemonic contains unknown
// word", "wallet mnemonic checksum mismatch".
[[nodiscard]] common::Result<Entropy> mnemonic_to_entropy(std::string_view mnemonic);

// A view of secret text held in a zeroing buffer (a mnemonic, a private key in hex).
inline std::string_view secret_text(const common::SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

}  // namespace tarvel::wallet
