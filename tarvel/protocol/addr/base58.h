#pragma once
// Base58 and Base58Check decoding, kept for diagnostics of transparent addresses.
//
// Decoding is quadratic in the text length (big-number arithmetic per character): callers that take
// untrusted text bound its length first.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::addr {

// Reads the text as a base-58 number, most significant digit first, as big-endian bytes without
// leading zeros, and puts one zero byte in front for each leading "1". The empty text gives no
// bytes. Error: "invalid base58 char".
common::Result<common::Bytes> decode_base58(std::string_view text);

struct Base58Check {
  std::uint8_t version = 0;
  common::Bytes payload;  // without the version byte and the 4-byte checksum
};

// decode_base58, then the checksum: the first 4 bytes of the double SHA-256 of version and payload.
// Errors: those of decode_base58, "short b58check" (under 5 bytes), "checksum mismatch".
common::Result<Base58Check> decode_base58_check(std::string_view text);

}  // namespace tarvel::addr
