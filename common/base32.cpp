/*
 * Turns bytes into base32 text and back, five bytes to eight symbols at a time through a 40-bit
 * value. Two shared instances differ in whether they write and demand padding, and both look
 * symbols up in a table filled by the constructor. Decoding strips line breaks first, then walks
 * the text group by group and stops with a position at the first problem.
 */
#include "common/base32.h"

namespace common {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

std::unexpected<Error> corrupt(std::size_t position) {
  return fail("illegal base32 data at input byte {}", position);
}

// Symbols in a final group and the bytes they carry; other counts cannot end a valid text.
int bytes_for_symbols(int symbols) {
  switch (symbols) {
    case 8: return 5;
    case 7: return 4;
    case 5: return 3;
    case 4: return 2;
    case 2: return 1;
    default: return -1;
  }
}

}  // namespace

Base32::Base32(bool padded) : padded_(padded) {
  decode_map_.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) decode_map_[static_cast<std::uint8_t>(kAlphabet[i])] = std::uint8_t(i);
}

const Base32& Base32::standard() {
  static const Base32 encoding(true);
  return encoding;
}

const Base32& Base32::raw_standard() {
  static const Base32 encoding(false);
  return encoding;
}

std::string Base32::encode(ByteSpan data) const {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < data.size(); i += 5) {
    const std::size_t n = std::min<std::size_t>(5, data.size() - i);
    std::uint64_t v = 0;
    // Missing bytes enter as zeros, so a short group still fills 40 bits from the top. "f" (0x66)
    // gives symbols 12 and 24, "MY", then six pads when padded.
    for (std::size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? data[i + k] : 0);
    const std::size_t symbols = (n * 8 + 4) / 5;
    for (std::size_t k = 0; k < symbols; ++k) out.push_back(kAlphabet[v >> (35 - 5 * k) & 0x1F]);
    if (padded_) out.append(8 - symbols, kPad);
  }
  return out;
}

Result<Bytes> Base32::decode(std::string_view text) const {
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') src.push_back(c);
  }
  const std::size_t total = src.size();
  Bytes out;
  out.reserve(total / 8 * 5 + 5);
  std::size_t si = 0;
  bool end = false;
  while (si < total && !end) {
    std::uint8_t symbols[8] = {};
    int count = 8;
    for (int j = 0; j < 8;) {
      if (si == total) {
        // The position is where the unfinished group starts: "MMMMMMMMM" fails at 9 - 1 = 8.
        if (padded_) return corrupt(total - static_cast<std::size_t>(j));
        if (bytes_for_symbols(j) < 0) return corrupt(total - static_cast<std::size_t>(j));
        count = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const std::size_t left = total - si;
      // A '=' too early in a group, or with eight or more bytes after it, falls through to the
      // table lookup and is refused there as an illegal symbol.
      if (padded_ && in == kPad && j >= 2 && left < 8) {
        // Padding fills the group to eight symbols and nothing may follow it.
        const std::size_t pad_needed = static_cast<std::size_t>(8 - 1 - j);
        if (left < pad_needed) return corrupt(total);
        for (std::size_t k = 0; k < pad_needed; ++k) {
          // Names the byte before the mismatch: "AA=A====" fails at 2, not 3.
          if (src[si + k] != kPad) return corrupt(si + k - 1);
        }
        if (left > pad_needed) return corrupt(si + pad_needed);
        if (bytes_for_symbols(j) < 0) return corrupt(si - 1);
        count = j;
        end = true;
        break;
      }
      symbols[j] = decode_map_[static_cast<std::uint8_t>(in)];
      if (symbols[j] == kInvalid) return corrupt(si - 1);
      ++j;
    }
    std::uint64_t v = 0;
    for (std::uint8_t s : symbols) v = v << 5 | s;
    const int n = bytes_for_symbols(count);
    // Bits beyond the last whole byte are ignored: two symbols hold ten bits but yield one byte.
    for (int k = 0; k < n; ++k) out.push_back(std::uint8_t(v >> (32 - 8 * k)));
  }
  return out;
}

}  // namespace common
