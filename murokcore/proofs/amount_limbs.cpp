/*
 * Builds and verifies witnesses that amounts balance, as additions of 16-bit limbs with explicit
 * carries. Builders return nothing when the relation does not hold or a size limit is passed;
 * verifiers recompute each limb equation from the amounts in the witness and return an error code.
 * Range and chain witnesses add a bit decomposition of the carries, checked before the limb
 * equations. The two-sided form keeps a separate carry chain for inputs and outputs, and the
 * primary relation wraps it with a carry cap and a digest over both.
 */
#include "murokcore/proofs/amount_limbs.h"

#include <algorithm>

#include "common/secret.h"

namespace murok::proofs {
namespace {

constexpr std::uint64_t kLimbBase = std::uint64_t{1} << kLimbBits;
// Carry bit groups hold 16 bits, so no bound above this is meaningful.
constexpr std::uint64_t kMaxBitGroupValue = 0xFFFF;

using u128 = unsigned __int128;

// Σ limb_j over a list of amounts for j = 0..3, in one pass and without reducing between
// additions. A 64-bit accumulator cannot overflow: that would take 2^48 amounts (2 PiB of list),
// far beyond any list that can be allocated.
using LimbSums = std::array<u128, kLimbCount>;
LimbSums limb_sums(std::span<const std::uint64_t> amounts) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::uint64_t amount : amounts) {
    s0 += limb(amount, 0);
    s1 += limb(amount, 1);
    s2 += limb(amount, 2);
    s3 += limb(amount, 3);
  }
  return {s0, s1, s2, s3};
}

// Checks that `bits` is a well-formed bit group whose value equals `carry` and is at most
// `bound`. Any failure is a relation mismatch.
MurokErrorCode check_carry_bits(const CarryBits& bits, std::uint64_t carry, std::uint64_t bound) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < bits.size(); ++k) {
    // Each element must be 0 or 1. A 2 in position 0 would otherwise set bit 1, so one carry could
    // be written in several ways.
    if (bits[k] > 1) return MUROK_MP_ERR_INVALID_PROOF;
    value |= std::uint64_t{bits[k]} << k;
  }
  // Bits 1, 0, 1 from the lowest up give 5, which must equal the carry and lie within the bound.
  // Both comparisons are needed, as the bits alone say nothing about the carry used in the limb
  // equations.
  if (value > bound || value != carry) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

template <std::size_t N>
MurokErrorCode check_carry_bit_groups(const std::array<CarryBits, N>& groups,
                                      const std::array<std::uint64_t, N>& carries, std::uint64_t bound) {
  // Group i belongs to carry i, and the first failure ends the check.
  for (std::size_t i = 0; i < N; ++i) {
    if (MurokErrorCode code = check_carry_bits(groups[i], carries[i], bound); code != MUROK_OK) return code;
  }
  return MUROK_OK;
}

// carry_bits_of keeps just the low bits that fit a group, so callers compare the carries with
// their bound before coming here.
template <std::size_t N>
std::array<CarryBits, N> bit_groups_of(const std::array<std::uint64_t, N>& carries) {
  std::array<CarryBits, N> groups;
  for (std::size_t i = 0; i < N; ++i) groups[i] = carry_bits_of(carries[i]);
  return groups;
}

// c_1..c_3 of a one-input witness, as they appear in a carry chain (c_4 is always 0 there).
bool chain_matches_witness(const Limb16CarryChainWitness& chain, const Limb16ConservationWitness& w) {
  // The chain also stores the zero carry into the lowest limb, so its indices are one ahead of the
  // witness's, where carries[j] is the carry out of limb j.
  return chain.carries[1] == w.carries[0] && chain.carries[2] == w.carries[1] &&
         chain.carries[3] == w.carries[2] && w.carries[3] == 0;
}

// Builds the two carry chains of a two-sided relation; nothing when the sides disagree in a limb,
// a carry exceeds t, or the final carries differ.
struct TwoSidedCarries {
  // Element j is the carry into limb j: element 0 stays zero and element 4 is the carry out of the
  // top limb.
  std::array<std::uint64_t, 5> in{};
  std::array<std::uint64_t, 5> out{};
};
std::optional<TwoSidedCarries> two_sided_carries(std::span<const std::uint64_t> inputs,
                                                 std::span<const std::uint64_t> outputs, std::uint64_t fee,
                                                 std::uint64_t t) {
  TwoSidedCarries c;
  const LimbSums in_limbs = limb_sums(inputs), out_limbs = limb_sums(outputs);
  for (unsigned j = 0; j < kLimbCount; ++j) {
    const u128 in_sum = c.in[j] + in_limbs[j];
    const u128 out_sum = c.out[j] + limb(fee, j) + out_limbs[j];
    // Both sides must leave the same limb, though their carries may differ. For inputs 0xFFFF and
    // 1 against one output 0x10000 and no fee, limb 0 is 0 on both sides, with carry 1 for the
    // inputs and 0 for the output; limb 1 is then 1 on both.
    if (in_sum % kLimbBase != out_sum % kLimbBase) return std::nullopt;
    const u128 next_in = in_sum / kLimbBase;
    const u128 next_out = out_sum / kLimbBase;
    if (next_in > t || next_out > t) return std::nullopt;
    c.in[j + 1] = static_cast<std::uint64_t>(next_in);
    c.out[j + 1] = static_cast<std::uint64_t>(next_out);
  }
  // Equal limbs prove equality modulo 2^64, and equal final carries extend it to the full sums.
  // Totals may therefore pass 2^64: two inputs of 2^63 end with carry 1, which the outputs must
  // match.
  if (c.in[4] != c.out[4]) return std::nullopt;
  return c;
}

// Adding m limbs and a carry of at most m - 1 gives at most m · 65536 - 1, so the next carry is
// again at most m - 1. The fee is one more addend on the output side: 2 inputs and 3 outputs give
// max(2, 4) - 1 = 3.
std::uint64_t two_sided_bound(std::size_t n_in, std::size_t n_out) {
  return std::max<std::uint64_t>(n_in, n_out + 1) - 1;
}

}  // namespace

CarryBits carry_bits_of(std::uint64_t carry) {
  CarryBits bits;
  // The lowest bit comes first, so 5 becomes 1, 0, 1 and then zeros. Bits beyond the group's size
  // are dropped without notice.
  for (std::size_t k = 0; k < bits.size(); ++k) bits[k] = static_cast<std::uint8_t>((carry >> k) & 1);
  return bits;
}

// ---- one input ----

std::optional<Limb16ConservationWitness> build_limb16_conservation_witness(
    std::uint64_t input, std::span<const std::uint64_t> outputs, std::uint64_t fee) {
  std::uint64_t total = fee;
  for (std::uint64_t amount : outputs) {
    // The single input is a 64-bit amount, so a total that overflows cannot equal it. Without this
    // test a wrapped total could.
    if (__builtin_add_overflow(total, amount, &total)) return std::nullopt;
  }
  if (total != input) return std::nullopt;

  Limb16ConservationWitness w;
  u128 carry = 0;
  const LimbSums out_limbs = limb_sums(outputs);
  for (unsigned j = 0; j < kLimbCount; ++j) {
    const u128 sum = carry + limb(fee, j) + out_limbs[j];
    const u128 in = limb(input, j);
    // The comparison comes first because the subtraction is unsigned and would wrap. For input
    // 0x10000, output 0xFFFF and fee 1, limb 0 sums to 0x10000 against 0 and carries 1; limb 1
    // then gives 1 - 1 = 0 and no carry.
    if (sum < in || (sum - in) % kLimbBase != 0) return std::nullopt;
    carry = (sum - in) / kLimbBase;
    w.carries[j] = static_cast<std::uint64_t>(carry);
  }
  if (w.carries[3] != 0) return std::nullopt;
  // Whole 64-bit amounts are stored here; the limbs are cut out of them whenever a sum is needed.
  w.output_limbs.assign(outputs.begin(), outputs.end());
  w.input_amount = input;
  w.fee = fee;
  return w;
}

MurokErrorCode verify_limb16_conservation_witness(const Limb16ConservationWitness& w) {
  const u128 bound = u128{w.output_limbs.size()} + 1;
  u128 carry_in = 0;
  const LimbSums out_limbs = limb_sums(w.output_limbs);
  for (unsigned j = 0; j < kLimbCount; ++j) {
    const std::uint64_t carry_out = w.carries[j];
    // An oversized carry is a domain error, while a carry in range that breaks the equation is an
    // invalid proof.
    if (carry_out > bound) return MUROK_MP_ERR_DOMAIN;
    const u128 lhs = carry_in + limb(w.fee, j) + out_limbs[j];
    // Widened before multiplying, since a carry is a full 64-bit field of the witness and the
    // bound grows with the number of outputs.
    const u128 rhs = u128{carry_out} * kLimbBase + limb(w.input_amount, j);
    if (lhs != rhs) return MUROK_MP_ERR_INVALID_PROOF;
    carry_in = carry_out;
  }
  // Weighted by powers of the limb base, the four equations add up and the inner carries cancel.
  // With no carry out of the top limb, what remains is outputs plus fee equal to the input as
  // integers, not just modulo 2^64.
  return w.carries[3] == 0 ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

// Checks the carries against their bits and the bound stored in `range`, but not the amounts;
// callers must tie that bound to the number of addends themselves.
MurokErrorCode verify_limb16_carry_range(const std::array<std::uint64_t, 4>& carries,
                                         const Limb16CarryRangeWitness& range) {
  if (range.carry_bound > kMaxBitGroupValue) return MUROK_MP_ERR_DOMAIN;
  return check_carry_bit_groups(range.carry_bits, carries, range.carry_bound);
}

std::optional<ConservationWithCarryRange> build_limb16_conservation_with_carry_range(
    std::uint64_t input, std::span<const std::uint64_t> outputs, std::uint64_t fee) {
  auto w = build_limb16_conservation_witness(input, outputs, fee);
  if (!w || outputs.size() > kMaxBitGroupOutputs) return std::nullopt;
  // The addends are the outputs and the fee, which gives n + 1.
  const std::uint64_t bound = outputs.size() + 1;
  if (std::ranges::any_of(w->carries, [&](std::uint64_t c) { return c > bound; })) return std::nullopt;
  // Built before the witness is moved into the result on the next line, because it reads the
  // carries from it.
  Limb16CarryRangeWitness range{bound, bit_groups_of(w->carries)};
  return ConservationWithCarryRange{std::move(*w), range};
}

MurokErrorCode verify_limb16_conservation_with_carry_range(const Limb16ConservationWitness& w,
                                                           const Limb16CarryRangeWitness& range) {
  // The bound is part of the witness, so it is fixed to the output count first. Otherwise a larger
  // stated bound would let larger carries through the range check.
  if (range.carry_bound != w.output_limbs.size() + 1) return MUROK_MP_ERR_DOMAIN;
  if (MurokErrorCode code = verify_limb16_carry_range(w.carries, range); code != MUROK_OK) return code;
  return verify_limb16_conservation_witness(w);
}

std::optional<Limb16CarryChainWitness> build_carry_chain_witness_from_conservation(
    const Limb16ConservationWitness& w) {
  const std::size_t n = w.output_limbs.size();
  // The chain's last element is fixed at zero, so a witness with a nonzero top carry has no chain
  // and is refused instead of losing that carry.
  if (n > kMaxBitGroupOutputs || w.carries[3] != 0) return std::nullopt;
  const std::uint64_t bound = n + 1;
  if (w.carries[0] > bound || w.carries[1] > bound || w.carries[2] > bound) return std::nullopt;
  Limb16CarryChainWitness chain;
  chain.carries = {0, w.carries[0], w.carries[1], w.carries[2], 0};
  chain.carry_bound = bound;
  chain.carry_bits = bit_groups_of(chain.carries);
  return chain;
}

std::optional<ConservationWithCarryChain> build_limb16_conservation_with_carry_chain(
    std::uint64_t input, std::span<const std::uint64_t> outputs, std::uint64_t fee) {
  auto w = build_limb16_conservation_witness(input, outputs, fee);
  if (!w) return std::nullopt;
  auto chain = build_carry_chain_witness_from_conservation(*w);
  if (!chain) return std::nullopt;
  return ConservationWithCarryChain{std::move(*w), *chain};
}

MurokErrorCode verify_limb16_carry_chain_boundary(const Limb16CarryChainWitness& chain) {
  if (chain.carry_bound > kMaxBitGroupValue) return MUROK_MP_ERR_DOMAIN;
  // Nothing may enter the lowest limb or leave the top one. The bit groups of these two ends are
  // still checked below, so they must be all zero as well.
  if (chain.carries[4] != 0 || chain.carries[0] != 0) return MUROK_MP_ERR_INVALID_PROOF;
  return check_carry_bit_groups(chain.carry_bits, chain.carries, chain.carry_bound);
}

MurokErrorCode verify_limb16_conservation_with_carry_chain(const Limb16ConservationWitness& w,
                                                           const Limb16CarryChainWitness& chain) {
  if (chain.carry_bound != w.output_limbs.size() + 1) return MUROK_MP_ERR_DOMAIN;
  if (MurokErrorCode code = verify_limb16_carry_chain_boundary(chain); code != MUROK_OK) return code;
  // The chain's own checks do not look at the amounts. This comparison links them to the witness,
  // so a well-formed chain with other carries is refused.
  if (!chain_matches_witness(chain, w)) return MUROK_MP_ERR_INVALID_PROOF;
  return verify_limb16_conservation_witness(w);
}

MurokErrorCode verify_limb16_conservation_with_carry_chain_norm(const Limb16ConservationWitness& w,
                                                                const Limb16CarryChainWitness& chain,
                                                                std::uint64_t norm) {
  if (norm > kMaxBitGroupValue) return MUROK_MP_ERR_DOMAIN;
  // Tested ahead of the full check so that a nonzero end reports an invalid proof even when the
  // chain's bound is also wrong, which would give a domain error.
  if (chain.carries[4] != 0 || chain.carries[0] != 0) return MUROK_MP_ERR_INVALID_PROOF;
  if (MurokErrorCode code = verify_limb16_conservation_with_carry_chain(w, chain); code != MUROK_OK) return code;
  // The two end carries are known to be zero by now, so three remain. The norm is an extra limit
  // beside the output-count bound; a norm of 0 accepts just additions without any carry.
  const std::uint64_t largest = std::max({chain.carries[1], chain.carries[2], chain.carries[3]});
  return largest > norm ? MUROK_MP_ERR_INVALID_PROOF : MUROK_OK;
}

// ---- addition ----

MurokErrorCode verify_limb16_addition_with_carry_range(const Limb16AdditionWitness& x,
                                                       const Limb16CarryRangeWitness& range) {
  // Two limbs and a carry reach at most 65535 + 65535 + 1 = 131071, which is 65536 + 65535, so a
  // carry never needs to exceed 1.
  if (range.carry_bound != 1) return MUROK_MP_ERR_DOMAIN;
  if (MurokErrorCode code = verify_limb16_carry_range(x.carries, range); code != MUROK_OK) return code;
  std::uint64_t carry_in = 0;
  for (unsigned j = 0; j < kLimbCount; ++j) {
    const std::uint64_t carry_out = x.carries[j];
    if (carry_out > 1) return MUROK_MP_ERR_DOMAIN;
    if (limb(x.addend_a, j) + limb(x.addend_b, j) + carry_in != carry_out * kLimbBase + limb(x.sum, j)) {
      return MUROK_MP_ERR_INVALID_PROOF;
    }
    carry_in = carry_out;
  }
  // A carry out of the top limb would mean that the sum wrapped past 64 bits.
  return x.carries[3] == 0 ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

// ---- two-sided ----

std::optional<Limb16TwoSidedConservationWitness> build_limb16_two_sided_conservation_witness(
    std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs, std::uint64_t fee) {
  if (inputs.empty() || outputs.empty()) return std::nullopt;
  // Sizes are limited before the bound is derived from them and before either list is summed.
  if (inputs.size() > kMaxTwoSidedAmounts || outputs.size() > kMaxTwoSidedAmounts) return std::nullopt;
  const std::uint64_t t = two_sided_bound(inputs.size(), outputs.size());
  auto carries = two_sided_carries(inputs, outputs, fee, t);
  if (!carries) return std::nullopt;

  Limb16TwoSidedConservationWitness w;
  w.input_limbs.assign(inputs.begin(), inputs.end());
  w.output_limbs.assign(outputs.begin(), outputs.end());
  w.fee = fee;
  w.input_carries = carries->in;
  w.output_carries = carries->out;
  w.carry_bound = t;
  w.input_carry_bits = bit_groups_of(carries->in);
  w.output_carry_bits = bit_groups_of(carries->out);
  // The temporary holds values derived from the amounts, so it is wiped once the witness has its
  // copies. Any new use of `carries` has to come before this line.
  common::secure_zero(&*carries, sizeof *carries);
  return w;
}

MurokErrorCode verify_limb16_two_sided_conservation_witness(const Limb16TwoSidedConservationWitness& w) {
  const std::size_t n_in = w.input_limbs.size();
  const std::size_t n_out = w.output_limbs.size();
  const std::uint64_t t = w.carry_bound;
  if (n_in == 0) return MUROK_MP_ERR_DOMAIN;
  if (t > kMaxBitGroupValue || n_out == 0) return MUROK_MP_ERR_DOMAIN;
  if (w.output_carries[0] != 0 || w.input_carries[0] != 0) return MUROK_MP_ERR_INVALID_PROOF;
  // List lengths are limited here, before the loops and sums below run over them.
  if (n_in > kMaxTwoSidedAmounts || n_out > kMaxTwoSidedAmounts) return MUROK_MP_ERR_LIMIT_EXCEEDED;
  // The stated bound must equal the one recomputed from the list sizes; a looser one is refused as
  // well as a tighter one.
  if (t > kMaxTwoSidedAmounts || t != two_sided_bound(n_in, n_out)) return MUROK_MP_ERR_DOMAIN;
  // All five carries of each chain are checked, including the zero start and the final carry that
  // the limb loop does not decompose.
  for (std::size_t k = 0; k < 5; ++k) {
    if (MurokErrorCode code = check_carry_bits(w.input_carry_bits[k], w.input_carries[k], t); code != MUROK_OK) {
      return code;
    }
    if (MurokErrorCode code = check_carry_bits(w.output_carry_bits[k], w.output_carries[k], t); code != MUROK_OK) {
      return code;
    }
  }
  const LimbSums in_limbs = limb_sums(w.input_limbs), out_limbs = limb_sums(w.output_limbs);
  for (unsigned j = 0; j < kLimbCount; ++j) {
    const u128 in_sum = w.input_carries[j] + in_limbs[j];
    const u128 out_sum = u128{w.output_carries[j]} + limb(w.fee, j) + out_limbs[j];
    // The remainders tie the two sides together, while the quotients tie each side to its recorded
    // next carry. A wrong carry therefore fails in the limb that produces it.
    if (in_sum % kLimbBase != out_sum % kLimbBase || in_sum / kLimbBase != w.input_carries[j + 1] ||
        out_sum / kLimbBase != w.output_carries[j + 1]) {
      return MUROK_MP_ERR_INVALID_PROOF;
    }
  }
  return w.input_carries[4] == w.output_carries[4] ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Digest limb16_two_sided_conservation_digest(const Limb16TwoSidedConservationWitness& w) {
  DigestBuilder d("Murok-Limb16-TwoSided-Conservation-v1");
  // Each list is preceded by its length, so inputs {1, 2} with output {3} hash differently from
  // input {1} with outputs {2, 3}. The carry arrays have a fixed size and need no length. The bit
  // groups are left out, as verification requires them to match the carries.
  d.u64(w.input_limbs.size());
  for (std::uint64_t amount : w.input_limbs) d.u64(amount);
  d.u64(w.output_limbs.size());
  for (std::uint64_t amount : w.output_limbs) d.u64(amount);
  d.u64(w.fee).u64(w.carry_bound);
  for (std::uint64_t carry : w.input_carries) d.u64(carry);
  for (std::uint64_t carry : w.output_carries) d.u64(carry);
  return d.finalize();
}

Digest limb16_primary_relation_digest_v17(const Limb16TwoSidedConservationWitness& w,
                                            std::uint64_t carry_cap) {
  // The cap is hashed beside the witness digest, so the same witness under another cap gives
  // another digest. The order of the fields is part of the format.
  return DigestBuilder("Murok-Limb16-Primary-Relation-v17")
      .raw(limb16_two_sided_conservation_digest(w))
      .u64(carry_cap)
      .u64(kLimbBits)
      .u64(kLimbCount)
      .u64(CarryBits{}.size())
      .u64(kMaxPrimaryCarryCap)
      .finalize();
}

std::optional<Limb16PrimaryRelationV17> build_limb16_primary_relation_v17(std::span<const std::uint64_t> inputs,
                                                                          std::span<const std::uint64_t> outputs,
                                                                          std::uint64_t fee, std::uint64_t carry_cap) {
  if (carry_cap > kMaxPrimaryCarryCap) return std::nullopt;
  auto w = build_limb16_two_sided_conservation_witness(inputs, outputs, fee);
  // The cap may be looser than the witness's own bound but not tighter, since carries up to that
  // bound are allowed.
  if (!w || carry_cap < w->carry_bound) return std::nullopt;
  // Computed before the witness is moved into the result.
  Digest digest = limb16_primary_relation_digest_v17(*w, carry_cap);
  return Limb16PrimaryRelationV17{std::move(*w), carry_cap, digest};
}

MurokErrorCode verify_limb16_primary_relation_v17(const Limb16PrimaryRelationV17& p) {
  if (p.carry_cap > kMaxPrimaryCarryCap) return MUROK_MP_ERR_DOMAIN;
  // A cap above the fixed maximum is a domain error, but one below the witness's bound is an
  // invalid proof.
  if (p.carry_cap < p.witness.carry_bound) return MUROK_MP_ERR_INVALID_PROOF;
  if (MurokErrorCode code = verify_limb16_two_sided_conservation_witness(p.witness); code != MUROK_OK) return code;
  // The digest is compared last, so a mismatch is reported for a witness whose relation already
  // holds.
  return limb16_primary_relation_digest_v17(p.witness, p.carry_cap) == p.relation_digest ? MUROK_OK
                                                                                          : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::proofs
