/*
 * Splits a raw query at '&' and '=' before decoding either side, so an escaped %26 or %3D stays
 * part of its key or value, and squeezes pasted transaction hex inside the caller's own buffer.
 */
#include "common/form_input.h"

#include <cstdint>

#include "common/hex.h"

namespace common {
namespace {

// Go's url.QueryUnescape: "%XX" pairs and '+' as a space; nullopt for a broken escape.
std::optional<std::string> query_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the '%': in "%4" i + 2 equals the size of 2 and fails, while
      // "%41" has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      std::uint8_t byte = 0;
      if (!from_hex_into(text.substr(i + 1, 2), {&byte, 1})) return std::nullopt;
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is cut off before any continue below, so a skipped pair is not seen again and the
    // loop ends.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    // Without '=', eq is npos and substr takes the whole pair, so "n" is a key with an empty
    // value.
    auto key = query_unescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = query_unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

std::string_view compact_raw_tx_hex(std::span<char> text) {
  const std::size_t start = text.size() >= 2 && text[0] == '0' && text[1] == 'x' ? 2 : 0;
  std::size_t kept = 0;
  for (const char c : text.subspan(start)) {
    if (c != '\n' && c != '\r' && c != ' ') text[kept++] = c;
  }
  return {text.data(), kept};
}

}  // namespace common
