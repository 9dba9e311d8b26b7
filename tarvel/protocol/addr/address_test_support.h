/*
 * Builds address strings for tests from raw bytes. The Base58 path appends a checksum and then
 * converts the whole body as one big-endian number; the segwit path regroups bits and leaves the
 * checksum to encode_bech32.
 */
#pragma once
// Test-only address builders: a reference Base58 encoder (repeated division, independent of the
// decoder under test) and a segwit text writer.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "tarvel/protocol/addr/bech32.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::addr::testing {

inline std::string encode_base58(common::ByteSpan data) {
  constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  common::Bytes number(data.begin() + std::ptrdiff_t(zeros), data.end());
  std::string digits;
  // Each pass divides number by 58 and puts the remainder in front: {1, 0} is 256 = 4 * 58 + 24,
  // giving "5R".
  while (!number.empty()) {
    unsigned remainder = 0;
    common::Bytes quotient;
    for (auto byte : number) {
      const unsigned acc = remainder * 256 + byte;
      // Dropping leading zeros shrinks the quotient until it is empty, which ends the outer loop.
      if (!quotient.empty() || acc / 58 != 0) quotient.push_back(std::uint8_t(acc / 58));
      remainder = acc % 58;
    }
    digits.insert(digits.begin(), alphabet[remainder]);
    number = std::move(quotient);
  }
  return std::string(zeros, '1') + digits;
}

inline std::string encode_base58_check(std::uint8_t version, common::ByteSpan payload) {
  common::Bytes body{version};
  body.insert(body.end(), payload.begin(), payload.end());
  const auto digest = hash::hash256d(body);
  body.insert(body.end(), digest.begin(), digest.begin() + 4);
  return encode_base58(body);
}

inline std::string segwit_text(std::string_view hrp, std::uint8_t version, common::ByteSpan program) {
  auto values = *convert_bits(program, 8, 5, true);
  // The version goes in after regrouping, as a 5-bit value of its own: a 20-byte program gives 32
  // values, 33 with it.
  values.insert(values.begin(), version);
  return *encode_bech32(hrp, values);
}

}  // namespace tarvel::addr::testing
