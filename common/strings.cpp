#include "common/strings.h"

#include <algorithm>

#include "common/unicode.h"

namespace common {
namespace {

// The widest white-space rune takes three bytes in UTF-8.
constexpr std::size_t kMaxSpaceWidth = 3;

// Bytes taken by the white-space rune that starts `text`, or 0 when it does not start with one.
std::size_t leading_space_width(std::string_view text) {
  if (text.empty()) return 0;
  const DecodedRune r = decode_rune(text, 0);
  return is_space(r.rune) ? r.width : 0;
}

// Bytes taken by the white-space rune that ends `text`, or 0 when it does not end with one. The
// last rune is the valid encoding that fills the tail exactly, as Go's DecodeLastRune finds it; a
// stray continuation byte is not one.
std::size_t trailing_space_width(std::string_view text) {
  for (std::size_t width = 1; width <= std::min(kMaxSpaceWidth, text.size()); ++width) {
    const DecodedRune r = decode_rune(text, text.size() - width);
    if (r.width == width && r.rune != kRuneError) return is_space(r.rune) ? width : 0;
  }
  return 0;
}

}  // namespace

bool is_space(char32_t rune) {
  switch (rune) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view trim_space(std::string_view text) {
  while (const std::size_t width = leading_space_width(text)) text.remove_prefix(width);
  while (const std::size_t width = trailing_space_width(text)) text.remove_suffix(width);
  return text;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t space = leading_space_width(text.substr(pos));
    if (space == 0) {
      pos += decode_rune(text, pos).width;
      continue;
    }
    if (pos > start) words.push_back(text.substr(start, pos - start));
    pos += space;
    start = pos;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) {  // ASCII: one byte, and only 'A'..'Z' change
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++pos;
      continue;
    }
    const DecodedRune r = decode_rune(text, pos);
    append_utf8(out, to_lower_rune(r.rune));
    pos += r.width;
  }
  return out;
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace common
