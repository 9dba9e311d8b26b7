/*
 * Converts between bytes and base64 text, three bytes to four symbols through a 24-bit value. Four
 * shared instances combine two alphabets with padding on or off. The decoding work happens in one
 * routine that writes to caller memory; the variant returning a buffer sizes it for the worst
 * case, calls that routine and trims the result. Line breaks are skipped in place, so error
 * positions count them.
 */
#include "common/base64.h"

namespace common {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

std::unexpected<Error> corrupt(std::size_t position) {
  return fail("illegal base64 data at input byte {}", position);
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// The alphabet is kept as a view, so its text must outlive the instance; the string literals
// passed below do.
Base64::Base64(std::string_view alphabet, bool padded) : alphabet_(alphabet), padded_(padded) {
  decode_map_.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) decode_map_[static_cast<std::uint8_t>(alphabet[i])] = std::uint8_t(i);
}

const Base64& Base64::standard() {
  static const Base64 encoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
  return encoding;
}

const Base64& Base64::url() {
  static const Base64 encoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true);
  return encoding;
}

const Base64& Base64::raw_standard() {
  static const Base64 encoding(standard().alphabet_, false);
  return encoding;
}

const Base64& Base64::raw_url() {
  static const Base64 encoding(url().alphabet_, false);
  return encoding;
}

std::string Base64::encode(ByteSpan data) const {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet_[v >> shift & 0x3F]);
  }
  const std::size_t left = data.size() - i;
  if (left == 0) return out;
  // One or two bytes remain. "f" (0x66) gives symbols 25 and 32, "Zg", and padding adds "==".
  std::uint32_t v = std::uint32_t(data[i]) << 16;
  if (left == 2) v |= std::uint32_t(data[i + 1]) << 8;
  out.push_back(alphabet_[v >> 18 & 0x3F]);
  out.push_back(alphabet_[v >> 12 & 0x3F]);
  if (left == 2) out.push_back(alphabet_[v >> 6 & 0x3F]);
  if (padded_) out.append(left == 2 ? 1 : 2, kPad);
  return out;
}

Result<std::size_t> Base64::decode_into(std::string_view src, std::span<std::uint8_t> out) const {
  // Checking the worst case once lets the loop below write without bounds checks. Eight input
  // bytes demand room for nine, even if padding makes the result shorter.
  if (out.size() < max_decoded_size(src.size())) {
    return fail("base64: output of {} bytes is too small for {} input bytes", out.size(), src.size());
  }
  std::size_t written = 0;
  std::size_t si = 0;
  // One quantum of up to four symbols per pass; padding or the end of a raw text ends the data.
  while (si < src.size()) {
    std::uint8_t symbols[4] = {0, 0, 0, 0};
    int count = 4;
    bool finished = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // The text ended between quanta, perhaps after trailing line breaks, which is a valid end.
        if (j == 0) return written;
        // One symbol carries six bits, too few for a byte, and a padded text may not stop inside a
        // quantum.
        if (j == 1 || padded_) return corrupt(si - static_cast<std::size_t>(j));
        count = j;
        finished = true;
        break;
      }
      const char in = src[si++];
      const std::uint8_t symbol = decode_map_[static_cast<std::uint8_t>(in)];
      if (symbol != kInvalid) {
        symbols[j] = symbol;
        continue;
      }
      if (is_line_break(in)) {
        // Cancels the loop's increment so the same slot is tried again; j may briefly be -1, hence
        // the signed type.
        --j;
        continue;
      }
      if (in != kPad || !padded_) return corrupt(si - 1);
      // Padding: "==" after two symbols, "=" after three, then only line breaks.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && is_line_break(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        // Points at the first '=', assuming no line break between: "AA=A" fails at 2.
        if (src[si] != kPad) return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && is_line_break(src[si])) ++si;
      if (si < src.size()) return corrupt(si);
      count = j;
      finished = true;
      break;
    }
    const std::uint32_t v = std::uint32_t(symbols[0]) << 18 | std::uint32_t(symbols[1]) << 12 |
                            std::uint32_t(symbols[2]) << 6 | symbols[3];
    // A quantum of count symbols yields count - 1 bytes, so "Zg==" writes one: 25 << 2 | 32 >> 4 =
    // 0x66.
    for (int k = 0; k + 1 < count; ++k) out[written++] = std::uint8_t(v >> (16 - 8 * k));
    if (finished) break;
  }
  return written;
}

Result<Bytes> Base64::decode(std::string_view text) const {
  Bytes out(max_decoded_size(text.size()));
  auto n = decode_into(text, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

}  // namespace common
