/*
 * Converts Base58 text to bytes by multiplying a growing base-256 number by 58 and adding one
 * digit per character. The checked form runs that decoder first, then treats the result as
 * version, payload and checksum. It hands out the parts only when the last four bytes match the
 * hash of the rest.
 */
#include "tarvel/protocol/addr/base58.h"

#include <algorithm>
#include <array>

#include "tarvel/protocol/hash/hash.h"

namespace tarvel::addr {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::size_t kChecksumLength = 4;

// Digit value of each byte, or -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> digit_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[std::uint8_t(kAlphabet[i])] = std::int8_t(i);
  return table;
}
constexpr auto kDigits = digit_table();

}  // namespace

common::Result<common::Bytes> decode_base58(std::string_view text) {
  std::size_t leading_ones = 0;
  while (leading_ones < text.size() && text[leading_ones] == '1') ++leading_ones;

  // The number, little-endian while it is built (so it grows at the back), reversed at the end.
  common::Bytes number;
  number.reserve(text.size());  // log(58)/log(256) < 1 byte per character
  for (char c : text) {
    const int digit = kDigits[static_cast<unsigned char>(c)];
    if (digit < 0) return common::fail("invalid base58 char");
    std::uint32_t carry = std::uint32_t(digit);
    // Tracing "5R": '5' leaves {4}; 'R' is 24, so 4*58 + 24 = 256 stores 0 and carries 1, giving
    // {0, 1}, reversed to {1, 0}.
    for (auto& byte : number) {
      carry += std::uint32_t(byte) * 58;
      byte = std::uint8_t(carry);
      carry >>= 8;
    }
    // A leading '1' has digit 0 and so pushes no byte; `leading_ones` restores it below.
    for (; carry != 0; carry >>= 8) number.push_back(std::uint8_t(carry));
  }
  common::Bytes out(leading_ones, 0);
  out.insert(out.end(), number.rbegin(), number.rend());
  return out;
}

common::Result<Base58Check> decode_base58_check(std::string_view text) {
  auto raw = decode_base58(text);
  if (!raw) return common::fail(raw.error());
  // Below five bytes the subtraction for `body` could wrap, or body[0] might not exist.
  if (raw->size() < 1 + kChecksumLength) return common::fail("short b58check");

  const common::ByteSpan body(raw->data(), raw->size() - kChecksumLength);
  const auto digest = hash::hash256d(body);
  if (!std::equal(digest.begin(), digest.begin() + kChecksumLength, body.end())) {
    return common::fail("checksum mismatch");
  }
  return Base58Check{body[0], common::Bytes(body.begin() + 1, body.end())};
}

}  // namespace tarvel::addr
