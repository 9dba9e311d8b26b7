/*
 * Encodes and decodes Bech32 text, and regroups bits between bytes and the 5-bit values that the
 * text carries. Encoder and decoder share one polynomial remainder over the human-readable part
 * and the values: the encoder picks six values that bring it to 1, and the decoder accepts only
 * text where it is 1. Regrouping is a separate step for callers whose data is in bytes, before
 * encoding or after decoding.
 */
#include "tarvel/protocol/addr/bech32.h"

#include "common/strings.h"

namespace tarvel::addr {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLength = 6;
constexpr std::size_t kMinTextLength = 8;

// The published BCH polymod over 5-bit values.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::uint32_t kGenerator[5] = {0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD,
                                                  0x2A1462B3};
  // The state holds 30 bits. The top five leave as the rest moves up, and each one that is set
  // folds its generator word back in.
  const std::uint32_t top = chk >> 25;
  chk = (chk & 0x1FFFFFF) << 5 ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGenerator[i];
  }
  return chk;
}

// Polymod of the expanded human-readable part followed by `values`.
std::uint32_t polymod(std::string_view hrp, common::ByteSpan values) {
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, std::uint8_t(static_cast<unsigned char>(c) >> 5));
  // The zero parts the high three bits of the characters from their low five, which are fed
  // separately because one value holds only 5 bits.
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, std::uint8_t(static_cast<unsigned char>(c) & 31));
  for (std::uint8_t v : values) chk = polymod_step(chk, v);
  return chk;
}

int charset_value(char c) {
  const auto pos = kCharset.find(c);
  return pos == std::string_view::npos ? -1 : int(pos);
}

}  // namespace

common::Result<std::vector<std::uint8_t>> convert_bits(common::ByteSpan values, unsigned from_bits,
                                                       unsigned to_bits, bool pad) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * from_bits / to_bits + 1);
  const std::uint32_t max_out = (1u << to_bits) - 1;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t v : values) {
    if (from_bits < 8 && (v >> from_bits) != 0) return common::fail("invalid data range");
    // At most 7 bits wait from before and at most 8 arrive, so the 20-bit mask drops only bits
    // already written out.
    acc = (acc << from_bits | v) & 0xFFFFF;  // only the pending bits matter
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(std::uint8_t((acc >> bits) & max_out));
    }
  }
  // Without pad, {31, 29} from 5 to 8 bits gives 0xFF and leaves 01, refused as non-zero; {0, 0,
  // 0} leaves 7 bits, refused because a whole 5-bit group is spare.
  if (pad) {
    if (bits > 0) out.push_back(std::uint8_t((acc << (to_bits - bits)) & max_out));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & max_out) != 0) {
    return common::fail("non-zero padding");
  }
  return out;
}

std::array<std::uint8_t, 6> bech32_create_checksum(std::string_view hrp, common::ByteSpan data) {
  std::vector<std::uint8_t> values(data.begin(), data.end());
  // Six zeros hold the checksum's place. Values put there later enter the state by xor and are not
  // reduced, so the remainder xor 1 is exactly what makes the full sequence yield 1.
  values.resize(values.size() + kChecksumLength, 0);
  const std::uint32_t mod = polymod(hrp, values) ^ 1;
  std::array<std::uint8_t, 6> checksum;
  for (std::size_t i = 0; i < kChecksumLength; ++i) {
    checksum[i] = std::uint8_t((mod >> (5 * (5 - i))) & 31);
  }
  return checksum;
}

bool bech32_verify_checksum(std::string_view hrp, common::ByteSpan values) {
  return polymod(hrp, values) == 1;
}

common::Result<std::string> encode_bech32(std::string_view hrp, common::ByteSpan data) {
  std::string text;
  text.reserve(hrp.size() + 1 + data.size() + kChecksumLength);
  text.append(hrp);
  text.push_back('1');
  for (std::uint8_t v : data) {
    if (v >= 32) return common::fail("bad bech32 value");
    text.push_back(kCharset[v]);
  }
  for (std::uint8_t v : bech32_create_checksum(hrp, data)) text.push_back(kCharset[v]);
  return text;
}

common::Result<Bech32Text> decode_bech32(std::string_view text) {
  if (text.size() < kMinTextLength) return common::fail("short bech32");
  const std::string lower = common::to_lower(text);

  // The character set has no '1', so the last one must be the separator even when the
  // human-readable part contains others.
  const auto separator = lower.rfind('1');
  if (separator == std::string::npos || separator == 0 ||
      lower.size() - separator - 1 < kChecksumLength) {
    return common::fail("no separator");
  }
  Bech32Values values;
  values.reserve(lower.size() - separator - 1);
  for (std::size_t i = separator + 1; i < lower.size(); ++i) {
    const int v = charset_value(lower[i]);
    if (v < 0) return common::fail("invalid charset");
    values.push_back(std::uint8_t(v));
  }
  Bech32Text result{lower.substr(0, separator), std::move(values)};
  // The checksum values must still be in `data` here; they are cut off only after they verify.
  if (!bech32_verify_checksum(result.hrp, result.data)) return common::fail("checksum mismatch");
  result.data.resize(result.data.size() - kChecksumLength);
  return result;
}

}  // namespace tarvel::addr
