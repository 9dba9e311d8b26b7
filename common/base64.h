#pragma once
// Base64 (RFC 4648) in the standard and URL-safe alphabets, padded and raw, decoding exactly as
// Go's encoding/base64: line breaks (\r, \n) are skipped, unused trailing bits are ignored, and
// errors read "illegal base64 data at input byte N" (N counts bytes of the input text).

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace common {

class Base64 {
 public:
  static const Base64& standard();      // A-Z a-z 0-9 + /, padded with '='
  static const Base64& url();           // A-Z a-z 0-9 - _, padded with '='
  static const Base64& raw_standard();  // standard alphabet, no padding
  static const Base64& raw_url();       // URL-safe alphabet, no padding

  std::string encode(ByteSpan data) const;
  Result<Bytes> decode(std::string_view text) const;
  // Decodes into caller-owned memory (a SecretBytes for key material) and returns the number of
  // bytes written. `out` must hold max_decoded_size(text.size()) bytes, else nothing is decoded
  // and an error returned. On error `out` may hold partial output the caller should discard.
  Result<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out) const;
  static std::size_t max_decoded_size(std::size_t text_size) { return text_size / 4 * 3 + 3; }

 private:
  Base64(std::string_view alphabet, bool padded);

  std::string_view alphabet_;
  bool padded_;
  std::array<std::uint8_t, 256> decode_map_;  // 0xFF for bytes outside the alphabet
};

}  // namespace common
