#pragma once
// UTF-8 decoding, rune classes and case mapping with Go's rules, shared by quoting, the JSON
// writer and the text helpers.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;       // kRuneError when the bytes are not valid UTF-8
  std::size_t width;   // bytes consumed: 1..4, and exactly 1 for an invalid byte
};

// Decodes the rune that starts at text[pos]. Overlong forms, surrogates and values above
// U+10FFFF are invalid; an invalid sequence yields {kRuneError, 1} so callers can step past
// the single offending byte. REQUIRES: pos < text.size().
DecodedRune decode_rune(std::string_view text, std::size_t pos);

// True when `text` is entirely valid UTF-8 (as Go's utf8.ValidString): no overlong forms,
// surrogates, values above U+10FFFF or cut sequences. The encoded U+FFFD itself is valid.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `rune`; invalid runes (surrogates, > U+10FFFF) become U+FFFD.
void append_utf8(std::string& out, char32_t rune);

// The simple lower-case mapping of Unicode 15.0 (UnicodeData.txt), as Go's unicode.ToLower: one
// rune for one rune, without the language rules or the expansions of full case mapping, so
// U+0130 'İ' becomes 'i' and U+212A KELVIN SIGN becomes 'k'. Runes without a mapping, invalid
// ones included, are returned unchanged.
char32_t to_lower_rune(char32_t rune);

// Printable as Go defines it: letters, marks, numbers, punctuation, symbols and the ASCII
// space (Unicode 15.0 general categories).
bool is_print(char32_t rune);

}  // namespace common
