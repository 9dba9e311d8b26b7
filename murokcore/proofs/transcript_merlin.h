#pragma once
// The library's thin layer over a Merlin transcript (STROBE-128): typed appends, 32-byte challenge
// seeds, sparse challenges and lanes of field scalars. The log-membership, folding and range proofs
// keep their transcripts in it. Every operation advances the transcript. The state is wiped when
// the transcript is destroyed; a transcript belongs to one proof and one thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"
#include "primitives/merlin.h"

namespace murok::proofs {

class MurokMerlinTranscript {
 public:
  explicit MurokMerlinTranscript(std::string_view label) : inner(label) {}

  void append_u32(std::string_view label, std::uint32_t value);
  void append_u64(std::string_view label, std::uint64_t value);
  void append_message(std::string_view label, common::ByteSpan data);
  void challenge_bytes(std::string_view label, std::span<std::uint8_t> out);
  lattice::Seed challenge_seed(std::string_view label);
  // challenge_seed(label), then expand_sparse_challenge_from_seed(seed, weight).
  lattice::Poly challenge_sparse_poly(std::string_view label, std::size_t weight);
  // One F_q* scalar per lane: the label and lane count are appended first (also for zero lanes),
  // then per lane a separation tag, the lane id and 8 challenge bytes that are hashed with
  // hash_to_nonzero_scalar_fq. MUROK_MP_ERR_LIMIT_EXCEEDED above kMaxChallengeLanes (transcript.h),
  // and then the transcript is left unchanged.
  Expected<std::vector<std::uint64_t>> challenge_scalars_ext(std::string_view label, std::size_t lanes);

  // Diagnostic text: names the type and its field, never the sponge state.
  std::string debug_string() const { return "MurokMerlinTranscript { inner: MerlinTranscript { .. } }"; }

  primitives::MerlinTranscript inner;
};

}  // namespace murok::proofs
