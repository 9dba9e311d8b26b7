#include "tarvel/merchant/accounts/cookies.h"

#include <algorithm>

namespace tarvel::merchant {
namespace {

// Blanks of header syntax: space, tab, CR, LF.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A character of an HTTP token (RFC 9110): visible ASCII but the separators.
bool token_char(char c) {
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

bool cookie_value_char(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The value of a pair without its one pair of quotes, or nothing when a byte may not appear in it.
std::optional<std::string_view> cookie_value(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  if (!std::ranges::all_of(raw, cookie_value_char)) return std::nullopt;
  return raw;
}

}  // namespace

std::optional<std::string> first_cookie(const common::http::Headers& headers, std::string_view name) {
  for (std::string_view line : headers.values("Cookie")) {
    while (!line.empty()) {
      const std::size_t semicolon = line.find(';');
      const std::string_view pair = trim_blanks(line.substr(0, semicolon));
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      const std::size_t equals = pair.find('=');
      const std::string_view pair_name = trim_blanks(pair.substr(0, equals));
      if (pair_name != name || pair_name.empty() || !std::ranges::all_of(pair_name, token_char)) continue;
      const auto value = cookie_value(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
      if (value) return std::string(*value);
    }
  }
  return std::nullopt;
}

}  // namespace tarvel::merchant
