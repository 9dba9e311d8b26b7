#pragma once
// Base32 (RFC 4648, alphabet A-Z 2-7), padded and raw, as TOTP secrets use it. Decoding follows
// Go's encoding/base32: line breaks are removed first, and errors read
// "illegal base32 data at input byte N" where N counts bytes of the text without line breaks.
// Unlike Go, a raw text whose last group has an impossible length (1, 3 or 6 symbols) and text
// after the padding are refused rather than silently dropped.

#include <array>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace common {

class Base32 {
 public:
  static const Base32& standard();      // padded with '='
  static const Base32& raw_standard();  // no padding

  std::string encode(ByteSpan data) const;
  Result<Bytes> decode(std::string_view text) const;

 private:
  explicit Base32(bool padded);

  bool padded_;
  std::array<std::uint8_t, 256> decode_map_;  // 0xFF for bytes outside the alphabet
};

}  // namespace common
