#pragma once
// The spend witness of a version-3 output and the envelope that carries it to the receiver inside
// the output's encrypted note:
//
//   offset  size  field
//   0       26    "TARVEL_MUROK_V3_WITNESS_V1"
//   26      4     n = length of the spend secret, u32 little-endian, not 0
//   30      n     spend secret (an EncodedPolyVec2 of ternary coefficients, 2064 bytes)
//   30+n    32    same-witness seed
//   62+n    32    masking seed
//
// The envelope may stand anywhere in a longer byte string; readers take the first magic. The
// destination binding handed to the library is the recipient key message followed by the envelope.
//
// Pure functions apart from the one random draw of new_murok_v3_witness; secrets come back in
// zeroing buffers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"

namespace tarvel::wallet {

inline constexpr std::string_view kWitnessMagic = "TARVEL_MUROK_V3_WITNESS_V1";
inline constexpr std::size_t kWitnessSeedBytes = 32;
inline constexpr std::size_t kEncodedPolyBytes = 1029;
inline constexpr std::size_t kEncodedPolyVec2Bytes = 2064;
// The membership commitment a witness opens, as the output's note carries it (a Commitment message
// of the canonical form): ring members and spent outputs alike have exactly this length.
inline constexpr std::size_t kMembershipCommitmentBytes = 1819;
inline constexpr std::uint32_t kQMinusOne = 167772160;

struct MurokV3Witness {
  common::WipedBytes spend_secret;       // an EncodedPolyVec2 message
  common::WipedBytes same_witness_seed;  // 32 bytes
  common::WipedBytes masking_seed;       // 32 bytes
};

// 96 bytes of `random`: the spend secret expanded from the first 32, then the two seeds.
MurokV3Witness new_murok_v3_witness(common::RandomSource& random = common::os_random());

common::WipedBytes encode_murok_v3_witness_envelope(common::ByteSpan spend_secret, common::ByteSpan same_witness_seed,
                                                    common::ByteSpan masking_seed);

// nullopt when the input is under 26 bytes or holds no magic. Error: "bad murok v3 witness
// envelope" when the first magic is followed by a zero length or too few bytes.
[[nodiscard]] common::Result<std::optional<MurokV3Witness>> decode_murok_v3_witness_envelope(common::ByteSpan data);

// The recipient key message {2: 2, 10: key, 11: 768}.
common::Bytes recipient_key_message(common::ByteSpan mlkem_public_key);

// The recipient key message, the envelope, then `trailing`.
common::WipedBytes build_murok_v3_destination_binding(common::ByteSpan mlkem_public_key, common::ByteSpan trailing,
                                                      common::ByteSpan spend_secret,
                                                      common::ByteSpan same_witness_seed,
                                                      common::ByteSpan masking_seed);

// An EncodedPoly {1: domain, 2: 256 coefficients u32 LE}: coefficient i is 0, 1 or q - 1 as the
// first byte of SHA-256("Tarvel Murok v3 small poly seed v2" ‖ seed ‖ i as u64 LE) is 0, 1 or 2
// modulo 3.
common::WipedBytes encode_encoded_poly_from_seed(common::ByteSpan seed, std::uint64_t domain);

// Two EncodedPoly of seed ‖ 0 and seed ‖ 1 (domain 1) as repeated field 1.
common::WipedBytes encode_encoded_poly_vec2_from_seed(common::ByteSpan seed);

}  // namespace tarvel::wallet
