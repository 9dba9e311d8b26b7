#pragma once
// Fiat-Shamir machinery shared by every proof of the library: scalar derivation into F_q and F_q*,
// the BLAKE3 transcripts MurokTranscript and SafeTranscript, and the expansion of a 32-byte
// challenge seed into a sparse +-1 polynomial or field scalars. Every byte absorbed is consensus
// material: prover and verifier must frame labels, lengths and integers exactly alike.
//
// Framing: LE64(x) is x as 8 little-endian bytes; LP(b) is LE64(|b|) followed by b. Labels are
// absorbed as their bytes, without terminator.
//
// Transcripts are values: a copy continues independently. They are not shared between threads
// (each proof owns its transcripts); the free functions are pure and thread-safe.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/hash_builder.h"
#include "murokcore/lattice/sampling.h"
#include "primitives/blake3.h"

namespace murok::proofs {

using lattice::Parts;
using lattice::Poly;
using lattice::SeedView;
using Digest = std::array<std::uint8_t, 32>;

// ---- scalar derivation ------------------------------------------------------------------------

// Uniform in [0, q - 1]: BLAKE3("Murok-FiatShamir-Fq-Rejection-v1" || LP(label) || LE64(#parts) ||
// LP(part)...), 8-byte words taken mod q below the largest multiple of q.
std::uint64_t hash_to_scalar_fq(std::string_view label, Parts parts);
// Uniform in [1, q - 1]: the same under "Murok-FiatShamir-FqStar-Rejection-v1", (w mod (q-1)) + 1.
std::uint64_t hash_to_nonzero_scalar_fq(std::string_view label, Parts parts);

// hash_to_nonzero_scalar_fq built one part at a time, for challenges drawn many times over a shared
// start: the framing of `part_count` parts, to which the caller adds each part prefixed (a copy of the
// builder keeps the parts added so far), then nonzero_scalar_fq_of draws the scalar.
lattice::DigestBuilder nonzero_scalar_fq_framing(std::string_view label, std::uint64_t part_count);
// REQUIRES: all the parts announced have been added.
std::uint64_t nonzero_scalar_fq_of(const lattice::DigestBuilder& framed);

inline std::uint64_t hash_to_scalar_fq(std::string_view label, std::initializer_list<common::ByteSpan> parts) {
  return hash_to_scalar_fq(label, Parts(parts.begin(), parts.size()));
}
inline std::uint64_t hash_to_nonzero_scalar_fq(std::string_view label,
                                               std::initializer_list<common::ByteSpan> parts) {
  return hash_to_nonzero_scalar_fq(label, Parts(parts.begin(), parts.size()));
}

// ---- seed expansion ---------------------------------------------------------------------------

// Sparse challenge under "Murok-v3-Merlin-sparse-challenge-expansion": exactly min(weight, 256)
// coefficients in {1, q - 1}, the rest 0; domain 0.
Poly expand_sparse_challenge_from_seed(SeedView seed, std::size_t weight);
// Coefficient 0 is an F_q* scalar, all others 0; domain 0.
Poly expand_field_scalar_challenge_poly_from_seed(SeedView seed);
// Largest lane count of the lane expansions (here and MurokMerlinTranscript::challenge_scalars_ext):
// a result takes 8 bytes a lane, so a count read from outside cannot drive the allocation.
inline constexpr std::size_t kMaxChallengeLanes = std::size_t{1} << 16;

// One F_q* scalar per lane, in lane order (the lane index enters as its low 32 bits).
// MUROK_MP_ERR_LIMIT_EXCEEDED above kMaxChallengeLanes, before anything is allocated.
Expected<std::vector<std::uint64_t>> expand_field_scalar_challenge_lanes_from_seed(SeedView seed, std::size_t lanes);

// ---- MurokTranscript --------------------------------------------------------------------------

// A running BLAKE3 hash of labelled messages. Challenges are drawn from a copy of the state and do
// not change the transcript, so two draws under one label with no append between are equal.
class MurokTranscript {
 public:
  // Absorbs LP(domain) and nothing else.
  explicit MurokTranscript(common::ByteSpan domain);

  // LP(label) || LP(data). Integers are appended as 8-byte little-endian data.
  void append_message(std::string_view label, common::ByteSpan data);
  // The first out.size() output bytes of (state || LP(label)).
  void challenge_bytes(std::string_view label, std::span<std::uint8_t> out) const;
  // hash_to_scalar_fq(label, [challenge_bytes(label, 32)]), and the F_q* twin.
  std::uint64_t challenge_scalar_fq(std::string_view label) const;
  std::uint64_t challenge_scalar_fq_star(std::string_view label) const;
  // Sparse challenge of min(weight, 256) non-zero positions from challenge_bytes(label, 32) under
  // "Murok sparse challenge expansion v1"; domain 0.
  Poly challenge_sparse_poly(std::string_view label, std::size_t weight) const;
  // The same challenge, transformed to the NTT domain into out; the code of ntt().
  MurokErrorCode challenge_sparse_poly_ntt(std::string_view label, std::size_t weight, Poly& out) const;

 private:
  lattice::DigestBuilder state_;
};

// ---- SafeTranscript ---------------------------------------------------------------------------

// A BLAKE3 transcript that records every scalar challenge as a request and a response, so later
// challenges depend on earlier ones.
class SafeTranscript {
 public:
  // Absorbs "MUROK_TRANSCRIPT_V15_SECURE" || LP(first) || LP(second).
  SafeTranscript(common::ByteSpan first, common::ByteSpan second);

  // LP(label) || LP(data): the same framing as MurokTranscript.
  void append_message(std::string_view label, common::ByteSpan data);
  // LP(label) || LE64(8) || LE64(value).
  void append_u64(std::string_view label, std::uint64_t value);
  // The 32-byte hash of the state so far; the transcript is unchanged.
  Digest transcript_digest() const;
  // Appends the request, derives s from the label and the digest, appends the response s.
  std::uint64_t challenge_scalar_fq(std::string_view label);
  std::uint64_t challenge_scalar_fq_star(std::string_view label);

 private:
  lattice::DigestBuilder state_;
};

}  // namespace murok::proofs
