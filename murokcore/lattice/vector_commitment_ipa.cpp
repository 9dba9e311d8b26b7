/*
 * Proves and checks that several public linear forms take claimed values on one vector, by halving
 * everything round after round until a single entry is left. The builder folds the vector, the
 * forms and the claims together; the checker never receives the vector and folds the forms and
 * claims alone, deriving the same challenges again. Both sides go through the same challenge,
 * folding and digest helpers, so a change to one of these moves both. The record functions turn
 * the argument's dimensions into digests that the builder stores and the checker recomputes. The
 * proof digest covers the other fields, so it is computed after them.
 */
#include "murokcore/lattice/vector_commitment_ipa.h"

#include <bit>

#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/transcript.h"

namespace murok::lattice::vector_commitment {
namespace {

// This and the next constant enter the record digests and take no part in the arithmetic here:
// changing one changes the digests, not the folding.
constexpr std::uint32_t kCommitmentK = 5;
constexpr std::uint32_t kMinScalarChallenge = 1;

Digest32 record_digest(std::string_view label, const CanonicalRecord& record) {
  return canonical_digest(common::as_bytes(label), record.bytes);
}

// The count goes in before the images, so an entry cannot move from one list to the next, say from
// left to right, and leave the hashed bytes the same.
void absorb_images(DigestBuilder& h, std::span<const Entry> values) {
  h.u64(values.size());
  for (const Entry& v : values) h.raw_image(v);
}

void absorb_digests(DigestBuilder& h, std::span<const Digest32> digests) {
  h.u64(digests.size());
  for (const Digest32& d : digests) h.raw(d);
}

// Goes through the whole list without stopping at the first bad entry; an empty list counts as
// canonical.
bool all_canonical(std::span<const Entry> values) {
  bool ok = true;
  for (const Entry& v : values) ok &= validate_polyvec_coeff_domain(v);
  return ok;
}

// t <- t + x2 * left + xinv2 * right, with the validating operations.
void fold_claim(Entry& t, const Entry& left, const Entry& right, std::uint64_t x2, std::uint64_t xinv2) {
  // Multiplying out <x g_L + x^-1 g_R, x^-1 w_L + x w_R> gives the old claim plus x^2 <g_L, w_R>
  // plus x^-2 <g_R, w_L>. Hence left must take x2 and right xinv2; swapping them breaks the
  // invariant for the builder and the checker alike.
  polyvec_mul_add_assign(t, left, x2);
  polyvec_mul_add_assign(t, right, xinv2);
}

}  // namespace

// ---- record digests ---------------------------------------------------------------------------

void canonical_splat_bytes(CanonicalRecord& record, std::string_view key, common::ByteSpan value) {
  // Appends to what the record already holds, so the order of the calls is the order of the hashed
  // bytes. With both lengths written first, key and value cannot run into each other.
  common::Bytes& out = record.bytes;
  std::uint8_t len[4];
  common::store_le32(len, static_cast<std::uint32_t>(key.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), key.begin(), key.end());
  common::store_le32(len, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), value.begin(), value.end());
}

// The key "proof_version" with the value 13 gives 4 + 13 + 4 + 4 = 25 bytes, both lengths and the
// value being little-endian.
void canonical_splat_u32(CanonicalRecord& record, std::string_view key, std::uint32_t value) {
  std::uint8_t le[4];
  common::store_le32(le, value);
  canonical_splat_bytes(record, key, le);
}

// The builder starts without a label here; separation between kinds of record comes from `a`,
// which record_digest fills with the record's label. The lengths are u32, unlike the u64 lengths
// of the IPA context.
Digest32 canonical_digest(common::ByteSpan a, common::ByteSpan b) {
  DigestBuilder h;
  h.u32(static_cast<std::uint32_t>(a.size()));
  h.raw(a);
  h.u32(static_cast<std::uint32_t>(b.size()));
  h.raw(b);
  return h.finalize();
}

common::Bytes ipa_shape_digest_canonical_payload_v13(std::uint32_t initial_length, std::uint32_t expected_rounds,
                                                     std::uint32_t claim_count) {
  CanonicalRecord r;
  canonical_splat_u32(r, "proof_version", kIpaVersion);
  canonical_splat_u32(r, "initial_length", initial_length);
  canonical_splat_u32(r, "expected_rounds", expected_rounds);
  canonical_splat_u32(r, "initial_claim_count", claim_count);
  canonical_splat_field(r, "padding_strategy", common::as_bytes("none:length-must-be-power-of-two"));
  canonical_splat_field(r, "folding_topology", common::as_bytes("binary-halving-left-right"));
  // A member of a local is not moved implicitly on return, so without std::move the bytes would be
  // copied.
  return std::move(r.bytes);
}

Digest32 ipa_shape_digest_v13(std::uint32_t initial_length, std::uint32_t expected_rounds, std::uint32_t claim_count) {
  CanonicalRecord r{ipa_shape_digest_canonical_payload_v13(initial_length, expected_rounds, claim_count)};
  return record_digest(kIpaShapeRecordLabel, r);
}

Digest32 ipa_bounds_digest_v13(std::uint32_t initial_length, std::uint32_t expected_rounds,
                               std::uint32_t claim_count) {
  CanonicalRecord r;
  canonical_splat_u32(r, "proof_version", kIpaVersion);
  canonical_splat_u32(r, "commitment_k", kCommitmentK);
  canonical_splat_u32(r, "ring_dim_n", kN);
  canonical_splat_u32(r, "modulus_q", kQ);
  canonical_splat_u32(r, "initial_length", initial_length);
  canonical_splat_u32(r, "expected_rounds", expected_rounds);
  canonical_splat_u32(r, "initial_claim_count", claim_count);
  canonical_splat_u32(r, "min_scalar_challenge", kMinScalarChallenge);
  canonical_splat_u32(r, "max_scalar_challenge", kQMinus1);
  canonical_splat_u32(r, "max_canonical_coeff", kQMinus1);
  canonical_splat_field(r, "smallness_semantics", common::as_bytes("canonical-domain-only;no-unbounded-noise-claim"));
  return record_digest(kIpaBoundsRecordLabel, r);
}

// Takes no arguments: the digest depends on constants alone and is the same for every argument,
// whatever its length or number of claims.
Digest32 ipa_params_digest_v13() {
  CanonicalRecord r;
  canonical_splat_u32(r, "protocol_family", kIpaVersion);
  canonical_splat_u32(r, "proof_version", kIpaVersion);
  canonical_splat_u32(r, "modulus_q", kQ);
  canonical_splat_u32(r, "ring_dim_n", kN);
  canonical_splat_u32(r, "commitment_k", kCommitmentK);
  canonical_splat_field(r, "ring", common::as_bytes("Z_q[X]/(X^256+1)"));
  canonical_splat_field(r, "scalar_space", common::as_bytes("F_q^*"));
  canonical_splat_field(r, "carrier", common::as_bytes("PolyVec<K>"));
  canonical_splat_field(r, "canonical_domain", common::as_bytes("coefficients:0<=c<q;scalar:1<=x<q"));
  canonical_splat_field(r, "challenge_derivation", common::as_bytes("Fiat-Shamir/BLAKE3/use-site-domain-bound"));
  return record_digest(kIpaParamsRecordLabel, r);
}

// ---- context, challenge, proof digest ---------------------------------------------------------

common::Bytes ipa_context_with_domain_label_v13(std::string_view use_site_label, common::ByteSpan domain) {
  common::Bytes out(kIpaContextDomain.begin(), kIpaContextDomain.end());
  // The 16 bytes are the two u64 lengths. Under the 39-byte hidden-vector label the context is 30
  // + 8 + 39 + 8 = 85 bytes plus the domain.
  out.reserve(out.size() + 16 + use_site_label.size() + domain.size());
  std::uint8_t len[8];
  common::store_le64(len, use_site_label.size());
  out.insert(out.end(), len, len + 8);
  out.insert(out.end(), use_site_label.begin(), use_site_label.end());
  common::store_le64(len, domain.size());
  out.insert(out.end(), len, len + 8);
  out.insert(out.end(), domain.begin(), domain.end());
  return out;
}

// The prefix carries no length, yet two different pairs of prefix and lane cannot give the same
// bytes, because the tag and lane always fill the last 14 + 4 = 18 bytes.
common::Bytes lane_context_v14(common::ByteSpan prefix, std::uint32_t lane) {
  constexpr std::string_view kLaneTag = "|ipa-v14-lane|";
  common::Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), kLaneTag.begin(), kLaneTag.end());
  std::uint8_t le[4];
  common::store_le32(le, lane);
  out.insert(out.end(), le, le + 4);
  return out;
}

Digest32 polyvec_digest_v13(const Entry& v) { return digest_bytes(kIpaValueDigestLabel, {image_array(v)}); }

// `claimed` means the claims as folded so far, not the original ones after round 0. Since those
// depend on the earlier challenges, each challenge is chained to the rounds before it.
std::uint64_t ipa_challenge_v13(std::uint32_t round_index, const IpaShape& shape, std::span<const Entry> claimed,
                                std::span<const Entry> left, std::span<const Entry> right, const Digest32& root_digest,
                                const Digest32& statement_digest, common::ByteSpan ipa_context) {
  DigestBuilder h(kIpaChallengeLabel);
  h.raw(kIpaChallengeShapeTag).u64(shape.initial_length).u64(shape.rounds).u64(shape.claim_count);
  h.u32(round_index).raw(root_digest).raw(statement_digest).prefixed(ipa_context);
  absorb_images(h, claimed);
  absorb_images(h, left);
  absorb_images(h, right);
  const Digest32 digest = h.finalize();
  // The digest is mapped to a nonzero scalar because folding also needs the inverse of the
  // challenge.
  return proofs::hash_to_nonzero_scalar_fq(kIpaChallengeRejectionLabel, {digest});
}

// Reads the fields as they stand in `proof`, so all of them except proof_digest must be set before
// the call. List counts are hashed ahead of their contents.
Digest32 ipa_proof_digest_v13(const LatticeVectorMultiOpeningIpaProofV13& proof, const Digest32& root_digest,
                              const Digest32& statement_digest, common::ByteSpan ipa_context) {
  DigestBuilder h(kIpaProofDigestLabel);
  h.u32(proof.version).u32(proof.length).u32(proof.claim_count);
  h.raw(proof.params_digest).raw(proof.shape_digest).raw(proof.bounds_digest);
  h.raw(root_digest).raw(statement_digest).prefixed(ipa_context);
  absorb_digests(h, proof.coefficient_digests);
  absorb_digests(h, proof.value_digests);
  h.u64(proof.rounds.size());
  for (const LatticeVectorIpaRoundV13& round : proof.rounds) {
    absorb_images(h, round.left);
    absorb_images(h, round.right);
    h.u64(round.challenge);
  }
  h.raw_image(proof.final_value);
  return h.finalize();
}

// ---- scalars ----------------------------------------------------------------------------------

bool is_safe_ipa_challenge_scalar_v17(std::uint64_t x) { return x >= 1 && x <= kQMinus1; }

// Decides by range alone, so an unreduced x such as q + 1 gives true although its remainder is 1.
bool is_poly_zero_divisor_for_constant_scalar_v17(std::uint64_t x) { return !is_safe_ipa_challenge_scalar_v17(x); }

// ---- building ---------------------------------------------------------------------------------

Expected<LatticeVectorMultiOpeningIpaProofV13> build_polyvec_multi_opening_ipa_v13_with_domain(
    Entries entries, std::span<const std::vector<std::uint64_t>> forms, std::span<const Entry> claimed,
    const Digest32& root_digest, const Digest32& statement_digest, common::ByteSpan domain) {
  const common::Bytes context = ipa_context_with_domain_label_v13(kHiddenVectorIpaUseSite, domain);
  const std::size_t n = entries.size();
  const std::size_t m = forms.size();
  // has_single_bit is false for 0, so this also refuses an empty vector. A length of 2^32 is a
  // power of two but would not fit the proof's u32 length field.
  if (!std::has_single_bit(n) || n > UINT32_MAX || m != claimed.size() || m == 0)
    return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  // Runs before the forms are looked at, so a non-canonical entry is reported as such even when a
  // form has the wrong length too.
  if (!all_canonical(entries)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  for (std::size_t k = 0; k < m; ++k) {
    // The size is tested here because linear_eval_v12 would report a length mismatch with the
    // other error code.
    if (forms[k].size() != n || !validate_polyvec_coeff_domain(claimed[k]))
      return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
    // Each claim is evaluated again on the full vector, so no argument is built for a false claim.
    Expected<Entry> value = linear_eval_v12(entries, forms[k]);
    if (!value) return std::unexpected(value.error());
    if (*value != claimed[k]) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  }

  LatticeVectorMultiOpeningIpaProofV13 proof;
  // The trailing zero count of a power of two is its base-2 logarithm: 8 gives 3 rounds.
  const auto rounds = static_cast<std::uint32_t>(std::countr_zero(n));
  const IpaShape shape{n, rounds, m};
  // The folded values: the first round reads the entries where they lie, later rounds fold in place,
  // in a list the thread keeps so that each argument folds in memory already touched (public values).
  thread_local std::vector<Entry> folded;
  // Sized once for the largest fold; resizing it inside the loop could invalidate `w`, which
  // points into it from the first fold on. For n = 1 it is empty, the loop is skipped and `w`
  // still views the entries.
  folded.resize(n / 2);
  Entries w = entries;
  // Forms and claims are folded in copies, because the coefficient and value digests below are
  // taken over the originals.
  std::vector<std::vector<std::uint64_t>> g(forms.begin(), forms.end());
  std::vector<Entry> t(claimed.begin(), claimed.end());

  // For n = 8 the rounds start at lengths 8, 4 and 2 and leave a single entry.
  for (std::uint32_t r = 0; w.size() >= 2; ++r) {
    const std::size_t length = w.size();
    const std::size_t h = length / 2;
    const Entries w_left = w.first(h);
    const Entries w_right = w.subspan(h);
    LatticeVectorIpaRoundV13 round;
    round.left.reserve(m);  // exactly m values each side: a list grown by doubling would hold 8 for 5
    round.right.reserve(m);
    for (std::size_t k = 0; k < m; ++k) {
      const Coefficients g_k(g[k]);
      // The cross terms pair opposite halves: the right half of the vector with the left half of
      // the form, then the reverse. They must be taken before the folds below overwrite both
      // operands.
      Expected<Entry> left = linear_eval_v12(w_right, g_k.first(h));
      Expected<Entry> right = linear_eval_v12(w_left, g_k.subspan(h));
      if (!left) return std::unexpected(left.error());
      if (!right) return std::unexpected(right.error());
      round.left.push_back(*left);
      round.right.push_back(*right);
    }
    // Derived after left and right are fixed and before `t` is folded; the checker hashes at the
    // same point, so moving this call would make its challenge differ.
    const std::uint64_t x =
        ipa_challenge_v13(r, shape, t, round.left, round.right, root_digest, statement_digest, context);
    const std::optional<std::uint64_t> x_inv = mod_inv_q(x);
    if (!x_inv) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
    const std::uint64_t x2 = mul_mod(x, x);
    const std::uint64_t x_inv2 = mul_mod(*x_inv, *x_inv);
    // Example with plain numbers: w = (1, 2), g = (3, 4), t = 11 give left = 2 * 3 = 6 and right =
    // 1 * 4 = 4. With x = 2 and inverse 1/2, t becomes 11 + 4 * 6 + 4 / 4 = 36 and g becomes 6 + 2
    // = 8. The vector folds to 1/2 + 4 = 4.5, and 8 * 4.5 = 36 as required.
    for (std::size_t k = 0; k < m; ++k) {
      fold_claim(t[k], round.left[k], round.right[k], x2, x_inv2);
      g[k] = fold_coefficients_v13(g[k], length, x, *x_inv);
    }
    // The vector takes the inverse on its left half while the forms take x there; these opposite
    // weights make the direct terms cancel to 1. From the second round on, source and target are
    // the same memory.
    fold_values_v13(w, length, x, *x_inv, folded);
    w = std::span(folded).first(h);
    round.challenge = x;
    proof.rounds.push_back(std::move(round));
  }

  proof.coefficient_digests.reserve(m);
  proof.value_digests.reserve(m);
  for (std::size_t k = 0; k < m; ++k) {
    proof.coefficient_digests.push_back(vector_coefficients_digest_v12(forms[k]));
    proof.value_digests.push_back(polyvec_digest_v13(claimed[k]));
  }
  proof.params_digest = ipa_params_digest_v13();
  proof.shape_digest = ipa_shape_digest_v13(static_cast<std::uint32_t>(n), rounds, static_cast<std::uint32_t>(m));
  proof.bounds_digest = ipa_bounds_digest_v13(static_cast<std::uint32_t>(n), rounds, static_cast<std::uint32_t>(m));
  // Copied out of the thread's list, so the proof does not depend on that list after the return.
  proof.final_value = w.front();
  proof.version = kIpaVersion;
  proof.length = static_cast<std::uint32_t>(n);
  proof.claim_count = static_cast<std::uint32_t>(m);
  // Must stay the last assignment, as it hashes the fields set above.
  proof.proof_digest = ipa_proof_digest_v13(proof, root_digest, statement_digest, context);
  return proof;
}

// ---- verifying --------------------------------------------------------------------------------

IpaCheck check_polyvec_multi_opening_ipa_v13(const LatticeVectorMultiOpeningIpaProofV13& proof,
                                             std::span<const std::vector<std::uint64_t>> forms,
                                             std::span<const Entry> claimed, const Digest32& root_digest,
                                             const Digest32& statement_digest, common::ByteSpan ipa_context) {
  const std::size_t m = forms.size();
  // The test for m == 0 comes first because the last condition reads forms[0].
  if (m == 0 || claimed.size() != m || !std::has_single_bit(proof.length) || proof.version != kIpaVersion ||
      proof.claim_count != m || proof.coefficient_digests.size() != m || proof.value_digests.size() != m ||
      proof.length != forms[0].size())
    return IpaCheck::kHeader;

  const std::uint32_t length = proof.length;
  // Compares the size before hashing the form. The digest reduces coefficients mod q, so forms
  // that differ by multiples of q match the same digest.
  for (std::size_t k = 0; k < m; ++k)
    if (forms[k].size() != length || vector_coefficients_digest_v12(forms[k]) != proof.coefficient_digests[k])
      return IpaCheck::kCoefficientDigests;

  // The round count is derived from the length, not from the size of the proof's round list; the
  // two are compared after the loop.
  const auto expected_rounds = static_cast<std::uint32_t>(std::countr_zero(length));
  const auto claims = static_cast<std::uint32_t>(m);
  if (proof.params_digest != ipa_params_digest_v13() ||
      proof.shape_digest != ipa_shape_digest_v13(length, expected_rounds, claims) ||
      proof.bounds_digest != ipa_bounds_digest_v13(length, expected_rounds, claims))
    return IpaCheck::kRecordDigests;

  for (std::size_t k = 0; k < m; ++k)
    if (!validate_polyvec_coeff_domain(claimed[k]) || polyvec_digest_v13(claimed[k]) != proof.value_digests[k])
      return IpaCheck::kClaimedValues;

  // An argument of length 1 has no rounds and is therefore refused here.
  if (proof.rounds.empty()) return IpaCheck::kRoundShape;
  const IpaShape shape{length, expected_rounds, m};
  std::vector<Entry> values(claimed.begin(), claimed.end());
  std::vector<std::vector<std::uint64_t>> g(forms.begin(), forms.end());
  // `n` is the current length and `entered_with` the length at which the latest round began;
  // together with `r` they show after the loop whether the folding ran to its end.
  std::size_t n = length;
  std::size_t entered_with = 0;
  std::uint32_t r = 0;
  for (const LatticeVectorIpaRoundV13& round : proof.rounds) {
    // Also stops surplus rounds: for length 8 a fourth round would find n = 1 and is reported as a
    // shape failure, whereas missing rounds are reported as a count failure.
    if (n < 2 || n % 2 != 0 || round.left.size() != m || round.right.size() != m || !all_canonical(round.left) ||
        !all_canonical(round.right))
      return IpaCheck::kRoundShape;
    // Uses the checker's own folded claims. `ipa_context` has to be the full context, since the
    // builder wraps its domain before hashing; passing the bare domain would give another
    // challenge.
    const std::uint64_t x =
        ipa_challenge_v13(r, shape, values, round.left, round.right, root_digest, statement_digest, ipa_context);
    if (x != round.challenge) return IpaCheck::kRoundChallenge;
    const std::optional<std::uint64_t> x_inv = mod_inv_q(x);
    if (!x_inv) return IpaCheck::kChallengeInverse;
    const std::uint64_t x2 = mul_mod(x, x);
    const std::uint64_t x_inv2 = mul_mod(*x_inv, *x_inv);
    for (std::size_t k = 0; k < m; ++k) {
      // Same weights and order as in the builder. Folding the forms here costs work proportional
      // to the vector length, but needs no entry of the vector.
      fold_claim(values[k], round.left[k], round.right[k], x2, x_inv2);
      g[k] = fold_coefficients_v13(g[k], n, x, *x_inv);
    }
    entered_with = n;
    n /= 2;
    ++r;
  }
  // With length 8, stopping after two rounds leaves entered_with = 4 and r = 2 instead of 2 and 3.
  if (entered_with != 2 || r != expected_rounds) return IpaCheck::kRoundCount;
  // Guarantees that g[k][0] below exists and is the whole folded form.
  for (const auto& form : g)
    if (form.size() != 1) return IpaCheck::kRoundCount;

  if (!validate_polyvec_coeff_domain(proof.final_value)) return IpaCheck::kFinalValue;
  // One final value has to satisfy all the claims, which ties the forms to the same vector.
  for (std::size_t k = 0; k < m; ++k)
    if (scalar_mul_polyvec(proof.final_value, g[k][0]) != values[k]) return IpaCheck::kFinalValue;

  if (ipa_proof_digest_v13(proof, root_digest, statement_digest, ipa_context) != proof.proof_digest)
    return IpaCheck::kProofDigest;
  return IpaCheck::kAccepted;
}

}  // namespace murok::lattice::vector_commitment
