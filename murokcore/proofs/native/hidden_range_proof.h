#pragma once
// The hidden-amount range proof of one transfer: its public statement (every amount commitment, the
// fee, the asset id and the digests that bind the CRS and the context) and the proof (one
// hidden-amount proof per input, per output and for the fee, the balance opening that shows the
// inputs equal the outputs plus the fee, and the digests that close it). Every commitment of the
// transfer is made under the asset id as CRS seed and under one context byte string.
//
// Plain values; the amount proofs own their lists.

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/openings.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/native/hidden_amount_proof.h"

namespace murok::proofs::native {

struct NativeRangeIpaMlweHiddenPublicV5 {
  // n_in + n_out + 1 commitments: the inputs in index order, then the outputs, then the fee.
  std::vector<MlweAmountCommitmentV5> commitments;
  std::uint64_t fee = 0;
  lattice::Seed asset_id{};   // the CRS seed of every commitment
  Digest32 crs_digest{};      // mlwe_amount_crs_digest(asset id, context)
  Digest32 context_digest{};  // range_context_digest(context)
  std::uint32_t n_in = 0;
  std::uint32_t n_out = 0;

  // The three parts of `commitments`. REQUIRES: commitments.size() == n_in + n_out + 1.
  std::span<const MlweAmountCommitmentV5> input_commitments() const {
    return std::span(commitments).first(n_in);
  }
  std::span<const MlweAmountCommitmentV5> output_commitments() const {
    return std::span(commitments).subspan(n_in, n_out);
  }
  const MlweAmountCommitmentV5& fee_commitment() const { return commitments[std::size_t{n_in} + n_out]; }

  friend bool operator==(const NativeRangeIpaMlweHiddenPublicV5&, const NativeRangeIpaMlweHiddenPublicV5&) = default;
};

struct NativeRangeIpaMlweHiddenProofV5 {
  std::vector<RangeIpaMlweHiddenAmountProofV5> input_proofs;   // role 0, index order
  std::vector<RangeIpaMlweHiddenAmountProofV5> output_proofs;  // role 1, index order
  RangeIpaMlweHiddenAmountProofV5 fee_proof;                   // role 2, index 0
  Digest32 balance_digest{};                                   // balance_mlwe_digest_v5
  MlweZeroOpeningV5 balance_opening;  // inputs - outputs - fee opens to zero
  Digest32 ipa_root_digest{};         // ipa_root_digest_mlwe_v5
  Digest32 transcript_digest{};       // native_range_ipa_mlwe_hidden_transcript_digest_v5
  Digest32 soundness_profile_digest{};
  std::uint32_t amount_count = 0;  // n_in + n_out + 1

  friend bool operator==(const NativeRangeIpaMlweHiddenProofV5&, const NativeRangeIpaMlweHiddenProofV5&) = default;
};

// The context itself when it is exactly 32 bytes long, else its plain BLAKE3 hash.
Digest32 range_context_digest(common::ByteSpan context);

}  // namespace murok::proofs::native
