/*
 * Proves each input, each output and the fee as a hidden amount, then joins the proofs with a
 * balance opening and closing digests, and runs the verifier on the result before returning it.
 * For one amount the steps are committing, opening the reconstruction, proving bitness, folding
 * the leaves and binding the bits. That order is required, because later steps read what earlier
 * ones left in the proof, the opening and the calling thread's bit work areas. Amounts share only
 * the public bit basis and the caller's seeds and context, so they can be proved on several
 * threads.
 */
#include "murokcore/proofs/native/hidden_range_prover.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/secret.h"
#include "murokcore/lattice/hash_builder.h"
#include "murokcore/lattice/vector_commitment.h"
#include "murokcore/lattice/vector_commitment_ipa.h"
#include "murokcore/proofs/amount_limbs.h"
#include "murokcore/proofs/native/amount_threads.h"
#include "murokcore/proofs/native/cbit_vector.h"
#include "murokcore/proofs/native/hidden_range_transcript.h"
#include "murokcore/proofs/native/hidden_range_verifier.h"
#include "murokcore/proofs/native/range_digest.h"
#include "murokcore/proofs/native/range_polyvec.h"
#include "murokcore/proofs/native/vector_commitment_q28.h"
#include "murokcore/proofs/transcript.h"

namespace murok::proofs::native {
namespace {

namespace vc = lattice::vector_commitment;
using lattice::AmountCrs;
using lattice::CommittedAmount;
using lattice::kQ;
using lattice::le32_bytes;
using lattice::le64_bytes;
using lattice::MlweAmountWitnessV5;
using lattice::PolyVec;

// ---- branch-free helpers for secret operands ----------------------------------------------------

// All ones when bit is 1, zero when it is 0. REQUIRES: bit is 0 or 1.
std::uint64_t bit_mask(std::uint64_t bit) { return lattice::ct::value_barrier(0 - bit); }

// A zero mask drops the XOR difference and leaves if_zero; an all-ones mask turns if_zero into
// if_one. With 5 and 3 the difference is 6, and 5 ^ 6 = 3. A mask of another form would mix bits
// of both operands.
std::uint64_t ct_choose(std::uint64_t mask, std::uint64_t if_zero, std::uint64_t if_one) {
  return if_zero ^ ((if_zero ^ if_one) & mask);
}

// mask ? if_one : if_zero, coefficient by coefficient (public operands: the copy is not wiped).
template <std::size_t K>
PolyVec<K> ct_choose(std::uint64_t mask, const PolyVec<K>& if_zero, const PolyVec<K>& if_one) {
  PolyVec<K> out = if_zero;
  for (std::size_t m = 0; m < K; ++m)
    for (std::size_t j = 0; j < lattice::kN; ++j) out[m].coeffs[j] = ct_choose(mask, if_zero[m].coeffs[j], if_one[m].coeffs[j]);
  return out;
}

// acc <- acc + x * (mask ? if_one : if_zero) mod q, coefficient by coefficient, with no copy of the
// chosen operand. REQUIRES: every operand reduced in the coefficient domain, x < q.
template <std::size_t K>
void add_scaled_choice_ct(PolyVec<K>& acc, std::uint64_t mask, const PolyVec<K>& if_zero, const PolyVec<K>& if_one,
                          std::uint64_t x) {
  for (std::size_t m = 0; m < K; ++m)
    for (std::size_t j = 0; j < lattice::kN; ++j) {
      // Both operands are read for every coefficient whatever the mask is, so the memory access
      // pattern does not follow the secret bit.
      const std::uint64_t v = ct_choose(mask, if_zero[m].coeffs[j], if_one[m].coeffs[j]);
      acc[m].coeffs[j] = lattice::add_mod(acc[m].coeffs[j], lattice::mul_mod(v, x));
    }
}

// acc <- acc + x * v mod q. REQUIRES as above.
template <std::size_t K>
void add_scaled_ct(PolyVec<K>& acc, const PolyVec<K>& v, std::uint64_t x) {
  // With v given as both choices the XOR difference is zero, so the mask has no effect.
  add_scaled_choice_ct(acc, 0, v, v, x);
}

// (w, e) of `opening` scaled by x and added to (w_acc, e_acc).
void add_scaled_opening(MlweAmountWitnessV5& acc, const MlweAmountWitnessV5& opening, std::uint64_t x) {
  // Witness and error must be scaled by the same x: a commitment is A*w + e, so only then does the
  // scaled pair open x times the commitment.
  add_scaled_ct(acc.witness, opening.witness, x);
  add_scaled_ct(acc.error, opening.error, x);
}

// ---- seeds --------------------------------------------------------------------------------------

// A derived secret seed, wiped when released.
struct SecretSeed {
  // The derivations write straight into this array through a span, so no further copy of the seed
  // is returned by value.
  lattice::Seed bytes{};
  ~SecretSeed() { common::secure_zero(bytes.data(), bytes.size()); }
};

// ---- one amount ---------------------------------------------------------------------------------

// The prover's state for one bit: its commitment and opening, the two branch statements, the
// simulated branch's challenge and responses, and the real branch's masks. Masks and responses are
// wiped when released.
struct BitWork {
  std::uint64_t bit = 0;  // secret
  // The commitment half goes into the proof; the opening half is secret and is what wipe() clears.
  CommittedAmount committed;
  // For the bit's own value b, C_k - Pb_k is a commitment to zero that the prover can open; the
  // other difference commits to 1 or -1.
  PolyVec<5> zero_branch;  // C_k - P0_k
  PolyVec<5> one_branch;   // C_k - P1_k
  // Fixed before the joint challenge is known, which is what lets the false branch be simulated.
  std::uint64_t simulated_challenge = 0;
  PolyVec<6> simulated_witness;
  PolyVec<5> simulated_error;
  PolyVec<6> mask_witness;
  PolyVec<5> mask_error;
  // The weight s_k of this bit in the aggregated sums, stored by the first pass of prove_bitness
  // and read by its second pass and by bind_bits.
  std::uint64_t sign = 1;

  BitWork() = default;
  // The user-declared destructor suppresses the implicit moves, so they are asked for here;
  // declaring them also deletes copying, so a bit's secrets cannot be duplicated by a plain copy.
  BitWork(BitWork&&) = default;
  BitWork& operator=(BitWork&&) = default;
  ~BitWork() { wipe(); }

  // Runs many times on one object: after every amount proof while the object stays in the thread's
  // list, and once more when it is destroyed.
  void wipe() {
    committed.opening.wipe();
    simulated_witness.zeroize();
    simulated_error.zeroize();
    mask_witness.zeroize();
    mask_error.zeroize();
    common::secure_zero(&bit, sizeof bit);
  }
};

// The work areas of the bits of the calling thread's amount proofs: six megabytes that every amount
// proof fills anew, kept for the thread's next proof instead of being allocated, faulted in and
// zero-filled again for every amount. Each proof wipes them when it ends (AmountProver's destructor).
std::vector<BitWork>& thread_bit_work() {
  // Every caller on a thread gets the same list, so a second prover alive on that thread would
  // overwrite the first one's bits.
  thread_local std::vector<BitWork> work(kAmountBits);
  return work;
}

// The bit commitments' vectors as one list, for the vector commitment over them: public data, kept
// by the thread so that each amount proof copies them into memory already touched.
std::vector<PolyVec<5>>& thread_cbit_values() {
  thread_local std::vector<PolyVec<5>> values;
  return values;
}

// Proves one amount and is good for one call of prove(), which moves the proof and the opening out
// at the end. The basis, asset id, context and blinding seed are borrowed and must outlive the
// object; both callers use it as a temporary within a single expression.
class AmountProver {
 public:
  AmountProver(const PublicBitBasis& basis, std::uint8_t role, std::uint32_t index, std::uint64_t amount,
               lattice::SeedView asset_id, common::ByteSpan context, lattice::SeedView blinding_seed)
      : basis_(basis), role_(role), index_(index), amount_(amount), asset_id_(asset_id), context_(context),
        blinding_seed_(blinding_seed) {}
  // A copy would share bits_ with the original, and whichever was destroyed first would wipe the
  // other's secrets.
  AmountProver(const AmountProver&) = delete;
  AmountProver& operator=(const AmountProver&) = delete;
  // The bits' secrets are wiped on every way out; their space stays with the thread.
  ~AmountProver() {
    for (BitWork& w : bits_) w.wipe();
  }

  Expected<HiddenAmountProofWithOpening> prove();

 private:
  // Refers to proof_.commitment without copying it, so it is meaningful only after commit() and
  // must not be kept once prove() has moved the proof out.
  HiddenAmountStatement statement() const { return {role_, index_, proof_.commitment, asset_id_, context_}; }
  void commit();
  MurokErrorCode open_reconstruction();
  void prove_bitness();
  void fold_leaves();
  MurokErrorCode bind_bits();

  const PublicBitBasis& basis_;
  std::uint8_t role_;
  std::uint32_t index_;
  std::uint64_t amount_;
  lattice::SeedView asset_id_;
  common::ByteSpan context_;
  lattice::SeedView blinding_seed_;

  RangeIpaMlweHiddenAmountProofV5 proof_;
  // Opens the amount's own commitment. open_reconstruction() reads it, and the transfer builder
  // later needs it for the balance opening.
  MlweAmountWitnessV5 opening_;
  std::vector<BitWork>& bits_ = thread_bit_work();  // one amount proof at a time on a thread
};

// Commits to the amount under its own role and index, then to each bit, lowest first, under
// kRolePublicBasis with k as the index. Those are the role and index of the public commitments of
// 0 and 1 that prove_bitness() subtracts from the bit commitments.
void AmountProver::commit() {
  SecretSeed seed;
  // The seed depends on the amount as well as on its position, so two different amounts at the
  // same role and index do not share blinding.
  derive_amount_blinding_seed(seed.bytes, blinding_seed_, role_, index_, amount_, asset_id_, context_);
  CommittedAmount amount =
      lattice::mlwe_commit_amount_v6_with_blinding_seed(basis_.crs(), role_, index_, amount_, seed.bytes);
  proof_.commitment = amount.commitment;
  opening_ = std::move(amount.opening);

  proof_.bit_commitments.reserve(kAmountBits);
  for (std::uint32_t k = 0; k < kAmountBits; ++k) {
    BitWork& w = bits_[k];
    // An amount of 13, binary 1101, gives 1, 0, 1, 1 for k = 0 to 3 and 0 for every higher k.
    w.bit = (amount_ >> k) & 1;
    // Overwrites the previous seed, which is no longer needed; one wiped buffer serves the amount
    // and all its bits.
    derive_bit_blinding_seed(seed.bytes, blinding_seed_, role_, index_, k, static_cast<std::uint8_t>(w.bit), asset_id_,
                             context_);
    w.committed = lattice::mlwe_commit_amount_v6_with_blinding_seed(basis_.crs(), lattice::kRolePublicBasis, k, w.bit,
                                                                    seed.bytes);
    proof_.bit_commitments.push_back(w.committed.commitment);
  }
}

// Ties the bits to the amount. The bitness proof alone shows only zeros and ones, which could just
// as well spell another number; opening this difference to zero shows that they add up to the
// committed one.
MurokErrorCode AmountProver::open_reconstruction() {
  // C - sum 2^k C_k is opened by W - sum 2^k W_k, whose amount slot is zero.
  PolyVec<5> difference = proof_.commitment.commitment;
  lattice::polyvec_sub_assign(difference, weighted_bit_commitment_sum(proof_.bit_commitments));
  MlweAmountWitnessV5 witness;
  witness.witness = opening_.witness;
  witness.error = opening_.error;
  std::uint64_t minus_weight = lattice::kQMinus1;  // -(2^k) mod q
  for (const BitWork& w : bits_) {
    add_scaled_opening(witness, w.committed.opening, minus_weight);
    // Doubling q - 1 gives q - 2, then q - 4, so bit k is multiplied by -(2^k) mod q. This relies
    // on bits_ being visited in index order.
    minus_weight = lattice::add_mod(minus_weight, minus_weight);
  }
  Expected<MlweZeroOpeningV5> opening =
      lattice::mlwe_build_zero_opening_v5(basis_.crs(), difference, witness.witness, witness.error);
  if (!opening) return opening.error();
  proof_.reconstruction_opening = std::move(*opening);
  return MUROK_OK;
}

// Shows that each C_k commits to 0 or 1 without saying which: the branch that is false is
// simulated and the true one is answered from masks. The branches of all bits are added up with
// weights into one pair of first messages and one pair of responses. Two passes are needed because
// the challenges are built from t0 and t1, which are complete only after the last bit.
void AmountProver::prove_bitness() {
  const HiddenAmountStatement s = statement();
  BitnessAggregatedProofV7& b = proof_.bitness;
  // Kept in the proof because the weights are derived from it, here and again in bind_bits().
  b.t_seed = bitness_aggregate_t_seed_v7(s, proof_.bit_commitments);
  const BitnessWeights weights = bitness_aggregation_weights_v7(b.t_seed, s, proof_.bit_commitments);

  // First pass: each bit's simulated branch, real masks and first messages, summed with their signs.
  for (std::uint32_t k = 0; k < kAmountBits; ++k) {
    BitWork& w = bits_[k];
    const MlweAmountCommitmentV5& c = w.committed.commitment;
    const std::uint64_t mask = bit_mask(w.bit);
    // Bit 0 simulates branch 1 and bit 1 simulates branch 0.
    const std::uint8_t simulated_branch = static_cast<std::uint8_t>(1 - w.bit);
    const std::uint8_t real_branch = static_cast<std::uint8_t>(w.bit);
    w.zero_branch = c.commitment;
    lattice::polyvec_sub_assign(w.zero_branch, basis_.commitment(k, 0));
    w.one_branch = c.commitment;
    lattice::polyvec_sub_assign(w.one_branch, basis_.commitment(k, 1));

    // Challenge and responses of the false branch come first, and its first message is then solved
    // from them. The opposite order would need an opening that does not exist.
    w.simulated_challenge = hidden_amount_simulated_challenge(s, k, simulated_branch, c);
    w.simulated_witness = derive_sigma_polyvec<6>(kSimulatedWitnessLabel, role_, index_, k, simulated_branch, c,
                                                  asset_id_, context_);
    w.simulated_error = derive_sigma_polyvec<5>(kSimulatedErrorLabel, role_, index_, k, simulated_branch, c,
                                                asset_id_, context_);
    // The masks stay in the work area because the second pass adds them to the real response.
    w.mask_witness =
        derive_sigma_polyvec<6>(kRealMaskWitnessLabel, role_, index_, k, real_branch, c, asset_id_, context_);
    w.mask_error = derive_sigma_polyvec<5>(kRealMaskErrorLabel, role_, index_, k, real_branch, c, asset_id_, context_);

    // T_sim = A*z_sim + e_sim - c_sim * D_(1-b); T_real = A*y_w + y_e.
    PolyVec<5> simulated_message = basis_.crs().mul_add(w.simulated_witness, w.simulated_error);
    // Bit 1 picks D_0 and bit 0 picks D_1. The factor is -c_sim mod q, so this addition performs
    // the subtraction in the formula above.
    add_scaled_choice_ct(simulated_message, mask, w.one_branch, w.zero_branch,
                         lattice::sub_mod(0, w.simulated_challenge));
    const PolyVec<5> real_message = basis_.crs().mul_add(w.mask_witness, w.mask_error);

    w.sign = weights[k];
    // t0 collects branch 0 and t1 branch 1: bit 0 adds its real message to t0 and its simulated
    // one to t1, bit 1 the other way round. Each sum gets one term per bit in either case.
    add_scaled_choice_ct(b.t0, mask, real_message, simulated_message, w.sign);
    add_scaled_choice_ct(b.t1, mask, simulated_message, real_message, w.sign);
  }

  // Second pass: the challenges split between the branches and the aggregated responses.
  const BitnessChallenges challenges(s, b.t_seed, b.t0, b.t1);
  for (std::uint32_t k = 0; k < kAmountBits; ++k) {
    BitWork& w = bits_[k];
    const std::uint64_t mask = bit_mask(w.bit);
    const std::uint64_t challenge = challenges.of(k, w.committed.commitment, w.zero_branch, w.one_branch);
    // The two shares must add up to the joint challenge mod q. With a joint challenge of 3 and a
    // simulated one of 7, the real share is q - 4.
    const std::uint64_t real_challenge = lattice::sub_mod(challenge, w.simulated_challenge);

    // z_real = y + c_real * (W_k - opening of P_b), on the witness and on the error.
    // The openings of the public commitments of 0 and 1; the real branch subtracts the one of its bit.
    const MlweAmountWitnessV5 p0 =
        lattice::mlwe_commit_amount_opening_v5(basis_.crs(), lattice::kRolePublicBasis, k, 0);
    // Both public openings are computed whatever the bit is, which leaves the choice to the mask.
    const MlweAmountWitnessV5 p1 =
        lattice::mlwe_commit_amount_opening_v5(basis_.crs(), lattice::kRolePublicBasis, k, 1);
    // delta opens C_k - P_b for the bit's own value b. Its amount slot is zero because the bit and
    // the chosen public value cancel.
    MlweAmountWitnessV5 delta;
    delta.witness = w.committed.opening.witness;
    lattice::polyvec_sub_assign_ct_canonical(delta.witness, ct_choose(mask, p0.witness, p1.witness));
    delta.error = w.committed.opening.error;
    lattice::polyvec_sub_assign_ct_canonical(delta.error, ct_choose(mask, p0.error, p1.error));
    MlweAmountWitnessV5 real;
    real.witness = w.mask_witness;
    real.error = w.mask_error;
    // Since A*delta.witness + delta.error = D_b, the response satisfies A*z + e = T_real + c_real
    // * D_b, the same relation that the simulated branch meets by construction.
    add_scaled_opening(real, delta, real_challenge);

    // The first entry belongs to branch 0 and the second to branch 1, so bit 0 puts its real share
    // first. bind_bits() unpacks them in this order.
    const ChallengeSplit split{ct_choose(mask, real_challenge, w.simulated_challenge),
                               ct_choose(mask, w.simulated_challenge, real_challenge)};
    // Choices and sign must match those made for t0 and t1 in the first pass. Then A*z0 + e0 = t0
    // + sum s_k c0_k (C_k - P0_k), and likewise for branch 1.
    add_scaled_choice_ct(b.z0, mask, real.witness, w.simulated_witness, w.sign);
    add_scaled_choice_ct(b.e0, mask, real.error, w.simulated_error, w.sign);
    add_scaled_choice_ct(b.z1, mask, w.simulated_witness, real.witness, w.sign);
    add_scaled_choice_ct(b.e1, mask, w.simulated_error, real.error, w.sign);
    b.challenge_splits.push_back(split);
  }

  // One figure covers both branches: the larger of the two norms, so it does not tell which branch
  // had it.
  b.witness_linf = std::max(lattice::mlwe_polyvec_norm_inf(b.z0), lattice::mlwe_polyvec_norm_inf(b.z1));
  b.error_linf = std::max(lattice::mlwe_polyvec_norm_inf(b.e0), lattice::mlwe_polyvec_norm_inf(b.e1));
  // Receives b as a whole, so the sums, splits and norms must be final before this call.
  b.digest = bitness_aggregated_digest_v7(s, proof_.bit_commitments, b);
  proof_.bitness_digest = b.digest;
  proof_.limb_reconstruction_digest = limb_reconstruction_digest_from_bits(s, proof_.bit_commitments);
}

// Hashes the bit leaves in neighbouring pairs until one node is left: 64 leaves become 32, 16, 8,
// 4, 2 and 1. The count must be a power of two, as an odd node would be dropped, and kFoldRounds
// must equal the number of halvings. Needs only the commitments made by commit().
void AmountProver::fold_leaves() {
  const HiddenAmountStatement s = statement();
  std::vector<Digest32> nodes;
  nodes.reserve(kAmountBits);
  for (std::uint32_t k = 0; k < kAmountBits; ++k) nodes.push_back(hidden_amount_bit_leaf(s, k, proof_.bit_commitments[k]));

  MurokMerlinTranscript transcript = mlwe_hidden_amount_transcript(s);
  for (std::uint32_t layer = 0; layer < kFoldRounds; ++layer) {
    RangeFoldLayerV5& record = proof_.layers[layer];
    // Taken over the nodes before they are folded, so the challenge drawn next depends on the
    // whole layer. Through that challenge every new node depends on all nodes of the layer and not
    // just on its two children.
    record.layer_digest = hidden_amount_fold_layer_digest(layer, nodes);
    transcript.append_u32(kFoldLayerMessage, layer);
    transcript.append_message(kFoldLayerDigestMessage, record.layer_digest);
    transcript.challenge_bytes(kFoldChallengeLabel, record.challenge_seed);

    std::vector<Digest32> next;
    next.reserve(nodes.size() / 2);
    for (std::uint32_t j = 0; j < nodes.size() / 2; ++j)
      next.push_back(hidden_amount_fold_node(s, layer, j, nodes[2 * j], nodes[2 * j + 1], record.challenge_seed));
    nodes = std::move(next);
    // The first node of the shortened layer; it stands for the whole fold only in the last round,
    // when remaining_len is 1.
    record.accumulator_digest = nodes.front();
    record.remaining_len = static_cast<std::uint32_t>(nodes.size());
  }
  // The root is the digest over all the leaves, from layer 0, and not the end of the fold, which
  // is stored separately below.
  proof_.cbit_root = proof_.layers.front().layer_digest;
  proof_.final_commitment_digest = nodes.front();
}

// Binds the individual bit commitments to the sums used by the bitness proof, through weighted
// sums called carriers, one combined opening and a vector commitment. It needs both the bitness
// digest and the leaf root, so prove_bitness() and fold_leaves() must have run. An error leaves
// proof_ half filled, but prove() then returns the error alone.
MurokErrorCode AmountProver::bind_bits() {
  const HiddenAmountStatement s = statement();
  const BitnessAggregatedProofV7& bitness = proof_.bitness;
  FoldedCBitBindingProofV10& f = proof_.folded_binding;
  // The loop below indexes both lists up to kAmountBits with no further check.
  if (proof_.bit_commitments.size() != kAmountBits || bitness.challenge_splits.size() != kAmountBits)
    return MUROK_MP_ERR_INVALID_PROOF;
  // Derived from the same seed, statement and commitments as in prove_bitness(), so these weights
  // equal the signs stored in bits_.
  const BitnessWeights weights = bitness_aggregation_weights_v7(bitness.t_seed, s, proof_.bit_commitments);
  const std::optional<FoldedCarriers> carriers = folded_cbit_carriers_v10(proof_.bit_commitments, bitness, weights);
  if (!carriers) return MUROK_MP_ERR_INVALID_PROOF;
  const BasisCarriers basis = folded_cbit_basis_aggregate_carriers_v11(bitness, weights, basis_);
  // Depends on the bitness digest and the leaf root, so the bit commitments are settled before eta
  // is known.
  const std::uint64_t eta = folded_cbit_eta_v11(s, proof_.bitness_digest, proof_.cbit_root);
  f.algebraic_root_carrier = folded_cbit_algebraic_root_carrier_v11(proof_.bit_commitments, eta);
  f.weighted_carrier = carriers->weighted;
  f.or_zero_carrier = carriers->or_zero;
  f.or_one_carrier = carriers->or_one;
  f.basis_zero_carrier = basis.zero;
  f.basis_one_carrier = basis.one;
  // Each carrier is hashed under a label of its own, which keeps equal values in different roles
  // apart.
  f.algebraic_root_digest = folded_cbit_carrier_digest_v10(kAlgebraicRootCarrierLabel, f.algebraic_root_carrier);
  f.weighted_digest = folded_cbit_carrier_digest_v10(kWeightedCarrierLabel, f.weighted_carrier);
  f.or_zero_digest = folded_cbit_carrier_digest_v10(kOrZeroCarrierLabel, f.or_zero_carrier);
  f.or_one_digest = folded_cbit_carrier_digest_v10(kOrOneCarrierLabel, f.or_one_carrier);
  f.basis_zero_digest = folded_cbit_carrier_digest_v10(kBasisZeroCarrierLabel, f.basis_zero_carrier);
  f.basis_one_digest = folded_cbit_carrier_digest_v10(kBasisOneCarrierLabel, f.basis_one_carrier);
  // The weighted and OR carriers enter through their digests, so they must be in place before
  // gamma is drawn.
  f.gamma = folded_cbit_gamma_v10(s, proof_.bitness_digest, f.weighted_digest, f.or_zero_digest, f.or_one_digest,
                                  proof_.cbit_root);
  // The cross carrier is computed from the carriers already in f and from gamma; only its digest
  // is stored.
  f.cross_digest = folded_cbit_carrier_digest_v10(kCrossCarrierLabel, folded_cbit_cross_carrier_v10(f, f.gamma));

  // The super opening: sum lambda_k (W_k.w, W_k.e) opens A + gamma W + gamma^2 Z0 + gamma^3 Z1 with
  // lambda_k = eta^k + 2^k gamma + s_k c0_k gamma^2 + s_k c1_k gamma^3.
  const std::uint64_t gamma2 = lattice::mul_mod(f.gamma, f.gamma);
  const std::uint64_t gamma3 = lattice::mul_mod(gamma2, f.gamma);
  MlweAmountWitnessV5 folded;
  // Both powers start at 1, for eta^0 and 2^0, and advance at the end of the loop body.
  std::uint64_t eta_power = 1;
  std::uint64_t two_power = 1;
  for (std::uint32_t k = 0; k < kAmountBits; ++k) {
    const auto [c0, c1] = bitness.challenge_splits[k];
    const std::uint64_t sign = bits_[k].sign;
    // For k = 0 this starts as 1 + gamma, for k = 3 as eta^3 + 8 gamma; the two OR terms follow.
    // Folding with a single lambda lets one opening serve four carriers.
    std::uint64_t lambda = lattice::add_mod(eta_power, lattice::mul_mod(two_power, f.gamma));
    lambda = lattice::add_mod(lambda, lattice::mul_mod(lattice::mul_mod(sign, c0), gamma2));
    lambda = lattice::add_mod(lambda, lattice::mul_mod(lattice::mul_mod(sign, c1), gamma3));
    add_scaled_opening(folded, bits_[k].committed.opening, lambda);
    eta_power = lattice::mul_mod(eta_power, eta);
    two_power = lattice::add_mod(two_power, two_power);
  }
  f.super_opening_witness = folded.witness;
  f.super_opening_error = folded.error;
  f.witness_linf = lattice::mlwe_polyvec_norm_inf(f.super_opening_witness);
  f.error_linf = lattice::mlwe_polyvec_norm_inf(f.super_opening_error);

  // The vector commitment over the bit vectors, its four linear openings and the argument over the
  // root's own form and the four carrier forms.
  const vc::CommitmentStatement commitment_statement = cbit_commitment_statement(s);
  std::vector<PolyVec<5>>& values = thread_cbit_values();
  // The commitment, the four openings and the argument below all read this one list, so it must
  // not change between them.
  cbit_polyvec_values(proof_.bit_commitments, values);
  Expected<vc::VectorCommitmentRootV12> root = vc::commit_polyvec_vector_v12(values, commitment_statement);
  if (!root) return root.error();
  f.vector_root = std::move(*root);
  // The flag picks the branch: true for the zero branch, false for the one branch.
  std::vector<std::uint64_t> or_zero = cbit_or_coefficients_v12(bitness, weights, true);
  std::vector<std::uint64_t> or_one = cbit_or_coefficients_v12(bitness, weights, false);
  // The order is fixed: the root's own form, algebraic, weighted, OR zero, OR one. The table of
  // openings and the claimed values below follow it. The basis carriers have no form here, because
  // they combine public basis commitments and not the committed bit vectors.
  std::array<std::vector<std::uint64_t>, kHiddenVectorClaims> forms{
      vc::derive_vector_commitment_coefficients_v12(kCbitVectorLength, vc::kRootCoefficientLabel, commitment_statement),
      cbit_algebraic_coefficients_v12(eta), cbit_weighted_coefficients_v12(), std::move(or_zero), std::move(or_one)};

  // Each entry holds a reference into f, so storing an opening through the table fills the proof
  // directly.
  const struct {
    std::string_view label;
    VectorLinearOpeningV12& opening;
  } openings[] = {{kAlgebraicOpeningLabel, f.algebraic_opening},
                  {kWeightedOpeningLabel, f.weighted_opening},
                  {kOrZeroOpeningLabel, f.or_zero_opening},
                  {kOrOneOpeningLabel, f.or_one_opening}};
  for (std::size_t i = 0; i < 4; ++i) {
    // Form 0 belongs to the root itself and gets no separate opening, hence the shift by one: i =
    // 0 opens the algebraic form.
    Expected<VectorLinearOpeningV12> opening =
        vc::open_polyvec_linear_v12(values, forms[i + 1], f.vector_root, openings[i].label, commitment_statement);
    if (!opening) return opening.error();
    openings[i].opening = std::move(*opening);
  }
  // Copied and not moved, because the argument below still reads the forms.
  f.or_zero_coefficients = forms[3];
  f.or_one_coefficients = forms[4];

  // Entry i is the value that form i takes on the committed vectors, so this order must match that
  // of forms.
  const std::array<PolyVec<5>, kHiddenVectorClaims> claimed{f.vector_root.root_value, f.algebraic_root_carrier,
                                                            f.weighted_carrier, f.or_zero_carrier, f.or_one_carrier};
  Expected<LatticeVectorMultiOpeningIpaProofV13> argument = vc::build_polyvec_multi_opening_ipa_v13_with_domain(
      values, forms, claimed, f.vector_root.root_digest, commitment_statement.statement_digest, context_);
  if (!argument) return argument.error();
  f.hidden_vector_ipa = std::move(*argument);

  // f is passed whole to both digests, so the super opening digest is stored first and the binding
  // digest is computed last.
  f.super_opening_digest = folded_cbit_super_opening_digest_v11(f, asset_id_, context_);
  f.binding_digest = folded_cbit_binding_digest_v10(s, bitness, f, proof_.cbit_root);
  return MUROK_OK;
}

// Runs the steps in their required order and stops at the first error. The proof and the opening
// are moved out only on success; the bit work areas are wiped by the destructor in either case.
Expected<HiddenAmountProofWithOpening> AmountProver::prove() {
  proof_.role = role_;
  proof_.index = index_;
  commit();
  if (MurokErrorCode rc = open_reconstruction(); rc != MUROK_OK) return std::unexpected(rc);
  prove_bitness();
  fold_leaves();
  if (proof_.bit_commitments.size() != kAmountBits || bits_.size() != kAmountBits ||
      proof_.bitness.challenge_splits.size() != kAmountBits)
    return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  if (MurokErrorCode rc = bind_bits(); rc != MUROK_OK) return std::unexpected(rc);
  // Both bounds are constants, the same for every amount, and not norms measured on this proof.
  proof_.value_norm_bound = kValueNormBoundLimit;
  proof_.blinding_norm_bound = kBlindingNormBoundLimit;
  proof_.opening_commitment_digest = hidden_amount_opening_commitment_digest(proof_);
  // Comes last because it receives proof_ with every other field already set.
  proof_.range_digest = hidden_amount_range_digest(proof_);
  return HiddenAmountProofWithOpening{std::move(proof_), std::move(opening_)};
}

// 128-bit sums, so that no total wraps.
bool amounts_balance(std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs,
                     std::uint64_t fee) {
  // In 64 bits, two inputs of 2^63 would wrap to 0 and seem to balance an output of 0 with no fee;
  // here they sum to 2^64.
  lattice::u128 in = 0;
  lattice::u128 out = fee;
  for (std::uint64_t v : inputs) in += v;
  for (std::uint64_t v : outputs) out += v;
  return in == out;
}

// BLAKE3(label || blinding seed || role || index || the item's own fields || asset id || LP(context)).
template <typename Fields>
void derive_seed(std::span<std::uint8_t, 32> out, std::string_view label, lattice::SeedView blinding_seed,
                 std::uint8_t role, std::uint32_t index, Fields&& fields, lattice::SeedView asset_id,
                 common::ByteSpan context) {
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(label));
  h.raw(blinding_seed);
  h.raw(common::ByteSpan(&role, 1));
  h.u32(index);
  // The caller's lambda adds its own fields at this fixed place, between the index and the asset
  // id.
  fields(h);
  h.raw(asset_id);
  // The context is the one argument here whose length the caller is free to choose, so it is
  // hashed with its length.
  h.prefixed(context);
  h.finalize(out);
}

}  // namespace

// Besides the bit's commitment, the leaf covers its position k, the role and index, the amount's
// commitment digest, the CRS and the context, so a leaf cannot stand for another bit or another
// amount.
Digest32 hidden_amount_bit_leaf(const HiddenAmountStatement& statement, std::uint32_t k,
                                const MlweAmountCommitmentV5& bit) {
  return range_ipa_hidden::digest_bytes(
      kBitLeafLabel, {common::ByteSpan(&statement.role, 1), le32_bytes(statement.index), le32_bytes(k),
                      lattice::image_array(bit.commitment), bit.commitment_digest, statement.amount.commitment_digest,
                      statement.amount.crs_digest, statement.crs, statement.context});
}

// The branch byte is part of the hash, which gives the two branches of a bit separate challenges.
std::uint64_t hidden_amount_simulated_challenge(const HiddenAmountStatement& statement, std::uint32_t k,
                                                std::uint8_t branch, const MlweAmountCommitmentV5& bit) {
  return hash_to_scalar_fq(
      kSimulatedChallengeLabel,
      {common::ByteSpan(&statement.role, 1), le32_bytes(statement.index), le32_bytes(k), common::ByteSpan(&branch, 1),
       lattice::image_array(bit.commitment), bit.commitment_digest, statement.crs, statement.context});
}

Digest32 hidden_amount_fold_layer_digest(std::uint32_t layer, std::span<const Digest32> nodes) {
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(kFoldLayerDigestLabel));
  h.u32(layer);
  // The node count is hashed before the nodes, so layers of different length cannot produce the
  // same input.
  h.u32(static_cast<std::uint32_t>(nodes.size()));
  for (const Digest32& node : nodes) h.raw(node);
  return h.finalize();
}

// The hash is ordered: swapping left and right, or moving the pair to another j or layer, gives a
// different node.
Digest32 hidden_amount_fold_node(const HiddenAmountStatement& statement, std::uint32_t layer, std::uint32_t j,
                                 const Digest32& left, const Digest32& right, const Digest32& challenge) {
  return range_ipa_hidden::digest_bytes(kFoldNodeLabel, {le32_bytes(layer), le32_bytes(j), left, right, challenge,
                                                         statement.amount.commitment_digest,
                                                         statement.amount.crs_digest});
}

void derive_amount_blinding_seed(std::span<std::uint8_t, 32> out, lattice::SeedView blinding_seed,
                                 std::uint8_t role, std::uint32_t index, std::uint64_t amount,
                                 lattice::SeedView asset_id, common::ByteSpan context) {
  derive_seed(out, kAmountBlindingSeedLabel, blinding_seed, role, index,
              [amount](lattice::DigestBuilder& h) { h.u64(amount); }, asset_id, context);
}

void derive_bit_blinding_seed(std::span<std::uint8_t, 32> out, lattice::SeedView blinding_seed, std::uint8_t role,
                              std::uint32_t index, std::uint32_t k, std::uint8_t bit, lattice::SeedView asset_id,
                              common::ByteSpan context) {
  // k and the bit are both hashed, so each position has its own blinding and a 0 there is blinded
  // differently from a 1.
  derive_seed(out, kBitBlindingSeedLabel, blinding_seed, role, index,
              [k, bit](lattice::DigestBuilder& h) {
                h.u32(k);
                h.raw(common::ByteSpan(&bit, 1));
              },
              asset_id, context);
}

// Builds a basis for this single amount and returns the proof with its secret opening. Unlike the
// transfer builder below, it does not run a verifier on the result.
Expected<HiddenAmountProofWithOpening> build_mlwe_hidden_amount_proof_with_blinding_seed(
    std::uint8_t role, std::uint32_t index, std::uint64_t amount, lattice::SeedView asset_id,
    common::ByteSpan context, lattice::SeedView blinding_seed) {
  const PublicBitBasis basis(asset_id, context);
  return AmountProver(basis, role, index, amount, asset_id, context, blinding_seed).prove();
}

// Proves a whole transfer. Both lists must be non-empty and the inputs must equal the outputs plus
// the fee; this is checked before any commitment is made. All amounts share one basis, asset id,
// context and blinding seed, and are told apart by role and index.
Expected<HiddenRangeProofBundle> build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(
    std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs, std::uint64_t fee,
    lattice::SeedView asset_id, common::ByteSpan context, lattice::SeedView blinding_seed) {
  if (inputs.empty() || outputs.empty()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  if (!amounts_balance(inputs, outputs, fee)) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  {
    // The 16-bit limbs must balance too; the witness is a precondition only. Its builder accepts totals
    // beyond 2^64 - 1 (equal final carries), but a transfer moves no total that a u64 cannot hold:
    // a witness with a final carry is refused like one that cannot be built.
    const std::optional<Limb16TwoSidedConservationWitness> limbs =
        build_limb16_two_sided_conservation_witness(inputs, outputs, fee);
    // Inputs of 2^64 - 1 and 1 show the case: the lowest limb gives 65535 + 1 = 65536, a carry of
    // 1 that runs through every limb and out of the last. Testing the input side is enough, since
    // the totals are already known to be equal.
    if (!limbs || limbs->input_carries.back() != 0) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
    if (MurokErrorCode rc = verify_limb16_two_sided_conservation_witness(*limbs); rc != MUROK_OK)
      return std::unexpected(rc);
  }

  HiddenRangeProofBundle out;
  NativeRangeIpaMlweHiddenPublicV5& statement = out.statement;
  NativeRangeIpaMlweHiddenProofV5& proof = out.proof;
  statement.fee = fee;
  std::ranges::copy(asset_id, statement.asset_id.begin());
  statement.crs_digest = lattice::mlwe_amount_crs_digest(asset_id, context);
  statement.context_digest = range_context_digest(context);
  statement.n_in = static_cast<std::uint32_t>(inputs.size());
  statement.n_out = static_cast<std::uint32_t>(outputs.size());

  // Shared read-only by all amount provers and reused by the final verification, so it has to live
  // until the end of this function.
  const PublicBitBasis basis(asset_id, context);
  // Each amount's proof depends on its own role, index and amount alone, so the amounts may be
  // proved at once; they are gathered in order: the inputs, the outputs, then the fee.
  const std::size_t n_in = inputs.size(), n_out = outputs.size();
  struct Slot {
    std::uint8_t role;
    std::uint32_t index;
    std::uint64_t amount;
  };
  // With two inputs and one output, a = 0 and 1 are the inputs, 2 is output 0 and 3 is the fee.
  // The fee has a slot even when it is zero.
  const auto slot = [&](std::size_t a) -> Slot {
    if (a < n_in) return {lattice::kRoleInput, std::uint32_t(a), inputs[a]};
    if (a < n_in + n_out) return {lattice::kRoleOutput, std::uint32_t(a - n_in), outputs[a - n_in]};
    return {lattice::kRoleFee, 0, fee};
  };
  // Each proof and opening goes straight to its place in the statement (a quarter of a megabyte each).
  proof.input_proofs.resize(n_in);
  proof.output_proofs.resize(n_out);
  // All lists get their full size before proving starts, so the references from place() stay valid
  // while other amounts are being written.
  std::vector<MlweAmountWitnessV5> input_openings(n_in), output_openings(n_out), fee_opening(1);
  // Must split the range of a exactly as slot() does, or a proof would land under another role or
  // index.
  const auto place = [&](std::size_t a) -> std::pair<RangeIpaMlweHiddenAmountProofV5&, MlweAmountWitnessV5&> {
    if (a < n_in) return {proof.input_proofs[a], input_openings[a]};
    if (a < n_in + n_out) return {proof.output_proofs[a - n_in], output_openings[a - n_in]};
    return {proof.fee_proof, fee_opening.front()};
  };
  // Writes only to the places of its own a, so concurrent calls need no lock. The prover is a
  // temporary, so its bit secrets are wiped before the result is stored.
  const auto prove = [&](std::size_t a) -> MurokErrorCode {
    const Slot s = slot(a);
    Expected<HiddenAmountProofWithOpening> p =
        AmountProver(basis, s.role, s.index, s.amount, asset_id, context, blinding_seed).prove();
    if (!p) return p.error();
    auto [amount_proof, opening] = place(a);
    amount_proof = std::move(p->proof);
    opening = std::move(p->opening);
    return MUROK_OK;
  };
  const std::size_t amount_count = n_in + n_out + 1;
  if (MurokErrorCode rc = for_each_amount(amount_count, prove); rc != MUROK_OK) return std::unexpected(rc);
  statement.commitments.reserve(amount_count);
  // Slot order is also the order that the statement's three views of the commitments rely on.
  for (std::size_t a = 0; a < amount_count; ++a) statement.commitments.push_back(place(a).first.commitment);

  // Needs the openings of all amounts, so it has to wait until every proof is done.
  Expected<MlweZeroOpeningV5> balance =
      lattice::mlwe_build_balance_opening_v5(basis.crs(), input_openings, output_openings, fee_opening.front());
  if (!balance) return std::unexpected(balance.error());
  proof.balance_opening = std::move(*balance);
  proof.balance_digest =
      balance_mlwe_digest_v5(proof.input_proofs, proof.output_proofs, proof.fee_proof, proof.balance_opening, context);
  proof.ipa_root_digest = ipa_root_digest_mlwe_v5(proof.input_proofs, proof.output_proofs, proof.fee_proof);
  proof.soundness_profile_digest = native_range_ipa_mlwe_hidden_soundness_profile_digest_v5();
  proof.amount_count = statement.n_in + statement.n_out + 1;
  // Receives the statement and the whole proof, so it is computed after every other field has been
  // set.
  proof.transcript_digest = native_range_ipa_mlwe_hidden_transcript_digest_v5(statement, proof, context);

  // The finished proof must pass the verifier against its own statement; if it fails, the caller
  // gets the error and no bundle.
  if (MurokErrorCode rc = verify_native_range_ipa_mlwe_hidden_proof_v5(statement, proof, context, basis);
      rc != MUROK_OK)
    return std::unexpected(rc);
  return out;
}

}  // namespace murok::proofs::native
