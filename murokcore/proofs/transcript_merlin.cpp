/*
 * Forwards typed operations to the inner Merlin transcript and turns its challenge bytes into
 * seeds, sparse polynomials and lanes of scalars. Appends and draws both advance the inner state,
 * so prover and verifier must make the same calls in the same order.
 */
#include "murokcore/proofs/transcript_merlin.h"

#include "murokcore/proofs/transcript.h"

namespace murok::proofs {

void MurokMerlinTranscript::append_u32(std::string_view label, std::uint32_t value) {
  std::uint8_t b[4];
  common::store_le32(b, value);
  inner.append_message(label, b);
}

void MurokMerlinTranscript::append_u64(std::string_view label, std::uint64_t value) { inner.append_u64(label, value); }

void MurokMerlinTranscript::append_message(std::string_view label, common::ByteSpan data) {
  inner.append_message(label, data);
}

void MurokMerlinTranscript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) {
  inner.challenge_bytes(label, out);
}

lattice::Seed MurokMerlinTranscript::challenge_seed(std::string_view label) {
  lattice::Seed seed;
  inner.challenge_bytes(label, seed);
  return seed;
}

lattice::Poly MurokMerlinTranscript::challenge_sparse_poly(std::string_view label, std::size_t weight) {
  return expand_sparse_challenge_from_seed(challenge_seed(label), weight);
}

Expected<std::vector<std::uint64_t>> MurokMerlinTranscript::challenge_scalars_ext(std::string_view label,
                                                                                  std::size_t lanes) {
  // Checked before the first append and the reservation, so a refused call leaves no trace in the
  // transcript.
  if (lanes > kMaxChallengeLanes) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  inner.append_message("amplification_label", common::as_bytes(label));
  inner.append_u64("amplification_lane_count", lanes);
  std::vector<std::uint64_t> scalars;
  scalars.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    inner.append_message("lane_separation_tag", common::as_bytes("Murok-IPA-Amplification-Lane-v3"));
    inner.append_u64("lane_id", i);
    std::uint8_t c[8];
    // Earlier lanes have already advanced the state, so these bytes depend on them as well as on
    // this lane's tag and id.
    inner.challenge_bytes("amplified_field_scalar", c);
    std::uint8_t index[8];
    common::store_le64(index, i);
    // Hashing the 8 bytes with the label and lane index brings the result into [1, q - 1]; the
    // scalar itself is not absorbed back.
    scalars.push_back(
        hash_to_nonzero_scalar_fq("merlin.amplified-field-scalar.rejection.v2", {common::as_bytes(label), index, c}));
  }
  return scalars;
}

}  // namespace murok::proofs
