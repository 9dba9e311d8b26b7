/*
 * Builds and verifies Fiat-Shamir sigma openings, which show that a commitment difference D equals
 * A*s + e for short s and e with s[0] = 0. The builder commits to masks as W = A*y_w + y_e, hashes
 * W and D into a sparse challenge c, and answers with z_w = y_w + c*s and z_e = y_e + c*e,
 * retrying with new masks when a bound is missed. A verifier recomputes the norms, the tag and the
 * digest, then rebuilds W from the responses. The zero opening takes D from its caller; the
 * balance opening forms it as inputs minus outputs minus fee. Both sides must hash the same fields
 * in the same order.
 */
#include "murokcore/lattice/openings.h"

#include "common/secret.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/proofs/transcript.h"

namespace murok::lattice {
namespace {

// These strings are hash input, so they belong to the proof format: changing a challenge or digest
// string makes existing openings fail verification. The two mask labels affect only the builder,
// since a verifier never derives masks.
constexpr std::string_view kChallengeDomain = "mlwe.amount.sigma.challenge.v16.sparse-poly";
constexpr std::string_view kChallengeKind = "sparse-negacyclic-poly-fiat-shamir";
constexpr std::string_view kChallengeExpansionPrefix = "Murok-MLWE-Sigma-SparseChallenge-v16";
constexpr std::string_view kChallengeTagLabel = "mlwe.amount.sigma.sparse.challenge.tag.v16";
constexpr std::string_view kWitnessMaskLabel = "mlwe.sigma.opening.mask.witness.v12";
constexpr std::string_view kErrorMaskLabel = "mlwe.sigma.opening.mask.error.v12";
constexpr std::string_view kZeroDigestLabel = "mlwe.amount.zero.sigma.opening.digest.v12";
constexpr std::string_view kBalanceDigestLabel = "mlwe.amount.balance.sigma.opening.digest.v12";

// A mask coefficient (v mod (2b + 1)) - b, stored mod q. The modulus is a constant, so the
// compiler reduces by multiplication: no data-dependent division.
template <std::uint64_t Bound>
std::uint64_t mask_coefficient(const Digest32& h) {
  // r lies in 0..2b, so r + q - b lies in q-b..q+b and a single conditional subtraction reduces
  // it. With b = 2, r = 0 gives q-2, which stands for -2, and r = 4 gives q+2, which becomes 2.
  const std::uint64_t r = common::load_le64(h.data()) % (2 * Bound + 1);
  return csub_q(r + kQ - Bound);
}

// The masks of one attempt: member m >= first_member of `out`, coefficient k, is drawn from
// digest_bytes(label, [sigma, LE32 t, LE32 m, LE32 k]).
template <std::uint64_t Bound, std::size_t K>
void derive_masks(std::string_view label, const Digest32& sigma, std::uint32_t attempt, std::size_t first_member,
                  PolyVec<K>& out) {
  // The label, sigma and attempt are absorbed once and the hash state is then copied for each
  // member and again for each coefficient. The copies must stay copies: appending to the shared
  // state would make a coefficient depend on those before it.
  DigestBuilder prefix = digest_bytes_builder(label);
  prefix.prefixed(sigma).prefixed_u32(attempt);
  for (std::size_t m = first_member; m < K; ++m) {
    DigestBuilder member = prefix;
    member.prefixed_u32(static_cast<std::uint32_t>(m));
    for (std::uint32_t k = 0; k < kN; ++k) {
      Digest32 h = DigestBuilder(member).prefixed_u32(k).finalize();
      out[m].coeffs[k] = mask_coefficient<Bound>(h);
      // The digest determines the mask coefficient, and a mask together with its public response
      // gives away c*s, so it is wiped like the mask itself.
      common::secure_zero(h.data(), h.size());
    }
  }
}

// out[i] = c * v[i] in R_q through the NTT, for public operands. 0, or -2 when an operand is not a
// reduced coefficient-domain polynomial.
template <std::size_t K>
MurokErrorCode mul_by_challenge(const Poly& c, const PolyVec<K>& v, PolyVec<K>& out) {
  // Stops at the first refused operand and leaves the later members of `out` unwritten, so a
  // caller must discard `out` on failure. The product's own error code is replaced by the one used
  // for a bad proof.
  for (std::size_t i = 0; i < K; ++i)
    if (poly_mul_negacyclic_ntt(out[i], v[i], c) != MUROK_OK) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

// Reads every coefficient and has no early exit, because the builder calls it on secret s[0] and
// the time must not tell where a nonzero coefficient sits.
bool all_zero(const Poly& p) {
  std::uint64_t acc = 0;
  for (std::uint64_t c : p.coeffs) acc |= c;
  return acc == 0;
}

// The digest shared by both openings; the zero opening also binds its commitment.
Digest32 opening_digest(std::string_view label, const PolyVec<kAmountRows>* commitment,
                        const MlweZeroOpeningV5& opening, const Digest32& crs_digest, SeedView crs_seed,
                        common::ByteSpan context) {
  DigestBuilder d = digest_bytes_builder(label);
  // The balance opening passes null here. Its D is still bound, though indirectly: D goes into the
  // challenge transcript, and the tag hashed below depends on that transcript.
  if (commitment != nullptr) d.prefixed(image_array(*commitment));
  return d.prefixed(image_array(opening.mask_commitment))
      .prefixed_u64(opening.challenge_tag)
      .prefixed(image_array(opening.witness_response))
      .prefixed(image_array(opening.error_response))
      .prefixed_u64(opening.witness_linf)
      .prefixed_u64(opening.error_linf)
      .prefixed(crs_digest)
      .prefixed(crs_seed)
      .prefixed(context)
      .finalize();
}

// The shape and norm checks that both verifiers make on the responses, in their order: recorded
// witness norm, then error bound and norm, witness bound, then the strict gates.
bool responses_within_bounds(const MlweZeroOpeningV5& o, OpeningBounds b) {
  // The recorded norm has to equal the recomputed one, which lets the bound tests below use the
  // recorded number. Without the equality an opening could state a small norm for a large
  // response.
  if (o.witness_linf != mlwe_polyvec_norm_inf(o.witness_response)) return false;
  if (o.error_linf > b.error) return false;
  if (o.witness_linf > b.witness) return false;
  if (o.error_linf != mlwe_polyvec_norm_inf(o.error_response)) return false;
  // The L2 gate works on squares: its limit is factor * bound^2, which opening_l2_bound computes
  // without wrapping.
  return mlwe_verify_polyvec_norm_strict(o.witness_response, opening_l2_bound(kWitnessL2Factor, b.witness), b.witness) &&
         mlwe_verify_polyvec_norm_strict(o.error_response, opening_l2_bound(kErrorL2Factor, b.error), b.error);
}

// The challenge of an opening over its mask commitment W and the difference D.
SigmaChallenge opening_challenge(const AmountCrs& crs, std::string_view challenge_label,
                                 const PolyVec<kAmountRows>& difference, const MlweZeroOpeningV5& opening) {
  // The CRS seed fills the asset id parameter, here and in the builder alike. W is taken from the
  // opening as received, so a changed W leads to another challenge and to a tag mismatch.
  return sigma_challenge_poly_v6(challenge_label, opening.mask_commitment, difference, crs.digest(), crs.seed(),
                                 crs.context());
}

// 0 when W = A*z_w + z_e - c*D, compared in constant time; else -2 (or the reconstruction's code).
MurokErrorCode mask_reconstructs(const AmountCrs& crs, const PolyVec<kAmountRows>& difference,
                                 const MlweZeroOpeningV5& opening, const Poly& challenge) {
  // For honest responses A*z_w + z_e - c*D = (A*y_w + y_e) + c*(A*s + e - D). The last bracket is
  // zero when D = A*s + e, which leaves W.
  const auto w = sigma_reconstruct_mask_commitment_v5(crs, opening.witness_response, opening.error_response,
                                                      difference, challenge);
  if (!w) return w.error();
  return polyvec_ct_eq(*w, opening.mask_commitment) ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace

// The challenge has kSigmaChallengeWeight coefficients of +1 or -1, so a coefficient of c*s is at
// most weight * norm in size, and the mask adds at most its own bound. The cap applies to the
// secret-dependent part only, before the mask bound is added.
OpeningBounds zero_opening_bounds(std::uint64_t witness_norm, std::uint64_t error_norm) {
  // Branch-free: the bounds are computed from secret norms.
  return {ct::min(kSigmaChallengeWeight * witness_norm, kWitnessBoundCap) + kWitnessMaskBound,
          ct::min(kSigmaChallengeWeight * error_norm, kErrorBoundCap) + kErrorMaskBound};
}

// Uses only public counts, so builder and verifier reach the same bounds and nothing has to be
// sent. The + 1 counts the fee: two inputs and two outputs give t = 78 * 5 = 390 before the caps.
OpeningBounds balance_opening_bounds(std::size_t n_in, std::size_t n_out) {
  const std::uint64_t t = 78 * (std::uint64_t{n_in} + n_out + 1);
  return {ct::min(t, kWitnessBoundCap) + kWitnessMaskBound, ct::min(t, kErrorBoundCap) + kErrorMaskBound};
}

// Computes factor * bound^2 and saturates at the largest u128. The square of a 64-bit value fits
// in 128 bits, so only the second multiplication can overflow, and it is tested by division first.
// A wrapped product would be a small limit that refuses valid responses. Factor 0 returns early
// because it would divide by zero; factor 3 with bound 10 gives 300.
u128 opening_l2_bound(std::uint64_t factor, std::uint64_t bound) {
  const u128 square = u128{bound} * bound;
  const u128 max = ~u128{0};
  if (factor == 0) return 0;
  return square > max / factor ? max : square * factor;
}

// Turns the public statement into the challenge in three stages: a transcript hash tau, a byte
// stream expanded from tau that picks positions and signs, and a tag over the result. It is
// deterministic, and builder and verifiers all run it, so a field added, dropped or moved here
// changes every challenge.
SigmaChallenge sigma_challenge_poly_v6(std::string_view label, const PolyVec<kAmountRows>& mask_commitment,
                                       const PolyVec<kAmountRows>& difference, const Digest32& crs_digest,
                                       SeedView asset_id, common::ByteSpan context) {
  proofs::SafeTranscript transcript(common::as_bytes(kChallengeDomain), context);
  transcript.append_message("challenge.label", common::as_bytes(label));
  transcript.append_message("challenge.kind", common::as_bytes(kChallengeKind));
  transcript.append_u64("challenge.weight", kSigmaChallengeWeight);
  transcript.append_message("mask.commitment", image_array(mask_commitment));
  transcript.append_message("diff.commitment", image_array(difference));
  transcript.append_message("crs.digest", crs_digest);
  transcript.append_message("asset.id", asset_id);
  const Digest32 tau = transcript.transcript_digest();

  primitives::Blake3Reader stream = DigestBuilder(kChallengeExpansionPrefix).raw(tau).prefixed(label).reader();

  SigmaChallenge out;
  std::array<bool, kN> used{};
  // `set` advances only when a new position is filled, so the number of pairs read varies but the
  // result has exactly kSigmaChallengeWeight nonzero coefficients. One byte covers the 256
  // positions exactly, so no reduction and no bias arise. The pair (7, 3) sets coefficient 7 to
  // -1, and a later (7, 2) is skipped.
  for (std::size_t set = 0; set < kSigmaChallengeWeight;) {
    std::uint8_t pair[2];
    stream.read(pair);
    if (used[pair[0]]) continue;  // a used position consumes the pair and sets nothing
    used[pair[0]] = true;
    // -1 is stored as q-1, which keeps the challenge reduced as the NTT products require.
    out.challenge.coeffs[pair[0]] = (pair[1] & 1) ? kQMinus1 : 1;
    ++set;
  }
  const Digest32 tag = digest_bytes_builder(kChallengeTagLabel)
                           .prefixed(label)
                           .prefixed(tau)
                           .prefixed(image_array(out.challenge))
                           .prefixed(crs_digest)
                           .prefixed(asset_id)
                           .prefixed(context)
                           .finalize();
  // Only the first eight bytes of the tag digest are kept, read as a little-endian integer.
  out.tag = common::load_le64(tag.data());
  return out;
}

// The shared prover of both openings. The caller must supply D = A*s + e: the relation is not
// tested here, and an opening built for another D does not reconstruct W. The returned opening
// still lacks its opening_digest, which the caller fills in because the two kinds hash it
// differently.
Expected<MlweZeroOpeningV5> build_zero_opening_sigma_from_witness_v5(
    const AmountCrs& crs, const PolyVec<kAmountRows>& difference, const PolyVec<kAmountColumns>& s,
    const PolyVec<kAmountRows>& e, std::uint64_t witness_bound, std::uint64_t error_bound, std::string_view seed_label,
    std::string_view challenge_label) {
  // s[0] must be zero because the verifiers require z_w[0] = y_w[0] + c*s[0] to be zero. That is
  // how an opening shows that column 0 of the matrix contributes nothing to D.
  if (!all_zero(s[0]) || !validate_polyvec_coeff_domain(s) || !validate_polyvec_coeff_domain(e) ||
      !validate_polyvec_coeff_domain(difference))
    return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);

  // The witness images are secret: wiped once hashed.
  auto s_image = image_array(s);
  auto e_image = image_array(e);
  common::ZeroOnExit wipe_s_image(s_image);
  common::ZeroOnExit wipe_e_image(e_image);
  // The masks come from this hash and not from a random generator, so equal inputs give an equal
  // opening. A change in D, s or e changes the masks too, which matters because two different
  // challenges answered with one mask would reveal s. The challenge label is not hashed here, so
  // each challenge label needs a seed label of its own.
  Digest32 sigma = digest_bytes_builder(seed_label)
                       .prefixed(image_array(difference))
                       .prefixed(s_image)
                       .prefixed(e_image)
                       .prefixed(crs.seed())
                       .prefixed(crs.context())
                       .finalize();
  // The masks live outside the loop and are overwritten by each attempt. Their guards are set
  // before the first mask is drawn, so every return below wipes them.
  PolyVec<kAmountColumns> y_w;
  PolyVec<kAmountRows> y_e;
  common::ZeroOnExit wipe_sigma(sigma);
  common::ZeroOnExit wipe_y_w(y_w);
  common::ZeroOnExit wipe_y_e(y_e);

  for (int attempt = 0; attempt < kSigmaMaxAttempts; ++attempt) {
    const auto t = static_cast<std::uint32_t>(attempt);
    // The attempt number enters the derivation, so a retry gets new masks and with them a new W
    // and a new challenge.
    derive_masks<kWitnessMaskBound>(kWitnessMaskLabel, sigma, t, 1, y_w);  // y_w[0] stays zero
    derive_masks<kErrorMaskBound>(kErrorMaskLabel, sigma, t, 0, y_e);

    MlweZeroOpeningV5 opening;
    opening.mask_commitment = crs.mul_add(y_w, y_e);
    // The challenge can only be computed once W is fixed, since W is part of what it hashes.
    const SigmaChallenge ch = sigma_challenge_poly_v6(challenge_label, opening.mask_commitment, difference,
                                                      crs.digest(), crs.seed(), crs.context());
    // s and e were validated above and the challenge is reduced by construction.
    opening.witness_response = sigma_response(ch.challenge, y_w, s);
    opening.error_response = sigma_response(ch.challenge, y_e, e);
    opening.challenge_tag = ch.tag;
    // The norms are recorded because the verifiers compare them with their own computation and the
    // opening digest covers them.
    opening.witness_linf = mlwe_polyvec_norm_inf(opening.witness_response);
    opening.error_linf = mlwe_polyvec_norm_inf(opening.error_response);
    // These are the limits a verifier compares the recorded norms with, so a response above them
    // is dropped here instead of being refused later.
    if (opening.witness_linf <= witness_bound && opening.error_linf <= error_bound &&
        all_zero(opening.witness_response[0]))
      return opening;
    // A rejected response must not outlive the attempt: with its mask it would reveal c*s.
    opening.witness_response.zeroize();
    opening.error_response.zeroize();
  }
  // Every attempt missed a bound. This can happen when a cap holds the bound below what the
  // witness norms need.
  return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
}

// ---- zero opening -----------------------------------------------------------------------------

Expected<MlweZeroOpeningV5> mlwe_build_zero_opening_v5(const AmountCrs& crs, const PolyVec<kAmountRows>& c,
                                                       const PolyVec<kAmountColumns>& s,
                                                       const PolyVec<kAmountRows>& e) {
  // These bounds come from the secret norms, which a verifier does not have. The verifier takes
  // its bounds as arguments, so its caller must pass values large enough for the recorded response
  // norms.
  const OpeningBounds b = zero_opening_bounds(mlwe_polyvec_norm_inf(s), mlwe_polyvec_norm_inf(e));
  auto opening =
      build_zero_opening_sigma_from_witness_v5(crs, c, s, e, b.witness, b.error, kZeroSeedLabel, kZeroChallengeLabel);
  // The digest is set last because it covers the responses, norms and tag that the builder has
  // just filled in. An error passes through unchanged.
  if (opening)
    opening->opening_digest = mlwe_zero_opening_digest_v5(*opening, c, crs.digest(), crs.seed(), crs.context());
  return opening;
}

// Derives the CRS for this one call. Code that makes several openings under one seed and context
// can derive it once and use the overload above.
Expected<MlweZeroOpeningV5> mlwe_build_zero_opening_v5(const PolyVec<kAmountRows>& c, const PolyVec<kAmountColumns>& s,
                                                       const PolyVec<kAmountRows>& e, SeedView crs_seed,
                                                       common::ByteSpan context) {
  return mlwe_build_zero_opening_v5(AmountCrs::derive(crs_seed, context), c, s, e);
}

Digest32 mlwe_zero_opening_digest_v5(const MlweZeroOpeningV5& opening, const PolyVec<kAmountRows>& c,
                                     const Digest32& crs_digest, SeedView crs_seed, common::ByteSpan context) {
  return opening_digest(kZeroDigestLabel, &c, opening, crs_digest, crs_seed, context);
}

MurokErrorCode mlwe_verify_zero_opening_v5(const AmountCrs& crs, const PolyVec<kAmountRows>& c,
                                           const MlweZeroOpeningV5& opening, std::uint64_t witness_bound,
                                           std::uint64_t error_bound) {
  // Range checks come first, since the norms and the NTT products below expect reduced
  // coefficients. The zero test on z_w[0] is the verifier's half of the builder's rule on s[0].
  if (!validate_polyvec_coeff_domain(c) || !validate_polyvec_coeff_domain(opening.witness_response) ||
      !validate_polyvec_coeff_domain(opening.error_response) ||
      !validate_polyvec_coeff_domain(opening.mask_commitment) || !all_zero(opening.witness_response[0]))
    return MUROK_MP_ERR_INVALID_PROOF;
  if (!responses_within_bounds(opening, {witness_bound, error_bound})) return MUROK_MP_ERR_INVALID_PROOF;
  // The zero opening checks its challenge tag before its digest (the balance opening the other way).
  const SigmaChallenge ch = opening_challenge(crs, kZeroChallengeLabel, c, opening);
  // The tag ties the recomputed challenge to the one the prover used: another D, W, seed or
  // context yields another tag.
  if (ch.tag != opening.challenge_tag) return MUROK_MP_ERR_INVALID_PROOF;
  if (mlwe_zero_opening_digest_v5(opening, c, crs.digest(), crs.seed(), crs.context()) != opening.opening_digest)
    return MUROK_MP_ERR_INVALID_PROOF;
  // The tag and digest are plain hashes that anyone can compute, so this equation is what actually
  // ties the responses to c.
  return mask_reconstructs(crs, c, opening, ch.challenge);
}

MurokErrorCode mlwe_verify_zero_opening_v5(const PolyVec<kAmountRows>& c, const MlweZeroOpeningV5& opening,
                                           SeedView crs_seed, common::ByteSpan context, std::uint64_t witness_bound,
                                           std::uint64_t error_bound) {
  return mlwe_verify_zero_opening_v5(AmountCrs::derive(crs_seed, context), c, opening, witness_bound, error_bound);
}

// ---- balance opening --------------------------------------------------------------------------

Expected<MlweZeroOpeningV5> mlwe_build_balance_opening_v5(const AmountCrs& crs,
                                                          std::span<const MlweAmountWitnessV5> inputs,
                                                          std::span<const MlweAmountWitnessV5> outputs,
                                                          const MlweAmountWitnessV5& fee) {
  // Collects inputs minus outputs minus fee, coefficient by coefficient mod q. Member 0 of the
  // witness has to cancel in this sum, because the sigma builder refuses a nonzero s[0].
  MlweAmountWitnessV5 sum;  // wiped when it leaves scope
  for (const auto& w : inputs) {
    polyvec_add_assign_ct_canonical(sum.witness, w.witness);
    polyvec_add_assign_ct_canonical(sum.error, w.error);
  }
  auto subtract = [&sum](const MlweAmountWitnessV5& w) {
    polyvec_sub_assign_ct_canonical(sum.witness, w.witness);
    polyvec_sub_assign_ct_canonical(sum.error, w.error);
  };
  for (const auto& w : outputs) subtract(w);
  subtract(fee);
  // Allows a norm of 2 for each input, output and the fee: two inputs and two outputs give 2 * 4 +
  // 2 = 10. A sum above the limit is reported as LIMIT_EXCEEDED, even when it would also fail the
  // tests below.
  const std::uint64_t limit = 2 * (std::uint64_t{inputs.size()} + outputs.size()) + 2;
  if (mlwe_polyvec_norm_inf(sum.witness) > limit || mlwe_polyvec_norm_inf(sum.error) > limit)
    return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  // Sums of malformed witnesses can be unreduced, and the sigma builder refuses them with -2 in
  // any case; refusing them here keeps them out of the product, whose transforms require reduced
  // operands.
  if (!validate_polyvec_coeff_domain(sum.witness) || !validate_polyvec_coeff_domain(sum.error))
    return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);

  // Commits to the summed witness directly. The commitment is linear, so this must equal the
  // difference the verifier forms from the public commitments; otherwise the two sides would hash
  // different challenges.
  const PolyVec<kAmountRows> c_bal = crs.mul_add(sum.witness, sum.error);
  const OpeningBounds b = balance_opening_bounds(inputs.size(), outputs.size());
  auto opening = build_zero_opening_sigma_from_witness_v5(crs, c_bal, sum.witness, sum.error, b.witness, b.error,
                                                          kBalanceSeedLabel, kBalanceChallengeLabel);
  if (opening)
    opening->opening_digest = mlwe_balance_opening_digest_v5(*opening, crs.digest(), crs.seed(), crs.context());
  return opening;
}

Expected<MlweZeroOpeningV5> mlwe_build_balance_opening_v5(std::span<const MlweAmountWitnessV5> inputs,
                                                          std::span<const MlweAmountWitnessV5> outputs,
                                                          const MlweAmountWitnessV5& fee, SeedView crs_seed,
                                                          common::ByteSpan context) {
  return mlwe_build_balance_opening_v5(AmountCrs::derive(crs_seed, context), inputs, outputs, fee);
}

// Passes no commitment, so the digest alone does not name D. A verifier must also check the tag,
// which does depend on D.
Digest32 mlwe_balance_opening_digest_v5(const MlweZeroOpeningV5& opening, const Digest32& crs_digest,
                                        SeedView crs_seed, common::ByteSpan context) {
  return opening_digest(kBalanceDigestLabel, nullptr, opening, crs_digest, crs_seed, context);
}

MurokErrorCode mlwe_verify_balance_opening_v5(const AmountCrs& crs, std::span<const MlweAmountCommitmentV5> inputs,
                                              std::span<const MlweAmountCommitmentV5> outputs,
                                              const MlweAmountCommitmentV5& fee, const MlweZeroOpeningV5& opening) {
  // A balance needs at least one commitment on each side.
  if (inputs.empty() || outputs.empty()) return MUROK_MP_ERR_INVALID_PROOF;
  // A commitment must carry the role and position of the slot it is passed in, and be valid under
  // this seed and context. An output therefore cannot be presented as an input, nor can the list
  // be reordered.
  auto valid_in_slot = [&crs](const MlweAmountCommitmentV5& c, std::uint8_t role, std::size_t index) {
    return c.role == role && c.index == index &&
           mlwe_amount_commitment_validate_v5(c, crs.seed(), crs.context()) == MUROK_OK;
  };
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (!valid_in_slot(inputs[i], kRoleInput, i)) return MUROK_MP_ERR_INVALID_PROOF;
  for (std::size_t j = 0; j < outputs.size(); ++j)
    if (!valid_in_slot(outputs[j], kRoleOutput, j)) return MUROK_MP_ERR_INVALID_PROOF;
  if (!valid_in_slot(fee, kRoleFee, 0)) return MUROK_MP_ERR_INVALID_PROOF;

  if (!validate_polyvec_coeff_domain(opening.witness_response) ||
      !validate_polyvec_coeff_domain(opening.error_response) ||
      !validate_polyvec_coeff_domain(opening.mask_commitment) || !all_zero(opening.witness_response[0]))
    return MUROK_MP_ERR_INVALID_PROOF;
  // The bounds are derived from the list sizes and not taken from the caller, unlike in the zero
  // opening, and match those the builder used for the same counts.
  if (!responses_within_bounds(opening, balance_opening_bounds(inputs.size(), outputs.size())))
    return MUROK_MP_ERR_INVALID_PROOF;
  if (mlwe_balance_opening_digest_v5(opening, crs.digest(), crs.seed(), crs.context()) != opening.opening_digest)
    return MUROK_MP_ERR_INVALID_PROOF;
  // D is recomputed from the commitments checked above and never read from the opening, so the
  // proof speaks about exactly these inputs, outputs and fee.
  const PolyVec<kAmountRows> difference = mlwe_commitment_difference_v5(inputs, outputs, fee);
  const SigmaChallenge ch = opening_challenge(crs, kBalanceChallengeLabel, difference, opening);
  if (ch.tag != opening.challenge_tag) return MUROK_MP_ERR_INVALID_PROOF;
  return mask_reconstructs(crs, difference, opening, ch.challenge);
}

// Derives the CRS from the seed and context, which must be those the commitments were made under,
// as the slot checks compare against them.
MurokErrorCode mlwe_verify_balance_opening_v5(std::span<const MlweAmountCommitmentV5> inputs,
                                              std::span<const MlweAmountCommitmentV5> outputs,
                                              const MlweAmountCommitmentV5& fee, const MlweZeroOpeningV5& opening,
                                              SeedView crs_seed, common::ByteSpan context) {
  return mlwe_verify_balance_opening_v5(AmountCrs::derive(crs_seed, context), inputs, outputs, fee, opening);
}

// ---- reconstruction ---------------------------------------------------------------------------

Expected<PolyVec<kAmountRows>> sigma_reconstruct_mask_commitment_v5(const AmountCrs& crs,
                                                                    const PolyVec<kAmountColumns>& witness_response,
                                                                    const PolyVec<kAmountRows>& error_response,
                                                                    const PolyVec<kAmountRows>& difference,
                                                                    const Poly& challenge) {
  // The matrix of an AmountCrs is reduced by construction.
  if (!is_valid_coeff_operand(challenge) || !validate_polyvec_coeff_domain(witness_response) ||
      !validate_polyvec_coeff_domain(error_response))
    return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  PolyVec<kAmountRows> c_d;
  // `difference` is missing from the range checks above because the product itself refuses an
  // unreduced operand, and that refusal is returned here.
  if (mul_by_challenge(challenge, difference, c_d) != MUROK_OK) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  PolyVec<kAmountRows> w = crs.mul_add(witness_response, error_response);
  // Subtracting c*D removes the c*(A*s + e) part that the responses carry and leaves the mask
  // commitment. The result is only a candidate: the caller still has to compare it with the W in
  // the opening.
  polyvec_sub_assign_ct_canonical(w, c_d);
  return w;
}

}  // namespace murok::lattice
