/*
 * Checks an aggregated proof that each bit commitment of an amount holds 0 or 1, and supplies the
 * hashes and differences it is built on. The statement and all bit commitments are hashed into a
 * seed, from which come a sign per bit and, with the mask commitments, a challenge per bit. Each
 * challenge is split between a zero branch and a one branch, and the signed, scaled differences of
 * all bits are summed into one linear relation per branch. The checks run in order from counts and
 * ranges to relations, since later steps index and compute on what earlier ones have tested.
 */
#include "murokcore/proofs/native/bitness_aggregation.h"

#include <cassert>

#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/native/range_digest.h"
#include "murokcore/proofs/native/range_polyvec.h"
#include "murokcore/proofs/transcript.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::kQMinus1;
using lattice::PolyVec;

// role, u32 index, the amount's vector image and digest, CRS seed and context (no length): the
// statement as the t seed and the proof digest open.
void absorb_statement(lattice::DigestBuilder& h, const HiddenAmountStatement& s) {
  // The role is a single byte, so it is viewed in place as a span of length one.
  h.raw(common::ByteSpan(&s.role, 1));
  h.u32(s.index);
  h.raw_image(s.amount.commitment);
  h.raw(s.amount.commitment_digest);
  h.raw(s.crs);
  h.raw(s.context);
}

// u32 i, C_i's vector image, C_i's digest.
void absorb_bit(lattice::DigestBuilder& h, std::uint32_t i, const MlweAmountCommitmentV5& bit) {
  h.u32(i);
  h.raw_image(bit.commitment);
  h.raw(bit.commitment_digest);
}

// The weight digest's framing (range_ipa_hidden::digest_bytes) up to the bit index: the prefix, the
// label, the t seed, role and index.
lattice::DigestBuilder weight_framing_start(const Digest32& t_seed, const HiddenAmountStatement& statement) {
  // These fields are the same for all bits of an amount, so they are absorbed once and the state
  // is copied for each bit.
  lattice::DigestBuilder h(range_ipa_hidden::kRangeDigestPrefix);
  h.prefixed(kBitnessWeightLabel).prefixed(t_seed);
  h.prefixed(common::ByteSpan(&statement.role, 1)).prefixed(lattice::le32_bytes(statement.index));
  return h;
}

// The rest of the framing, from a copy of its start, and the sign read from the digest.
std::uint64_t weight_from_start(lattice::DigestBuilder h, const HiddenAmountStatement& statement,
                                std::uint32_t bit_index, const MlweAmountCommitmentV5& bit) {
  h.prefixed(lattice::le32_bytes(bit_index)).prefixed_image(bit.commitment);
  h.prefixed(bit.commitment_digest).prefixed(statement.amount.commitment_digest);
  h.prefixed(statement.crs).prefixed(statement.context);
  // The lowest bit of the first digest byte picks the sign: 0x03 gives q - 1, which is -1 modulo
  // q, and 0x04 gives 1.
  return (h.finalize()[0] & 1) ? kQMinus1 : 1;
}

// The branch differences have the public value subtracted out, so a response must carry nothing in
// its message slot.
bool message_slot_zero(const PolyVec<6>& z) { return lattice::poly_ct_diff(z[0], lattice::Poly{}) == 0; }

}  // namespace

Digest32 bitness_aggregate_t_seed_v7(const HiddenAmountStatement& statement, BitCommitments bits) {
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(kBitnessTSeedLabel));
  absorb_statement(h, statement);
  // The count goes in before the entries, so the length of the list is bound together with its
  // contents.
  h.u64(bits.size());
  // The index hashed here is the position in the list, not the index stored in the commitment.
  for (std::size_t i = 0; i < bits.size(); ++i) absorb_bit(h, static_cast<std::uint32_t>(i), bits[i]);
  return h.finalize();
}

std::uint64_t bitness_aggregation_weight_v7(const Digest32& t_seed, const HiddenAmountStatement& statement,
                                            std::uint32_t bit_index, const MlweAmountCommitmentV5& bit) {
  return weight_from_start(weight_framing_start(t_seed, statement), statement, bit_index, bit);
}

BitnessWeights bitness_aggregation_weights_v7(const Digest32& t_seed, const HiddenAmountStatement& statement,
                                              BitCommitments bits) {
  // The loop reads kAmountBits entries whatever the length of the list, so the caller must have
  // checked it, as check_proof_shape does before check_relations gets here.
  assert(bits.size() == kAmountBits);
  const lattice::DigestBuilder start = weight_framing_start(t_seed, statement);
  BitnessWeights weights;
  // The start is passed by value, so each bit continues from its own copy and the shared one stays
  // as it was.
  for (std::uint32_t i = 0; i < kAmountBits; ++i) weights[i] = weight_from_start(start, statement, i, bits[i]);
  return weights;
}

std::pair<PolyVec<5>, lattice::MlweAmountWitnessV5> bitness_statement_diff(const MlweAmountCommitmentV5& bit,
                                                                           std::uint64_t bit_value,
                                                                           const lattice::AmountCrs& crs) {
  // The basis uses the commitment's own index, so that the subtraction lines up with the
  // commitment it is meant for.
  lattice::CommittedAmount basis = lattice::mlwe_commit_amount_v5(crs, lattice::kRolePublicBasis, bit.index, bit_value);
  PolyVec<5> diff = bit.commitment;
  // Commitments add linearly. If the bit was committed with the same value, the value cancels and
  // the difference is a commitment to zero; with the other value a nonzero message is left over.
  lattice::polyvec_sub_assign(diff, basis.commitment.commitment);
  return {diff, std::move(basis.opening)};
}

std::pair<PolyVec<5>, lattice::MlweAmountWitnessV5> bitness_statement_diff(const MlweAmountCommitmentV5& bit,
                                                                           std::uint64_t bit_value,
                                                                           lattice::SeedView crs,
                                                                           common::ByteSpan context) {
  // Derives the CRS again on each call; a caller with many bits should derive it once and use the
  // overload above.
  return bitness_statement_diff(bit, bit_value, lattice::AmountCrs::derive(crs, context));
}

std::uint64_t bitness_global_challenge_v7(const HiddenAmountStatement& statement, std::uint32_t bit_index,
                                          const MlweAmountCommitmentV5& bit, const PolyVec<5>& zero_branch,
                                          const PolyVec<5>& one_branch, const Digest32& t_seed, const PolyVec<5>& t0,
                                          const PolyVec<5>& t1) {
  // One-off form. For many bits of one statement, a single BitnessChallenges saves absorbing the
  // common fields again.
  return BitnessChallenges(statement, t_seed, t0, t1).of(bit_index, bit, zero_branch, one_branch);
}

BitnessChallenges::BitnessChallenges(const HiddenAmountStatement& statement, const Digest32& t_seed,
                                     const PolyVec<5>& t0, const PolyVec<5>& t1)
    : statement_(statement), t0_(t0), t1_(t1), start_(nonzero_scalar_fq_framing(kBitnessChallengeLabel, 13)) {
  // Three fields go in here and ten more in of(), which makes the thirteen announced to the
  // framing. Adding or dropping a field means changing that number too.
  start_.prefixed(t_seed).prefixed(common::ByteSpan(&statement.role, 1)).prefixed(lattice::le32_bytes(statement.index));
}

std::uint64_t BitnessChallenges::of(std::uint32_t bit_index, const MlweAmountCommitmentV5& bit,
                                    const PolyVec<5>& zero_branch, const PolyVec<5>& one_branch) const {
  // Works on a copy, so the object stays unchanged and challenges can be asked for in any order.
  lattice::DigestBuilder h = start_;
  h.prefixed(lattice::le32_bytes(bit_index)).prefixed_image(bit.commitment).prefixed(bit.commitment_digest);
  // Both differences are hashed, so the challenge depends on the two statements being proved as
  // well as on the commitment.
  h.prefixed(statement_.amount.commitment_digest).prefixed_image(zero_branch).prefixed_image(one_branch);
  h.prefixed_image(t0_).prefixed_image(t1_).prefixed(statement_.crs).prefixed(statement_.context);
  return nonzero_scalar_fq_of(h);
}

Digest32 bitness_aggregated_digest_v7(const HiddenAmountStatement& statement, BitCommitments bits,
                                      const BitnessAggregatedProofV7& proof) {
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(kBitnessProofDigestLabel));
  absorb_statement(h, statement);
  // From here on the proof's own fields are absorbed, all but the digest itself, which is the
  // result.
  h.raw(proof.t_seed);
  h.raw_image(proof.t0).raw_image(proof.t1).raw_image(proof.z0).raw_image(proof.e0).raw_image(proof.z1);
  h.raw_image(proof.e1);
  h.u64(proof.witness_linf);
  h.u64(proof.error_linf);
  h.u64(bits.size());
  // Reads one challenge split for each bit, so the proof must hold at least as many splits as
  // there are bits.
  for (std::size_t i = 0; i < bits.size(); ++i) {
    absorb_bit(h, static_cast<std::uint32_t>(i), bits[i]);
    h.u64(proof.challenge_splits[i].c0);
    h.u64(proof.challenge_splits[i].c1);
  }
  return h.finalize();
}

PolyVec<5> weighted_bit_commitment_sum(BitCommitments bits) {
  PolyVec<5> sum;
  std::uint64_t weight = 1;
  for (const MlweAmountCommitmentV5& bit : bits) {
    lattice::polyvec_mul_add_assign(sum, bit.commitment, weight);
    // Doubles modulo q, so entry i is weighted by 2^i. Bits 1, 0, 1 get weights 1, 2, 4 and sum to
    // a commitment to 1 + 4 = 5; an empty list gives the zero vector.
    weight = lattice::add_mod(weight, weight);
  }
  return sum;
}

PublicBitBasis::PublicBitBasis(lattice::AmountCrs crs) : crs_(std::move(crs)) {
  // Two vectors for each bit position, value 0 then value 1: position 3 with value 1 is stored at
  // 2 * 3 + 1 = 7.
  vectors_.resize(2 * kAmountBits);
  for (std::uint32_t bit = 0; bit < kAmountBits; ++bit)
    for (std::uint64_t value : {0, 1})
      vectors_[2 * bit + value] = lattice::mlwe_commit_amount_vector_v5(crs_, lattice::kRolePublicBasis, bit, value);
}

namespace {

// The checks up to the per-bit statements, which need no matrix.
BitnessCheck check_proof_shape(const HiddenAmountStatement& statement, BitCommitments bits,
                               const BitnessAggregatedProofV7& proof) {
  // Comes first because the loops further on index both lists up to kAmountBits.
  if (bits.size() != kAmountBits || proof.challenge_splits.size() != kAmountBits) return BitnessCheck::kCounts;
  // The signs and challenges are later derived from the seed in the proof, so it must be the one
  // that this statement and these commitments give.
  if (bitness_aggregate_t_seed_v7(statement, bits) != proof.t_seed) return BitnessCheck::kTSeed;
  if (!lattice::validate_polyvec_coeff_domain(proof.t0) || !lattice::validate_polyvec_coeff_domain(proof.t1))
    return BitnessCheck::kMaskCommitments;
  if (!lattice::validate_polyvec_coeff_domain(proof.z0) || !lattice::validate_polyvec_coeff_domain(proof.e0) ||
      !lattice::validate_polyvec_coeff_domain(proof.z1) || !lattice::validate_polyvec_coeff_domain(proof.e1))
    return BitnessCheck::kResponses;
  if (!message_slot_zero(proof.z0) || !message_slot_zero(proof.z1)) return BitnessCheck::kMessageSlot;

  // The larger norm of the two branches must equal the stated value exactly. With norms 5 and 7
  // the proof must state 7; stating 8 is refused even if 8 is within the bound. Because of the
  // equality, testing the stated value against the bound also limits the measured one.
  const std::uint64_t witness_norm =
      std::max(lattice::mlwe_polyvec_norm_inf(proof.z0), lattice::mlwe_polyvec_norm_inf(proof.z1));
  const std::uint64_t error_norm =
      std::max(lattice::mlwe_polyvec_norm_inf(proof.e0), lattice::mlwe_polyvec_norm_inf(proof.e1));
  if (witness_norm != proof.witness_linf || error_norm != proof.error_linf || proof.witness_linf > kBitnessNormBound ||
      proof.error_linf > kBitnessNormBound)
    return BitnessCheck::kNormValues;
  // Each vector is also held to a Euclidean bound, one for the witness parts and another for the
  // error parts.
  if (!lattice::mlwe_verify_polyvec_norm_strict(proof.z0, kBitnessWitnessL2Bound, kBitnessNormBound) ||
      !lattice::mlwe_verify_polyvec_norm_strict(proof.z1, kBitnessWitnessL2Bound, kBitnessNormBound) ||
      !lattice::mlwe_verify_polyvec_norm_strict(proof.e0, kBitnessErrorL2Bound, kBitnessNormBound) ||
      !lattice::mlwe_verify_polyvec_norm_strict(proof.e1, kBitnessErrorL2Bound, kBitnessNormBound))
    return BitnessCheck::kNormBounds;
  return BitnessCheck::kAccepted;
}

// C_i's vector minus the public commitment of `value` for C_i's own index.
PolyVec<5> statement_diff(const MlweAmountCommitmentV5& bit, std::uint64_t value, const PublicBitBasis& basis) {
  // The table covers positions below kAmountBits only. Any other index has its public commitment
  // computed on the spot, so the table is not read past its end.
  if (bit.index >= kAmountBits) return bitness_statement_diff(bit, value, basis.crs()).first;
  PolyVec<5> diff = bit.commitment;
  lattice::polyvec_sub_assign(diff, basis.commitment(bit.index, value));
  return diff;
}

// The per-bit statements, the two branch relations and the digest.
BitnessCheck check_relations(const HiddenAmountStatement& statement, BitCommitments bits,
                             const BitnessAggregatedProofV7& proof, const PublicBitBasis& basis) {
  const lattice::AmountCrs& crs = basis.crs();
  PolyVec<5> s0;
  PolyVec<5> s1;
  const BitnessWeights weights = bitness_aggregation_weights_v7(proof.t_seed, statement, bits);
  const BitnessChallenges challenges(statement, proof.t_seed, proof.t0, proof.t1);
  for (std::uint32_t i = 0; i < kAmountBits; ++i) {
    const auto [c0, c1] = proof.challenge_splits[i];
    // Only reduced scalars are accepted. Otherwise c0 and c0 + q would stand for the same
    // challenge, and the modular addition below would get an operand outside its range.
    if (c0 > kQMinus1 || c1 > kQMinus1) return BitnessCheck::kChallengeRange;
    const MlweAmountCommitmentV5& bit = bits[i];
    const PolyVec<5> zero_branch = statement_diff(bit, 0, basis);
    const PolyVec<5> one_branch = statement_diff(bit, 1, basis);
    const std::uint64_t e = challenges.of(i, bit, zero_branch, one_branch);
    // The two parts must add up to the hashed challenge, so choosing one fixes the other: for e =
    // 10, c0 = 3 forces c1 = 7. As e is not zero, the parts cannot both be zero.
    if (e != lattice::add_mod(c0, c1)) return BitnessCheck::kChallengeSum;
    const std::uint64_t w = weights[i];
    // The sign and the partial challenge are merged into one factor: w = q - 1 and c0 = 3 give q -
    // 3, so three times the difference is subtracted.
    lattice::polyvec_mul_add_assign(s0, zero_branch, lattice::mul_mod(w, c0));
    lattice::polyvec_mul_add_assign(s1, one_branch, lattice::mul_mod(w, c1));
  }

  // The linear map applied to z0 and e0 must equal t0 plus the summed zero-branch differences, one
  // equation for all bits together. The one branch below works the same way with its own mask and
  // sum.
  PolyVec<5> zero_rhs = proof.t0;
  lattice::polyvec_add_assign(zero_rhs, s0);
  if (!lattice::polyvec_ct_eq(polyvec_linear_eval(proof.z0, proof.e0, crs), zero_rhs))
    return BitnessCheck::kZeroBranchRelation;
  PolyVec<5> one_rhs = proof.t1;
  lattice::polyvec_add_assign(one_rhs, s1);
  if (!lattice::polyvec_ct_eq(polyvec_linear_eval(proof.z1, proof.e1, crs), one_rhs))
    return BitnessCheck::kOneBranchRelation;

  // Recomputed last, over the statement, the commitments and the rest of the proof, so a stored
  // digest that does not match them is refused.
  if (bitness_aggregated_digest_v7(statement, bits, proof) != proof.digest) return BitnessCheck::kDigest;
  return BitnessCheck::kAccepted;
}

}  // namespace

// The basis must come from the statement's own CRS seed and context: the challenges hash those
// two, while the relations use the matrix held by the basis.
BitnessCheck check_bitness_aggregated_proof_v7(const HiddenAmountStatement& statement, BitCommitments bits,
                                               const BitnessAggregatedProofV7& proof, const PublicBitBasis& basis) {
  const BitnessCheck shape = check_proof_shape(statement, bits, proof);
  return shape != BitnessCheck::kAccepted ? shape : check_relations(statement, bits, proof, basis);
}

BitnessCheck check_bitness_aggregated_proof_v7(const HiddenAmountStatement& statement, BitCommitments bits,
                                               const BitnessAggregatedProofV7& proof) {
  // The table of public commitments is built only once the shape checks pass, so a malformed proof
  // is refused without that work. A caller with several proofs under one CRS and context can build
  // the basis once and use the overload above.
  const BitnessCheck shape = check_proof_shape(statement, bits, proof);
  return shape != BitnessCheck::kAccepted
             ? shape
             : check_relations(statement, bits, proof, PublicBitBasis(statement.crs, statement.context));
}

}  // namespace murok::proofs::native
