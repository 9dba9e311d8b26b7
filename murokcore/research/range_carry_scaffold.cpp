/*
 * Checks by plain arithmetic that an input amount equals a fee plus outputs, with 64-bit amounts
 * cut into limbs and explicit carries between them. The witness builder compares whole amounts
 * first, then derives the carries limb by limb; the witness verifier repeats the range and limb
 * checks on a witness from elsewhere. The proof builder runs that verifier before hashing limbs
 * and carries and summing the bit constraints. The proof verifier holds the full witness, so it
 * rebuilds the proof and compares. Nothing is kept between calls.
 */
#include "murokcore/research/range_carry_scaffold.h"

#include <optional>

#include "murokcore/lattice/modq.h"

namespace murok::research {

using namespace proofs;

using lattice::add_mod;
using lattice::kQ;
using lattice::mul_mod;
using lattice::Poly;
using lattice::u128;

namespace {

// 2^22 - 1 = 4194303, used both as the largest low limb and as the mask for reduction mod 2^22.
constexpr std::uint64_t kLowLimbMask = (1ULL << kLowLimbBits) - 1;
// An exclusive bound, unlike the mask above: 1048576 is the first top limb refused.
constexpr std::uint64_t kHighLimbLimit = 1ULL << kHighLimbBits;
// Challenges of the scaffold's aggregate: input, fee and every output.
constexpr std::uint64_t kInputChallenge = 17, kFeeChallenge = 19, kOutputChallenge = 23;

bool limbs_in_range(const ThreeLimbs& l) {
  return l[0] <= kLowLimbMask && l[1] <= kLowLimbMask && l[2] < kHighLimbLimit;
}

// sum_i v_i * x^i mod q by Horner's rule from the top. REQUIRES: values and x below q.
template <typename Values>
std::uint64_t horner(const Values& values, std::uint64_t x) {
  std::uint64_t acc = 0;
  // The test runs before the decrement, so index 0 is still visited and an empty list gives 0. For
  // values {2, 0, 5} and x = 3, acc goes 5, 15, 47, which is 2 + 5 * 9.
  for (std::size_t i = values.size(); i-- > 0;) acc = add_mod(mul_mod(acc, x), values[i]);
  return acc;
}

// s * (s - 1) mod q for s below q.
std::uint64_t binary_defect(std::uint64_t s) { return mul_mod(s, lattice::sub_mod(s, 1)); }

// One limb equation: lhs = fee + carry_in + sum of the outputs' limb j, rhs = in + 2^22 * carry.
bool limb_equation_holds(const RangeCarryWitnessScaffold& w, std::size_t j, std::uint64_t carry_in) {
  // The sum is taken in 128 bits because neither the number of outputs nor the carry is bounded
  // here, and shifting a 64-bit carry by 22 can need 86 bits.
  u128 lhs = u128(w.fee[j]) + carry_in;
  for (const ThreeLimbs& out : w.outputs) lhs += out[j];
  return lhs == u128(w.input[j]) + (u128(w.carries[j]) << kLowLimbBits);
}

// The carry out of a limb: (s - in) / 2^22, or nothing unless s >= in and s = in mod 2^22.
std::optional<std::uint64_t> carry_out(u128 s, std::uint64_t in) {
  // The comparison has to come first, since the unsigned subtraction would wrap for s below in.
  // With s = 4194306 and in = 2 the difference is 4194304, its low 22 bits are 0, and the carry is
  // 1.
  if (s < in || ((s - in) & kLowLimbMask) != 0) return std::nullopt;
  return static_cast<std::uint64_t>((s - in) >> kLowLimbBits);
}

}  // namespace

ThreeLimbs three_limbs(std::uint64_t amount) {
  // The top limb needs no mask: a shift by 44 leaves just 20 bits of a 64-bit amount. For example
  // 2^22 + 5 becomes {5, 1, 0}.
  return {amount & kLowLimbMask, (amount >> kLowLimbBits) & kLowLimbMask, amount >> (2 * kLowLimbBits)};
}

// A byte is already below q, so it needs no reduction. For 0 the factor s - 1 wraps to q - 1, but
// the product is still 0.
std::uint64_t bit_binary_constraint_value(std::uint8_t b) { return binary_defect(b); }

std::uint64_t aggregate_bit_constraints_scalar(std::span<const std::uint8_t, 64> bits, std::uint64_t challenge) {
  std::array<std::uint64_t, 64> defects;
  for (std::size_t i = 0; i < 64; ++i) defects[i] = bit_binary_constraint_value(bits[i]);
  // Horner's rule requires x below q, hence the reduction. A multiple of q becomes x = 0 and
  // leaves only the term of bit 0.
  return horner(defects, lattice::barrett_reduce(challenge));
}

bool amount_bits_are_binary(std::span<const std::uint8_t, 64> bits) {
  return aggregate_bit_constraints_scalar(bits, 7) == 0;
}

std::uint64_t aggregate_selector_binary_constraints(std::span<const std::uint32_t, 64> selectors,
                                                    std::uint64_t challenge) {
  std::array<std::uint64_t, 64> defects;
  // A 32-bit selector can exceed q, so it is reduced before the subtraction and product; q + 1
  // therefore counts as 1.
  for (std::size_t i = 0; i < 64; ++i) defects[i] = binary_defect(lattice::barrett_reduce(selectors[i]));
  return horner(defects, lattice::barrett_reduce(challenge));
}

Expected<std::uint64_t> aggregate_limb_range_constraints(const ThreeLimbs& limbs, std::uint64_t challenge) {
  // Must precede the bit split, which reads only the low bits of each limb: a low limb of 2^22
  // would otherwise be read as 0.
  if (!limbs_in_range(limbs)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  std::array<std::uint8_t, 64> bits{};
  // One position runs through the three limbs, which start at bits 0, 22 and 44. The widths must
  // add up to the array's 64 entries.
  std::size_t pos = 0;
  for (std::size_t j = 0; j < 3; ++j) {
    const unsigned width = j < 2 ? kLowLimbBits : kHighLimbBits;
    for (unsigned b = 0; b < width; ++b) bits[pos++] = static_cast<std::uint8_t>((limbs[j] >> b) & 1);
  }
  return aggregate_bit_constraints_scalar(bits, challenge);
}

Expected<Poly> compose_3_limb_poly_mod_q(const std::array<Poly, 3>& limbs) {
  for (const Poly& limb : limbs)
    if (!lattice::is_valid_coeff_operand(limb)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  Poly sum = limbs[0];
  // Limb 0 has weight 1 and is already in the sum. The list holds pointers, and each limb is
  // copied into term because the scaling works in place.
  for (const auto& [limb, weight] : {std::pair{&limbs[1], kLimbWeight1}, std::pair{&limbs[2], kLimbWeight2}}) {
    Poly term = *limb;
    lattice::poly_scalar_mul_assign(term, weight);
    lattice::poly_add_assign(sum, term);
  }
  return sum;
}

MurokErrorCode verify_3_limb_carry_equivalence(const Poly& expected, const std::array<Poly, 3>& limbs) {
  // The final comparison looks at coefficients only, so a wrong domain has to be caught here.
  if (expected.domain != lattice::kCoeffDomain) return MUROK_MP_ERR_DOMAIN;
  const Expected<Poly> composed = compose_3_limb_poly_mod_q(limbs);
  if (!composed) return composed.error();
  return composed->coeffs == expected.coeffs ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Expected<RangeCarryWitnessScaffold> build_range_carry_witness_scaffold(std::uint64_t input,
                                                                       std::span<const std::uint64_t> outputs,
                                                                       std::uint64_t fee) {
  std::uint64_t total = fee;
  // A wrapped total could match the input by accident: outputs 2^64 - 1 and 2 with fee 0 wrap to
  // 1.
  for (std::uint64_t out : outputs)
    if (__builtin_add_overflow(total, out, &total)) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  if (total != input) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);

  RangeCarryWitnessScaffold w;
  w.input = three_limbs(input);
  w.fee = three_limbs(fee);
  // Reserving the full size keeps the secret limbs from being moved by a reallocation while the
  // list fills.
  w.outputs.reserve(outputs.size());
  for (std::uint64_t out : outputs) w.outputs.push_back(three_limbs(out));
  // With no outputs the total is the fee itself, so equal amounts have equal limbs and the carries
  // stay 0.
  if (outputs.empty()) {
    if (w.fee != w.input) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
    return w;
  }
  // Input 2^22 with fee 1 and one output of 4194303: limb 0 sums to 4194304 against 0, carry 1;
  // limb 1 is then 1 against 1, carry 0; the top limb is 0 on both sides.
  std::uint64_t carry_in = 0;
  for (std::size_t j = 0; j < 2; ++j) {
    u128 s = u128(w.fee[j]) + carry_in;
    for (const ThreeLimbs& out : w.outputs) s += out[j];
    const std::optional<std::uint64_t> carry = carry_out(s, w.input[j]);
    if (!carry) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
    w.carries[j] = carry_in = *carry;
  }
  // carries[2] was never written and is still 0, so the top limb must match exactly.
  if (!limb_equation_holds(w, 2, carry_in)) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  return w;
}

MurokErrorCode verify_range_carry_witness_scaffold(const RangeCarryWitnessScaffold& w) {
  if (!limbs_in_range(w.input) || !limbs_in_range(w.fee)) return MUROK_MP_ERR_DOMAIN;
  for (const ThreeLimbs& out : w.outputs)
    if (!limbs_in_range(out)) return MUROK_MP_ERR_DOMAIN;
  // The fee and n outputs give n + 1 limbs of at most 2^22 - 1. With a carry in of at most n + 1
  // the sum is at most (n + 1) * 2^22, so no correct carry exceeds n + 1.
  const u128 carry_cap = u128(w.outputs.size()) + 1;
  for (std::size_t j = 0; j < 3; ++j) {
    // Cap and equation are checked limb by limb, so a failed limb 0 equation is reported before an
    // oversized carry 1.
    if (w.carries[j] > carry_cap) return MUROK_MP_ERR_DOMAIN;
    const std::uint64_t carry_in = j == 0 ? 0 : w.carries[j - 1];
    if (!limb_equation_holds(w, j, carry_in)) return MUROK_MP_ERR_INVALID_PROOF;
  }
  return w.carries[2] == 0 ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Expected<RangeCarryProofScaffold> build_range_carry_proof_scaffold(const RangeCarryWitnessScaffold& w,
                                                                   common::ByteSpan context) {
  if (const MurokErrorCode rc = verify_range_carry_witness_scaffold(w); rc != MUROK_OK) return std::unexpected(rc);

  DigestBuilder d(kRangeCarryScaffoldLabel);
  // The order of these calls is part of the digest: input, then each output after its index, then
  // fee, then carries. Moving one changes the digest for the same witness.
  d.prefixed(context).prefixed("input").u64(w.input[0]).u64(w.input[1]).u64(w.input[2]);
  for (std::size_t j = 0; j < w.outputs.size(); ++j) {
    const ThreeLimbs& out = w.outputs[j];
    d.u64(j).prefixed("output").u64(out[0]).u64(out[1]).u64(out[2]);
  }
  d.prefixed("fee").u64(w.fee[0]).u64(w.fee[1]).u64(w.fee[2]);
  d.u64(w.carries[0]).u64(w.carries[1]).u64(w.carries[2]);

  // The digest is finished before the aggregate is computed, so it does not cover the aggregate.
  RangeCarryProofScaffold proof{d.finalize(), 0, w.carries};
  const auto accumulate = [&proof](const ThreeLimbs& limbs, std::uint64_t challenge) {
    const Expected<std::uint64_t> term = aggregate_limb_range_constraints(limbs, challenge);
    if (!term) return false;
    proof.aggregate = add_mod(proof.aggregate, *term);
    return true;
  };
  // The first failure short-circuits the remaining terms. The witness check above has already
  // applied the same limb range test to these values.
  bool in_range = accumulate(w.input, kInputChallenge) && accumulate(w.fee, kFeeChallenge);
  for (const ThreeLimbs& out : w.outputs) in_range = in_range && accumulate(out, kOutputChallenge);
  if (!in_range) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return proof;
}

MurokErrorCode verify_range_carry_proof_scaffold(const RangeCarryWitnessScaffold& witness,
                                                 const RangeCarryProofScaffold& proof, common::ByteSpan context) {
  // The context enters through the rebuilt digest, so a proof made under another context fails the
  // comparison.
  const Expected<RangeCarryProofScaffold> rebuilt = build_range_carry_proof_scaffold(witness, context);
  if (!rebuilt) return rebuilt.error();
  return proof == *rebuilt && proof.aggregate == 0 ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::research
