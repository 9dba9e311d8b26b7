/*
 * Converts between a raw ML-KEM key and its checksummed text through two forms: version byte plus
 * key as bytes, then the same bits as 5-bit groups. Encoding and decoding run these steps in
 * opposite order and share one prefix rule, so text made for one parameter set is refused under a
 * set with another prefix.
 */
#include "tarvel/protocol/addr/ring_address.h"

#include "tarvel/protocol/addr/bech32.h"

namespace tarvel::addr {

std::string ring_address_hrp(const params::ChainParams& params) { return params.bech32_hrp + "r"; }

common::Result<std::string> encode_ring_address(const params::ChainParams* params, common::ByteSpan public_key) {
  if (!params) return common::fail("nil params");
  if (public_key.size() != kMlKem768PublicKeyBytes) {
    return common::fail("bad ML-KEM public key length: got={} want={}", public_key.size(), kMlKem768PublicKeyBytes);
  }
  common::Bytes payload;
  payload.reserve(kRingAddressPayloadBytes);
  payload.push_back(kRingAddressVersion);
  payload.insert(payload.end(), public_key.begin(), public_key.end());
  // 1185 bytes are 9480 bits, exactly 1896 groups, so padding is allowed here but adds no bits.
  auto values = convert_bits(payload, 8, 5, true);
  if (!values) return common::fail(values.error());
  return encode_bech32(ring_address_hrp(*params), *values);
}

common::Result<common::Bytes> decode_ring_address(const params::ChainParams* params, std::string_view text) {
  if (!params) return common::fail("nil params");
  auto decoded = decode_bech32(text);
  if (!decoded) return common::fail(decoded.error());
  const std::string want_hrp = ring_address_hrp(*params);
  if (decoded->hrp != want_hrp) return common::fail("hrp mismatch: got={} want={}", decoded->hrp, want_hrp);

  auto payload = convert_bits(decoded->data, 5, 8, false);
  if (!payload) return common::fail(payload.error());
  // The retired forms are recognised by length alone, so this test comes before the version byte
  // is looked at.
  if (payload->size() == kLegacyRingPayloadShort || payload->size() == kLegacyRingPayloadLong) {
    return common::fail(
        "legacy ring address contains scan/spend fields and is disabled; generate a Murok-v4 ML-KEM address");
  }
  // The length test comes first so that byte 0 exists when it is read; a payload of another length
  // gets the length error below, whatever its first byte.
  if (payload->size() == kRingAddressPayloadBytes && (*payload)[0] != kRingAddressVersion) {
    return common::fail("unsupported ring address version: {}", (*payload)[0]);
  }
  if (payload->size() != kRingAddressPayloadBytes) {
    return common::fail("bad murok-v4 ring address payload length: {}", payload->size());
  }
  return common::Bytes(payload->begin() + 1, payload->end());
}

}  // namespace tarvel::addr
