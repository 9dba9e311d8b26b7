#pragma once
// Text helpers with the rules of Go's strings package, so trimming and case folding of names,
// addresses and settings behave as they always have.

#include <string>
#include <string_view>
#include <vector>

namespace common {

// White space as Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ', U+0085, U+00A0 and the other
// runes with the Unicode White_Space property (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool is_space(char32_t rune);

// `text` without leading and trailing white space (is_space), as strings.TrimSpace. Bytes that
// are not valid UTF-8 are never white space. The result views `text`.
std::string_view trim_space(std::string_view text);

// The words of `text`: the non-empty runs between runs of white space (is_space), as
// strings.Fields. The results view `text`.
std::vector<std::string_view> fields(std::string_view text);

// `text` with every rune lower-cased by to_lower_rune, as strings.ToLower: each byte that is not
// valid UTF-8 becomes U+FFFD, so the result can be longer than `text` (three bytes per invalid
// byte at most).
std::string to_lower(std::string_view text);

// True when `a` and `b` are equal but for the case of ASCII letters; every other byte must match.
// For protocol words (header schemes, member names), where Unicode folding has no place.
bool equal_fold_ascii(std::string_view a, std::string_view b);

}  // namespace common
