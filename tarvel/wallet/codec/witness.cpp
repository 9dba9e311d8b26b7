/*
 * Expands random seeds into a version-3 spend witness and packs it into a tagged envelope that can
 * be found again inside longer data. One draw supplies all three parts; the first is stretched by
 * hashing into two polynomials, and the envelope encoder and decoder mirror one layout. The
 * destination binding puts the recipient's key message in front of that envelope. The order of
 * hashed inputs and of appended parts is itself the format, so reordering calls changes the bytes.
 * Buffers that hold secrets are wiping ones.
 */
#include "tarvel/wallet/codec/witness.h"

#include <array>

#include "primitives/digest.h"
#include "tarvel/wallet/codec/proto.h"

namespace tarvel::wallet {
namespace {

// Hashed in front of each coefficient, so changing one character changes the spend secret that a
// given seed expands to.
constexpr std::string_view kSmallPolyLabel = "Tarvel Murok v3 small poly seed v2";
constexpr std::size_t kEnvelopeHeader = 30;  // magic and length
constexpr std::size_t kCoefficients = 256;

void append(common::WipedBytes& out, common::ByteSpan data) { out.insert(out.end(), data.begin(), data.end()); }

}  // namespace

common::Bytes recipient_key_message(common::ByteSpan mlkem_public_key) {
  common::Bytes message;
  // The 8 extra bytes are 2 for field 2, 3 for the tag and length of the key, and 3 for field 11.
  // The length takes two bytes for keys of 128 to 16383 bytes.
  message.reserve(mlkem_public_key.size() + 8);
  proto_append_varint_field(message, 2, 2);
  proto_append_bytes_field(message, 10, mlkem_public_key);
  proto_append_varint_field(message, 11, 768);
  return message;
}

common::WipedBytes encode_encoded_poly_from_seed(common::ByteSpan seed, std::uint64_t domain) {
  common::WipedBytes out;
  out.reserve(kEncodedPolyBytes);
  // With a one-byte domain the header is 08, domain, 12, 80 08, which is 5 bytes. Adding 256 * 4
  // coefficient bytes gives the 1029 reserved above.
  append_proto_varint(out, 1 << 3);
  append_proto_varint(out, domain);
  append_proto_varint(out, 2 << 3 | 2);
  append_proto_varint(out, kCoefficients * 4);
  for (std::uint64_t i = 0; i < kCoefficients; ++i) {
    primitives::Sha256 hash;
    hash.update(common::as_bytes(kSmallPolyLabel)).update(seed).update(uint64_to_le(i));
    common::Wiped<primitives::Hash256> digest = hash.finish();
    static constexpr std::array<std::uint32_t, 3> kValues = {0, 1, kQMinusOne};
    std::array<std::uint8_t, 4> coefficient;
    // A first digest byte of 5 leaves 2, which selects q - 1, the residue that stands for -1.
    // 167772160 is 0x0a000000, so it is stored as 00 00 00 0a.
    common::store_le32(coefficient.data(), kValues[digest[0] % 3]);
    append(out, coefficient);
  }
  return out;
}

common::WipedBytes encode_encoded_poly_vec2_from_seed(common::ByteSpan seed) {
  common::WipedBytes out;
  out.reserve(kEncodedPolyVec2Bytes);
  common::WipedBytes extended(seed.begin(), seed.end());
  // Makes room for the index byte once; the loop then overwrites that byte, so the two hash inputs
  // differ only in their last position.
  extended.push_back(0);
  for (std::uint8_t b = 0; b < 2; ++b) {
    extended.back() = b;
    const auto poly = encode_encoded_poly_from_seed(extended, 1);
    // Tag 0a and the length 1029 as 85 08 take 3 bytes, so each round adds 1032 and both together
    // 2064.
    append_proto_varint(out, 1 << 3 | 2);
    append_proto_varint(out, poly.size());
    append(out, poly);
  }
  return out;
}

MurokV3Witness new_murok_v3_witness(common::RandomSource& random) {
  common::Wiped<std::array<std::uint8_t, 96>> draw;
  random.fill(draw);
  const common::ByteSpan all(draw);
  MurokV3Witness witness;
  witness.spend_secret = encode_encoded_poly_vec2_from_seed(all.first(32));
  witness.same_witness_seed.assign(all.begin() + 32, all.begin() + 64);
  witness.masking_seed.assign(all.begin() + 64, all.end());
  return witness;
}

common::WipedBytes encode_murok_v3_witness_envelope(common::ByteSpan spend_secret, common::ByteSpan same_witness_seed,
                                                    common::ByteSpan masking_seed) {
  common::WipedBytes out;
  out.reserve(kEnvelopeHeader + spend_secret.size() + same_witness_seed.size() + masking_seed.size());
  append(out, common::as_bytes(kWitnessMagic));
  std::array<std::uint8_t, 4> length;
  // Only the secret carries a length. The seeds must be 32 bytes each, because the decoder cuts
  // them at fixed offsets after the secret.
  common::store_le32(length.data(), static_cast<std::uint32_t>(spend_secret.size()));
  append(out, length);
  append(out, spend_secret);
  append(out, same_witness_seed);
  append(out, masking_seed);
  return out;
}

common::Result<std::optional<MurokV3Witness>> decode_murok_v3_witness_envelope(common::ByteSpan data) {
  if (data.size() < kWitnessMagic.size()) return std::nullopt;
  const auto found = index_bytes(data, common::as_bytes(kWitnessMagic));
  // Finding no magic is an ordinary answer, given as success with an empty optional. The error is
  // kept for a magic whose envelope is broken, and a later intact envelope is not tried then.
  if (!found) return std::nullopt;
  const auto rest = data.subspan(*found);
  if (rest.size() < kEnvelopeHeader) return common::fail("bad murok v3 witness envelope");
  // For n = 10 the check below asks for 30 + 64 + 10 = 104 bytes counted from the magic. Bytes
  // after the envelope are ignored.
  const std::uint64_t n = common::load_le32(rest.data() + kWitnessMagic.size());
  // 94 + n cannot overflow: n is below 2^32.
  if (n == 0 || rest.size() < kEnvelopeHeader + 2 * kWitnessSeedBytes + n) {
    return common::fail("bad murok v3 witness envelope");
  }
  const auto body = rest.subspan(kEnvelopeHeader);
  MurokV3Witness witness;
  witness.spend_secret.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
  const auto seeds = body.subspan(static_cast<std::size_t>(n));
  witness.same_witness_seed.assign(seeds.begin(), seeds.begin() + kWitnessSeedBytes);
  witness.masking_seed.assign(seeds.begin() + kWitnessSeedBytes, seeds.begin() + 2 * kWitnessSeedBytes);
  return witness;
}

common::WipedBytes build_murok_v3_destination_binding(common::ByteSpan mlkem_public_key, common::ByteSpan trailing,
                                                      common::ByteSpan spend_secret,
                                                      common::ByteSpan same_witness_seed,
                                                      common::ByteSpan masking_seed) {
  // The key message holds just the public key and constants, so a plain buffer will do; the copy
  // that takes in the secrets is a wiping one.
  const common::Bytes key_message = recipient_key_message(mlkem_public_key);
  common::WipedBytes out(key_message.begin(), key_message.end());
  append(out, encode_murok_v3_witness_envelope(spend_secret, same_witness_seed, masking_seed));
  append(out, trailing);
  return out;
}

}  // namespace tarvel::wallet
