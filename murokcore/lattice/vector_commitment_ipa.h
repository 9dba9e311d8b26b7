#pragma once
// The v13 multi-opening inner-product argument over a vector of PolyVec<5> entries: one argument
// shows that m public linear forms g_0 .. g_{m-1} take the claimed values t_k = <g_k, w> on the same
// vector w. Each round halves the vector and the forms under a Fiat-Shamir challenge x:
//   left_k = <w_R, g_{k,L}>, right_k = <w_L, g_{k,R}>,
//   w'_j = x^-1 w_j + x w_{h+j},  g'_{k,j} = x g_{k,j} + x^-1 g_{k,h+j},
//   t'_k = t_k + x^2 left_k + x^-2 right_k,
// which keeps <g'_k, w'> = t'_k, until one entry (the final value) remains and t_k = g_k[0] * final.
//
// The argument is public; nothing here is secret. Labels, record layouts and digest framing are
// consensus material. All functions are pure and thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/vector_commitment.h"

namespace murok::lattice::vector_commitment {

inline constexpr std::uint32_t kIpaVersion = 13;
inline constexpr std::string_view kIpaValueDigestLabel = "ipa-polyvec";
inline constexpr std::string_view kIpaChallengeLabel = "Murok-Lattice-Vector-Commitment-v13/ipa-round-challenge";
inline constexpr std::string_view kIpaChallengeShapeTag = "shape-bound-v4.1";
inline constexpr std::string_view kIpaChallengeRejectionLabel = "vector.ipa.round.challenge.v13.rejection";
inline constexpr std::string_view kIpaProofDigestLabel = "Murok-Lattice-Vector-Commitment-v13/multi-opening-ipa-proof";
inline constexpr std::string_view kIpaShapeRecordLabel = "murok-lattice-ipa-v13-shape-digest-v1";
inline constexpr std::string_view kIpaBoundsRecordLabel = "murok-lattice-ipa-v13-bounds-digest-v1";
inline constexpr std::string_view kIpaParamsRecordLabel = "murok-lattice-ipa-v13-params-digest-v1";
// 29 bytes and one zero byte: 30 bytes.
inline constexpr std::string_view kIpaContextDomain{"Murok-IPA-v13-use-site-domain\0", 30};
// The use-site label of the c-bit hidden-vector argument, the only argument the builder makes.
inline constexpr std::string_view kHiddenVectorIpaUseSite = "murok.range.cbit.hidden-vector.ipa.v4.2";

// One halving round: left_k and right_k for every claim k, and the round's challenge.
struct LatticeVectorIpaRoundV13 {
  std::vector<Entry> left;
  std::vector<Entry> right;
  std::uint64_t challenge = 0;  // in [1, q - 1] when built

  friend bool operator==(const LatticeVectorIpaRoundV13&, const LatticeVectorIpaRoundV13&) = default;
};

// The argument. Plain public data: releasing it frees the lists and zeroes nothing.
struct LatticeVectorMultiOpeningIpaProofV13 {
  std::vector<Digest32> coefficient_digests;  // vector_coefficients_digest_v12 of each form
  std::vector<Digest32> value_digests;        // polyvec_digest_v13 of each claimed value
  std::vector<LatticeVectorIpaRoundV13> rounds;
  Digest32 params_digest{};
  Digest32 shape_digest{};
  Digest32 bounds_digest{};
  Entry final_value;
  Digest32 proof_digest{};
  std::uint32_t version = kIpaVersion;
  std::uint32_t length = 0;       // initial vector length
  std::uint32_t claim_count = 0;  // number of linear forms

  friend bool operator==(const LatticeVectorMultiOpeningIpaProofV13&,
                         const LatticeVectorMultiOpeningIpaProofV13&) = default;
};

// ---- record digests ---------------------------------------------------------------------------

// A canonical record: entries of (u32 key length, key, u32 value length, value); numeric values are
// u32 (4 bytes).
struct CanonicalRecord {
  common::Bytes bytes;
};
void canonical_splat_bytes(CanonicalRecord& record, std::string_view key, common::ByteSpan value);
// The same entry as canonical_splat_bytes; the name the records use for their text fields.
inline void canonical_splat_field(CanonicalRecord& record, std::string_view key, common::ByteSpan value) {
  canonical_splat_bytes(record, key, value);
}
void canonical_splat_u32(CanonicalRecord& record, std::string_view key, std::uint32_t value);
// BLAKE3(u32 |a| || a || u32 |b| || b). A record digest is canonical_digest(label, record).
Digest32 canonical_digest(common::ByteSpan a, common::ByteSpan b);

// The shape record: proof_version, initial_length, expected_rounds, initial_claim_count,
// padding_strategy, folding_topology.
common::Bytes ipa_shape_digest_canonical_payload_v13(std::uint32_t initial_length, std::uint32_t expected_rounds,
                                                     std::uint32_t claim_count);
Digest32 ipa_shape_digest_v13(std::uint32_t initial_length, std::uint32_t expected_rounds, std::uint32_t claim_count);
Digest32 ipa_bounds_digest_v13(std::uint32_t initial_length, std::uint32_t expected_rounds,
                               std::uint32_t claim_count);
Digest32 ipa_params_digest_v13();

// ---- context, challenge, proof digest ---------------------------------------------------------

// kIpaContextDomain || LP(use-site label) || LP(domain bytes).
common::Bytes ipa_context_with_domain_label_v13(std::string_view use_site_label, common::ByteSpan domain);
// prefix || "|ipa-v14-lane|" || u32 lane.
common::Bytes lane_context_v14(common::ByteSpan prefix, std::uint32_t lane);

// digest_bytes(kIpaValueDigestLabel, [raw image of v]).
Digest32 polyvec_digest_v13(const Entry& v);

// The shape of an argument as the challenge and the record digests bind it.
struct IpaShape {
  std::uint64_t initial_length = 0;
  std::uint64_t rounds = 0;
  std::uint64_t claim_count = 0;
};

// The round challenge in [1, q - 1]: hash_to_nonzero_scalar_fq(kIpaChallengeRejectionLabel, [h]) with
// h = BLAKE3(kIpaChallengeLabel || kIpaChallengeShapeTag || u64 length, rounds, claims || u32 round
// || root digest || statement digest || LP(context) || for claimed, left and right in turn: u64
// count and the raw images).
std::uint64_t ipa_challenge_v13(std::uint32_t round_index, const IpaShape& shape, std::span<const Entry> claimed,
                                std::span<const Entry> left, std::span<const Entry> right, const Digest32& root_digest,
                                const Digest32& statement_digest, common::ByteSpan ipa_context);

// The digest over every field of `proof` but its own proof digest, with the root digest, the
// statement digest and the IPA context.
Digest32 ipa_proof_digest_v13(const LatticeVectorMultiOpeningIpaProofV13& proof, const Digest32& root_digest,
                              const Digest32& statement_digest, common::ByteSpan ipa_context);

// ---- scalars ----------------------------------------------------------------------------------

// True exactly for 1 <= x <= q - 1.
bool is_safe_ipa_challenge_scalar_v17(std::uint64_t x);
// Its negation: x = 0 or x >= q.
bool is_poly_zero_divisor_for_constant_scalar_v17(std::uint64_t x);

// ---- building ---------------------------------------------------------------------------------

// The argument that forms[k] takes claimed[k] on `entries`, under the context
// ipa_context_with_domain_label_v13(kHiddenVectorIpaUseSite, domain).
// -2 when the length is zero or not a power of two, the form and claim counts differ or are zero
// (these before any entry is examined), a form has the wrong length, a claimed value is not
// canonical or differs from its form's evaluation; -4 when an entry is not canonical. A vector of
// length 1 gives an argument without rounds.
Expected<LatticeVectorMultiOpeningIpaProofV13> build_polyvec_multi_opening_ipa_v13_with_domain(
    Entries entries, std::span<const std::vector<std::uint64_t>> forms, std::span<const Entry> claimed,
    const Digest32& root_digest, const Digest32& statement_digest, common::ByteSpan domain);

// ---- verifying --------------------------------------------------------------------------------

// The checks of the verifier, in the order it makes them; the first that fails is reported.
enum class IpaCheck {
  kAccepted,
  kHeader,              // length a power of two, version, claim count, digest list sizes, form 0's length
  kCoefficientDigests,  // every form has `length` entries and matches its coefficient digest
  kRecordDigests,       // params, shape and bounds digests
  kClaimedValues,       // each claimed value canonical and matching its value digest
  kRoundShape,          // at least one round; per round: the length still even and >= 2, m canonical values each side
  kRoundChallenge,      // the stored challenge equals the derived one
  kChallengeInverse,    // the challenge is invertible
  kRoundCount,          // log2(length) rounds, ending at length 1
  kFinalValue,          // the final value canonical and opening every folded claim
  kProofDigest,
};

// Verifies `proof` for the m linear forms `forms` with claimed values `claimed` (m = forms.size() =
// claimed.size(), m >= 1), bound to the root digest, the statement digest and `ipa_context` (the
// verifier's own, from ipa_context_with_domain_label_v13). Generic over the forms: the caller
// chooses their number and their coefficients; the expected length is forms[0].size() and the
// expected round count its base-2 logarithm. Stops at the first failing check.
[[nodiscard]] IpaCheck check_polyvec_multi_opening_ipa_v13(const LatticeVectorMultiOpeningIpaProofV13& proof,
                                                           std::span<const std::vector<std::uint64_t>> forms,
                                                           std::span<const Entry> claimed,
                                                           const Digest32& root_digest,
                                                           const Digest32& statement_digest,
                                                           common::ByteSpan ipa_context);

}  // namespace murok::lattice::vector_commitment
