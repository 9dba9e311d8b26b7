#pragma once
// The messages that carry lattice values across the C interface, their readers and the writers of
// deterministic public placeholders:
//   EncodedPoly        1 domain (varint: 1 coefficient form, 2 NTT form), 2 raw (1,024-byte
//                      coefficient encoding) or 3 packed (900-byte Q28 form): exactly one of them;
//   EncodedPolyVec2    1 (repeated): one EncodedPoly per polynomial;
//   Commitment         1: one EncodedPolyVec2;
//   RingCommitmentSet  1 (repeated): one Commitment per ring member (the embedding messages check
//                      that a transfer ring has 64).
// Readers follow the library's wire rules (proto_wire/wire.h); codes of nested readers pass through
// unchanged; a refused message leaves nothing behind. The validators check every polynomial as the
// decoders do but build no values for the caller. All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::codec {

// -4 for an empty message, no domain, a domain other than 1 or 2, both or neither of fields 2 and
// 3, a coefficient above q - 1, a Q28 header that is not (form flag, 0, 0, 0) or whose flag does
// not match the domain; -1 for a raw field other than 1,024 bytes or a packed one other than 900.
Expected<lattice::Poly> decode_encoded_poly_to_core(common::ByteSpan message);

// The number of polynomials (0 for an empty message); each one checked as above (an empty entry is
// -4).
Expected<std::uint64_t> validate_encoded_polyvec_message(common::ByteSpan message);
// Exactly two polynomials, else -4.
Expected<lattice::PolyVec<2>> decode_encoded_polyvec2_to_core(common::ByteSpan message);

// Exactly one field 1 holding a valid vector of one or more polynomials, else -4.
[[nodiscard]] MurokErrorCode validate_commitment_message(common::ByteSpan message);
// The last field 1, decoded as a vector of exactly two polynomials; -4 for an empty message or no
// field 1.
Expected<lattice::PolyVec<2>> decode_commitment_polyvec2_message(common::ByteSpan message);

// A ring set as the artifact and request readers keep it: a copy of the whole message and a copy
// of each member's Commitment bytes, in input order, each member validated.
struct RingCommitmentSetView {
  common::Bytes set_bytes;
  std::vector<common::Bytes> members;
};
Expected<RingCommitmentSetView> decode_ring_commitment_set_view(common::ByteSpan message);
// Every member decoded as a vector of two polynomials, in order. Empty message: no members.
Expected<std::vector<lattice::PolyVec<2>>> decode_ring_commitment_set_for_native(common::ByteSpan message);

// ---- real values ----

// An EncodedPolyVec2 of the two polynomials, each written as field 1 = 1 and field 3 = its 900-byte
// Q28 form; -4 unless both are in the coefficient domain with every coefficient at most q - 1.
Expected<common::Bytes> encode_polyvec2_from_core_for_proto(const lattice::PolyVec<2>& vector);
// A Commitment holding that vector; -4 as above.
Expected<common::Bytes> encode_commitment_from_polyvec2(const lattice::PolyVec<2>& vector);

// ---- deterministic public placeholders (never fail) ----

// An EncodedPoly of `domain` whose coefficients 0..7 are drawn from the input (BLAKE3 of
// "Murok pseudo public polynomial from digest v1" || input, read in eight 8-byte pieces, each fed
// to the uniform mod-q sampler under "proto-wire.encoded-poly-from-digest.coeff.v2" with the input,
// the domain and the index) and the rest are 0; written as field 1 then field 3 (form flag 1 for
// domain 2, else 0).
common::Bytes encode_encoded_poly_from_digest(common::ByteSpan input, std::uint32_t domain);
// The placeholder polynomials of input || ":0" and input || ":1", domain 1.
common::Bytes encode_encoded_polyvec2_from_digest(common::ByteSpan input);
// A Commitment holding the placeholder vector of the input.
common::Bytes encode_commitment_from_digest(common::ByteSpan input);
// 64 members in order: member i is the placeholder commitment of seed || LE64(i), except that
// with `substitute` set and a `member` given, position `index` holds `member` unchanged.
common::Bytes encode_ring_commitment_set_from_seed(common::ByteSpan seed, bool substitute, std::uint64_t index,
                                                   std::optional<common::ByteSpan> member);

}  // namespace murok::codec
