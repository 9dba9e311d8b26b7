#pragma once
// Module-LWE amount commitments C = A*w + e over R_q^5 under a public 5x6 matrix A derived from a
// 32-byte CRS seed and a caller-chosen context. w in R_q^6 carries the amount in the constant
// coefficient of w[0] and five centred binomial (eta = 2) blinding polynomials; e in R_q^5 is a
// centred binomial error. Every seed is derived deterministically: v5 from the public statement
// (role, index, amount, CRS), v6 from a secret 32-byte blinding seed as well.
//
// Every byte hashed here (labels, length prefixes, raw images) is consensus material shared with
// peers and stored proofs. Digests bind a commitment to its role, index, CRS seed and context.
//
// Deriving A costs 7680 BLAKE3 draws. `AmountCrs` derives it on first use and keeps it in the NTT
// domain; every operation that needs A has an overload taking an `AmountCrs`, and the (seed,
// context) forms make a fresh one per call, so a call refused by a cheap check never derives A.
// The matrix-vector products go through the NTT; the results are the exact products in R_q, equal
// to the schoolbook ones.
//
// All functions are pure and thread-safe; an `AmountCrs` is immutable and may be shared.
// Secret operands (witnesses, blinding seeds) are handled without branches or indexes on their
// values, and every secret intermediate is wiped before release.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/hash_builder.h"
#include "murokcore/lattice/sampling.h"
#include "primitives/blake3.h"

namespace murok::lattice {

using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAmountRows = 5;
inline constexpr std::size_t kAmountColumns = 6;
using AmountMatrix = PolyMat<kAmountRows, kAmountColumns>;

// Roles of amount commitments.
inline constexpr std::uint8_t kRoleInput = 0;
inline constexpr std::uint8_t kRoleOutput = 1;
inline constexpr std::uint8_t kRoleFee = 2;
inline constexpr std::uint8_t kRolePublicBasis = 3;

inline constexpr std::string_view kAmountDigestPrefix = "Murok-MLWE-AmountCommitment-v5";
inline constexpr std::string_view kAmountCrsDigestLabel = "mlwe.amount.crs.digest";
inline constexpr std::string_view kAmountMatrixCoeffLabel = "mlwe.amount.matrix.coeff";

// ---- digest framing ---------------------------------------------------------------------------

// The framing of the module's labelled digests (digest_bytes), built a field at a time: BLAKE3 over
// kAmountDigestPrefix (raw) and the label (prefixed); every part follows prefixed, a vector as
// `.prefixed(image_array(v))`. Copy the builder to share a prefix among many digests.
DigestBuilder digest_bytes_builder(std::string_view label);

// The digest of a label and a fixed number (at least one) of parts.
Digest32 digest_bytes(std::string_view label, std::initializer_list<common::ByteSpan> parts);

// digest_bytes("mlwe.amount.crs.digest", [u32 LE 5, CRS seed, context]).
Digest32 mlwe_amount_crs_digest(SeedView crs_seed, common::ByteSpan context);

// The 5x6 matrix in the coefficient domain: coefficient k of entry (i, j) is the BLAKE3 uniform
// residue under "mlwe.amount.matrix.coeff" of [CRS digest, LE32 i, LE32 j, LE32 k].
AmountMatrix derive_mlwe_amount_matrix_v5(SeedView crs_seed, common::ByteSpan context);

// ---- the derived CRS --------------------------------------------------------------------------

// How many derived matrices (of distinct seeds and contexts) the process keeps for new CRSs.
inline constexpr std::size_t kRecentAmountMatrices = 8;

// A CRS seed and context with their digest and the amount matrix A in the NTT domain. The digest
// is computed at once, the matrix on first use, once; copies share it. Logically immutable and safe
// to share between threads (the first use is synchronised).
class AmountCrs {
 public:
  static AmountCrs derive(SeedView crs_seed, common::ByteSpan context);

  const Seed& seed() const { return state_->seed; }
  common::ByteSpan context() const { return state_->context; }
  const Digest32& digest() const { return state_->digest; }
  // NTT-domain entries, reduced. The first call on this CRS (or a copy) derives them, or takes
  // them from another CRS of the same seed and context that derived them recently.
  const AmountMatrix& matrix_ntt() const;
  // Whether the matrix has been derived yet (by any copy).
  bool matrix_derived() const { return state_->derived.load(std::memory_order_acquire); }

  // A*v in R_q^5, coefficient domain. Constant time in v: nothing is checked, so the product
  // runs on secret witnesses and masks. REQUIRES: every member of v is reduced with domain 0
  // (the result is unspecified otherwise).
  PolyVec<kAmountRows> mul(const PolyVec<kAmountColumns>& v) const;
  // A*v + e, the commitment form. REQUIRES as for mul, and e reduced with domain 0.
  PolyVec<kAmountRows> mul_add(const PolyVec<kAmountColumns>& v, const PolyVec<kAmountRows>& e) const;

 private:
  struct State {
    Seed seed;
    common::Bytes context;
    Digest32 digest;
    std::once_flag once;
    std::atomic<bool> derived{false};
    std::shared_ptr<const AmountMatrix> matrix_ntt;  // set once, under `once`
  };
  explicit AmountCrs(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// ---- records ----------------------------------------------------------------------------------

// A public amount commitment. Equality compares every field (not constant time: public data).
struct MlweAmountCommitmentV5 {
  PolyVec<kAmountRows> commitment;  // C = A*w + e, coefficient domain, reduced
  Digest32 commitment_digest{};
  Digest32 crs_digest{};
  std::uint32_t index = 0;  // position within the list of its role
  std::uint8_t role = 0;    // kRoleInput .. kRolePublicBasis

  friend bool operator==(const MlweAmountCommitmentV5&, const MlweAmountCommitmentV5&) = default;
};

// The secret opening (w, e) of a commitment. Move-only; every polynomial is wiped when the value
// is destroyed or moved from. Printing shows a fixed redacted text, never a coefficient.
class MlweAmountWitnessV5 {
 public:
  PolyVec<kAmountColumns> witness;  // [0]: the amount polynomial, [1..5]: blinding
  PolyVec<kAmountRows> error;

  MlweAmountWitnessV5() = default;
  ~MlweAmountWitnessV5() { wipe(); }
  MlweAmountWitnessV5(MlweAmountWitnessV5&& other) noexcept;
  MlweAmountWitnessV5& operator=(MlweAmountWitnessV5&& other) noexcept;
  MlweAmountWitnessV5(const MlweAmountWitnessV5&) = delete;
  MlweAmountWitnessV5& operator=(const MlweAmountWitnessV5&) = delete;

  void wipe();
};

// Prints "MlweAmountWitnessV5 { [REDACTED secret witness/error] }", never a coefficient.
std::ostream& operator<<(std::ostream& out, const MlweAmountWitnessV5& witness);

// A commitment together with its opening.
struct CommittedAmount {
  MlweAmountCommitmentV5 commitment;
  MlweAmountWitnessV5 opening;
};

// ---- commitments ------------------------------------------------------------------------------

// The public-basis commitment: a deterministic function of its public inputs. Never fails.
CommittedAmount mlwe_commit_amount_v5(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                      std::uint64_t amount);
CommittedAmount mlwe_commit_amount_v5(std::uint8_t role, std::uint32_t index, std::uint64_t amount, SeedView crs_seed,
                                      common::ByteSpan context);
// Its vector alone (the commitment's digest is not computed, the opening is wiped): what a table of
// public commitments keeps.
PolyVec<kAmountRows> mlwe_commit_amount_vector_v5(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                                  std::uint64_t amount);
// Its opening alone (neither the vector nor the digest is computed).
MlweAmountWitnessV5 mlwe_commit_amount_opening_v5(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                                  std::uint64_t amount);
inline CommittedAmount mlwe_commit_amount_public_basis_v5(std::uint8_t role, std::uint32_t index, std::uint64_t amount,
                                                          SeedView crs_seed, common::ByteSpan context) {
  return mlwe_commit_amount_v5(role, index, amount, crs_seed, context);
}

// The blinded commitment: blinding and error also depend on the secret blinding seed.
CommittedAmount mlwe_commit_amount_v6_with_blinding_seed(const AmountCrs& crs, std::uint8_t role, std::uint32_t index,
                                                         std::uint64_t amount, SeedView blinding_seed);
CommittedAmount mlwe_commit_amount_v6_with_blinding_seed(std::uint8_t role, std::uint32_t index, std::uint64_t amount,
                                                         SeedView crs_seed, common::ByteSpan context,
                                                         SeedView blinding_seed);
inline CommittedAmount mlwe_commit_amount_confidential_v17(std::uint8_t role, std::uint32_t index,
                                                           std::uint64_t amount, SeedView crs_seed,
                                                           common::ByteSpan context, SeedView blinding_seed) {
  return mlwe_commit_amount_v6_with_blinding_seed(role, index, amount, crs_seed, context, blinding_seed);
}

// digest_bytes("mlwe.amount.commitment.digest", [role, LE32 index, image of C, CRS digest, CRS
// seed, context]).
Digest32 mlwe_amount_commitment_digest_v5(std::uint8_t role, std::uint32_t index, const PolyVec<kAmountRows>& c,
                                          const Digest32& crs_digest, SeedView crs_seed, common::ByteSpan context);

// 0 when C is reduced in the coefficient domain and both digests match the CRS seed and context;
// -2 otherwise. The matrix is not derived and the commitment is not opened.
[[nodiscard]] MurokErrorCode mlwe_amount_commitment_validate_v5(const MlweAmountCommitmentV5& commitment,
                                                                SeedView crs_seed, common::ByteSpan context);

// Sum of the inputs minus the outputs minus the fee, from zero; roles, indexes and digests are not
// looked at. REQUIRES: canonical coefficient-domain commitments (validate them first).
PolyVec<kAmountRows> mlwe_commitment_difference_v5(std::span<const MlweAmountCommitmentV5> inputs,
                                                   std::span<const MlweAmountCommitmentV5> outputs,
                                                   const MlweAmountCommitmentV5& fee);

// BLAKE3 over "Murok-MLWE-AmountCommitment-List-v5", LE64 count, then per element role, LE32
// index, image of C, commitment digest, CRS digest (no length prefixes).
Digest32 mlwe_digest_commitment_list_v5(std::span<const MlweAmountCommitmentV5> list);

// The opening scaled by x mod q polynomial by polynomial; a polynomial that is not canonical
// becomes zero instead. Opens x*C when the input opens C.
MlweAmountWitnessV5 mlwe_amount_witness_scaled_v5(const MlweAmountWitnessV5& w, std::uint64_t x);

// ---- centred norms (values reduced mod q first; |c| = min(c, q - c) lies in 0..(q-1)/2) ------

// Max |c| over the coefficients; no domain check. Branch-free, as it runs on secret sums.
std::uint64_t mlwe_poly_norm_inf(const Poly& p);
template <std::size_t K>
std::uint64_t mlwe_polyvec_norm_inf(const PolyVec<K>& v) {
  std::uint64_t norm = 0;
  for (const Poly& p : v.polys) {
    const std::uint64_t n = mlwe_poly_norm_inf(p);
    norm = ct::max(norm, n);
  }
  return norm;
}
// Sum of |c|^2, or nothing when the domain is not 0 or a coefficient exceeds q - 1.
std::optional<u128> mlwe_poly_norm_l2_sq(const Poly& p);
// True when every member is reduced with domain 0, the infinity norm is at most `linf_bound` and
// the total squared l2 norm is at most `l2_sq_bound`.
template <std::size_t K>
[[nodiscard]] bool mlwe_verify_polyvec_norm_strict(const PolyVec<K>& v, u128 l2_sq_bound, std::uint64_t linf_bound) {
  if (!validate_polyvec_coeff_domain(v) || mlwe_polyvec_norm_inf(v) > linf_bound) return false;
  u128 total = 0;
  for (const Poly& p : v.polys) {
    const u128 sq = *mlwe_poly_norm_l2_sq(p);  // present: the members were validated above
    if (total + sq < total) return false;
    total += sq;
  }
  return total <= l2_sq_bound;
}

}  // namespace murok::lattice
