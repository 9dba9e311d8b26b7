/*
 * Turns seeds and running transcripts into challenges: scalars by rejection sampling, sparse
 * polynomials with coefficients 1 and q - 1, and raw bytes. Separate domain strings keep the uses
 * apart, so one seed gives different results in each. Both transcript types absorb length-prefixed
 * messages and derive challenges from the state so far, so two parties agree only after the same
 * appends in the same order. A challenge leaves MurokTranscript unchanged, while SafeTranscript
 * absorbs each scalar request and its response.
 */
#include "murokcore/proofs/transcript.h"

#include "common/secret.h"
#include "murokcore/lattice/hash_builder.h"
#include "murokcore/lattice/ntt.h"

namespace murok::proofs {
namespace {

using lattice::DigestBuilder;
using lattice::kQ;
using lattice::kQMinus1;

constexpr std::string_view kFqDomain = "Murok-FiatShamir-Fq-Rejection-v1";
constexpr std::string_view kFqStarDomain = "Murok-FiatShamir-FqStar-Rejection-v1";
constexpr std::uint64_t kFqBound = 0xFFFFFFFFFD999709ULL;      // 109951162122*q - 1
constexpr std::uint64_t kFqStarBound = 0xFFFFFFFFF9FFFFFFULL;  // 109951162777*(q - 1) - 1
static_assert(kFqBound == 109951162122ULL * kQ - 1 && kFqStarBound == 109951162777ULL * kQMinus1 - 1);

constexpr std::string_view kMerlinSparseDomain = "Murok-v3-Merlin-sparse-challenge-expansion";
constexpr std::string_view kTranscriptSparseDomain = "Murok sparse challenge expansion v1";
constexpr std::string_view kFieldScalarDomain = "Murok-v3-Merlin-field-scalar-challenge-v1";
constexpr std::string_view kFieldScalarRejection = "merlin.field-scalar-challenge.rejection.v2";
constexpr std::string_view kFieldLanesDomain = "Murok-v3-Merlin-field-scalar-challenge-lanes-v2";
constexpr std::string_view kFieldLanesRejection = "merlin.field-scalar-challenge-lane.rejection.v2";
constexpr std::string_view kSafeTranscriptDomain = "MUROK_TRANSCRIPT_V15_SECURE";

// Draws 2-byte pairs (position, sign) from BLAKE3(domain || seed) until min(weight, 256) distinct
// positions are set; a repeated position discards its pair.
Poly expand_sparse(std::string_view domain, SeedView seed, std::size_t weight) {
  Poly c;
  // Only 256 positions exist, so a weight of 300 becomes 256; uncapped, the loop below would never
  // reach its target.
  const std::size_t target = weight < lattice::kN ? weight : lattice::kN;
  if (target == 0) return c;
  primitives::Blake3Reader reader = DigestBuilder(domain).raw(seed).reader();
  std::array<bool, lattice::kN> used{};
  for (std::size_t set = 0; set < target;) {
    std::uint8_t pair[2];
    // Both bytes are consumed before the duplicate test. Pairs (5,3), (5,0), (9,2) set coefficient
    // 5 to q - 1, drop the second pair and set coefficient 9 to 1.
    reader.read(pair);
    const std::uint8_t position = pair[0];
    if (used[position]) continue;
    used[position] = true;
    c.coeffs[position] = (pair[1] & 1) ? kQMinus1 : 1;
    ++set;
  }
  return c;
}

Digest hash_of(std::string_view domain, std::initializer_list<common::ByteSpan> items) {
  DigestBuilder h(domain);
  for (common::ByteSpan item : items) h.raw(item);
  return h.finalize();
}

}  // namespace

std::uint64_t hash_to_scalar_fq(std::string_view label, Parts parts) {
  return lattice::framed_blake3_rejection_sample(kFqDomain, label, parts, kFqBound, kQ);
}

std::uint64_t hash_to_nonzero_scalar_fq(std::string_view label, Parts parts) {
  // The sample lies in 0..q-2, and adding 1 moves it to 1..q-1, so zero can't come out.
  return lattice::framed_blake3_rejection_sample(kFqStarDomain, label, parts, kFqStarBound, kQMinus1) + 1;
}

// The caller gives the part count before the parts, so it must append exactly that many before
// nonzero_scalar_fq_of draws with the same bound and shift as hash_to_nonzero_scalar_fq.
DigestBuilder nonzero_scalar_fq_framing(std::string_view label, std::uint64_t part_count) {
  return lattice::rejection_sample_framing(kFqStarDomain, label, part_count);
}

std::uint64_t nonzero_scalar_fq_of(const DigestBuilder& framed) {
  return lattice::rejection_sample(framed, kFqStarBound, kQMinus1) + 1;
}

Poly expand_sparse_challenge_from_seed(SeedView seed, std::size_t weight) {
  return expand_sparse(kMerlinSparseDomain, seed, weight);
}

Poly expand_field_scalar_challenge_poly_from_seed(SeedView seed) {
  const Digest d = hash_of(kFieldScalarDomain, {seed});
  Poly p;
  // Only the first 8 bytes of d are hashed again, whereas the lane version below passes all of d;
  // unifying the two would change the challenges.
  p.coeffs[0] = hash_to_nonzero_scalar_fq(kFieldScalarRejection, {seed, common::ByteSpan(d.data(), 8)});
  return p;
}

Expected<std::vector<std::uint64_t>> expand_field_scalar_challenge_lanes_from_seed(SeedView seed, std::size_t lanes) {
  // Tested before reserve, so an oversized count allocates nothing. A lane depends on the seed and
  // its own index, not on the count: the first 3 of 5 lanes equal a request for 3.
  if (lanes > kMaxChallengeLanes) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  std::vector<std::uint64_t> scalars;
  scalars.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    std::uint8_t index[4];
    common::store_le32(index, static_cast<std::uint32_t>(i));
    const Digest d = hash_of(kFieldLanesDomain, {seed, index});
    scalars.push_back(hash_to_nonzero_scalar_fq(kFieldLanesRejection, {seed, index, d}));
  }
  return scalars;
}

// ---- MurokTranscript ----

MurokTranscript::MurokTranscript(common::ByteSpan domain) { state_.prefixed(domain); }

void MurokTranscript::append_message(std::string_view label, common::ByteSpan data) {
  state_.prefixed(label).prefixed(data);
}

void MurokTranscript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) const {
  // Works on a copy of the state, so repeating a label with no append in between returns the same
  // bytes.
  DigestBuilder(state_).prefixed(label).finalize(out);
}

std::uint64_t MurokTranscript::challenge_scalar_fq(std::string_view label) const {
  Digest c;
  challenge_bytes(label, c);
  return hash_to_scalar_fq(label, {c});
}

std::uint64_t MurokTranscript::challenge_scalar_fq_star(std::string_view label) const {
  Digest c;
  challenge_bytes(label, c);
  return hash_to_nonzero_scalar_fq(label, {c});
}

Poly MurokTranscript::challenge_sparse_poly(std::string_view label, std::size_t weight) const {
  lattice::Seed seed;
  challenge_bytes(label, seed);
  return expand_sparse(kTranscriptSparseDomain, seed, weight);
}

MurokErrorCode MurokTranscript::challenge_sparse_poly_ntt(std::string_view label, std::size_t weight,
                                                          Poly& out) const {
  // out is overwritten before the transform runs, so its old content is gone even when ntt returns
  // an error.
  out = challenge_sparse_poly(label, weight);
  return lattice::ntt(out);
}

// ---- SafeTranscript ----

SafeTranscript::SafeTranscript(common::ByteSpan first, common::ByteSpan second) : state_(kSafeTranscriptDomain) {
  state_.prefixed(first).prefixed(second);
}

void SafeTranscript::append_message(std::string_view label, common::ByteSpan data) {
  state_.prefixed(label).prefixed(data);
}

void SafeTranscript::append_u64(std::string_view label, std::uint64_t value) {
  std::uint8_t b[8];
  common::store_le64(b, value);
  append_message(label, b);
}

Digest SafeTranscript::transcript_digest() const { return state_.finalize(); }

std::uint64_t SafeTranscript::challenge_scalar_fq(std::string_view label) {
  // The request goes in before the digest is taken, so the label shapes the challenge. The
  // response goes in afterwards, so a second call with the same label hashes a longer history and
  // draws afresh.
  append_message("challenge.request.fq", common::as_bytes(label));
  const Digest d = transcript_digest();
  const std::uint64_t s = hash_to_scalar_fq("safe-transcript.challenge.fq.v1", {common::as_bytes(label), d});
  append_u64("challenge.response.fq", s);
  return s;
}

std::uint64_t SafeTranscript::challenge_scalar_fq_star(std::string_view label) {
  // Same sequence as challenge_scalar_fq, but with its own request, response and hash labels, so
  // the two kinds of challenge don't share a hash input.
  append_message("challenge.request.fqstar", common::as_bytes(label));
  const Digest d = transcript_digest();
  const std::uint64_t s =
      hash_to_nonzero_scalar_fq("safe-transcript.challenge.fqstar.v1", {common::as_bytes(label), d});
  append_u64("challenge.response.fqstar", s);
  return s;
}

}  // namespace murok::proofs
