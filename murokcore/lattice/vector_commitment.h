#pragma once
// The lattice vector commitment v12: a vector of PolyVec<5> entries is folded with public,
// hash-derived coefficients into one PolyVec<5> (the root value), and three digests bind the vector,
// the coefficients, the caller's statement and the root value. A linear opening gives the value of a
// public linear form over the vector, bound to the root by digests. Both are verified "explicitly",
// by recomputing them from the entries. The v13 inner-product argument over the same vectors is in
// vector_commitment_ipa.h.
//
// Scalars are u64 values; "mod q" is the remainder in [0, q). A canonical entry is a PolyVec<5>
// whose members are all in the coefficient domain with every coefficient at most q - 1. Every
// digest is plain BLAKE3 (32 bytes) over the listed fields; a PolyVec enters as its raw image
// (10,245 bytes for a PolyVec<5>). Labels, framing and order are consensus material.
//
// The module has its own `digest_bytes` framing (prefix kDigestPrefix); it lives in this namespace so
// that it cannot be confused with the amount commitment's or the range proof's framings.
//
// All functions are pure and thread-safe; nothing here is secret.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/core.h"

namespace murok::lattice::vector_commitment {

using Entry = PolyVec<5>;
using Entries = std::span<const Entry>;
using Coefficients = std::span<const std::uint64_t>;

inline constexpr std::uint32_t kRootVersion = 12;
inline constexpr std::string_view kDigestPrefix = "Murok-Lattice-Vector-Commitment-v12";
inline constexpr std::string_view kCoefficientsDigestLabel = "Murok-Lattice-Vector-Commitment-v12/coefficients";
inline constexpr std::string_view kVectorDigestLabel = "Murok-Lattice-Vector-Commitment-v12/vector";
inline constexpr std::string_view kCoefficientDerivationLabel = "derive-generator-coefficients";
inline constexpr std::string_view kCoefficientRejectionLabel = "vector.commitment.coefficient.v13.rejection";
// The coefficient label every root is committed under.
inline constexpr std::string_view kRootCoefficientLabel = "murok.range.cbit.vector.v12";
inline constexpr std::string_view kRootCrsLabel = "root-crs";
inline constexpr std::string_view kRootDigestLabel = "root-digest";
inline constexpr std::string_view kLinearOpeningLabel = "linear-opening";

// What a root and its openings are bound to: the caller's statement digest, a 32-byte CRS digest
// and a context of any length (borrowed).
struct CommitmentStatement {
  Digest32 statement_digest{};
  Digest32 crs_digest{};
  common::ByteSpan context;
};

// The v12 root.
struct VectorCommitmentRootV12 {
  Digest32 vector_digest{};
  Digest32 root_crs_digest{};
  Digest32 root_digest{};
  Entry root_value;  // sum of coefficient_i * entry_i
  std::uint32_t version = kRootVersion;
  std::uint32_t length = 0;  // number of committed entries

  friend bool operator==(const VectorCommitmentRootV12&, const VectorCommitmentRootV12&) = default;
};

// A v12 linear opening: value = sum of form_i * entry_i.
struct VectorLinearOpeningV12 {
  Digest32 coefficients_digest{};
  Digest32 value_digest{};
  Digest32 opening_digest{};
  Entry value;
  std::uint32_t length = 0;

  friend bool operator==(const VectorLinearOpeningV12&, const VectorLinearOpeningV12&) = default;
};

// ---- digests ----------------------------------------------------------------------------------

// BLAKE3(kDigestPrefix || LP(label) || LP(part)...), LP(x) = u64 LE length || x; the part count is
// not hashed.
Digest32 digest_bytes(std::string_view label, std::span<const common::ByteSpan> parts);
inline Digest32 digest_bytes(std::string_view label, std::initializer_list<common::ByteSpan> parts) {
  return digest_bytes(label, std::span<const common::ByteSpan>(parts.begin(), parts.size()));
}
// BLAKE3(kCoefficientsDigestLabel || u64 count || each coefficient mod q as u64).
Digest32 vector_coefficients_digest_v12(Coefficients coefficients);

// ---- arithmetic -------------------------------------------------------------------------------

// sum of coefficient_i mod q * entry_i from the zero PolyVec<5>. -4 when the lists differ in length
// or an entry is not canonical.
Expected<Entry> linear_eval_v12(Entries entries, Coefficients coefficients);
// With h = n / 2: out[j] = y * entries[j] + x * entries[h + j], for j < h (scalar_mul_polyvec and
// polyvec_add_assign). `out` may be the first half of `entries` itself, so that a prover folds its
// values in place round after round. REQUIRES: n <= entries.size(), h <= out.size().
void fold_values_v13(Entries entries, std::size_t n, std::uint64_t x, std::uint64_t y, std::span<Entry> out);
// With h = n / 2: result j = (c_j * a + c_{h+j} * b) mod q, every operand reduced first.
// REQUIRES: n <= coefficients.size().
std::vector<std::uint64_t> fold_coefficients_v13(Coefficients coefficients, std::size_t n, std::uint64_t a,
                                                 std::uint64_t b);
// a^-1 mod q by Fermat (a^(q-2)); none for a multiple of q.
std::optional<std::uint64_t> mod_inv_q(std::uint64_t a);

// ---- the v12 commitment and its openings ------------------------------------------------------

// Coefficient i = hash_to_nonzero_scalar_fq(kCoefficientRejectionLabel, [label, sd, crs, context,
// u32 i, d_i]) with d_i = digest_bytes(kCoefficientDerivationLabel, [label, sd, crs, context, u32 i]);
// every coefficient lies in [1, q - 1].
std::vector<std::uint64_t> derive_vector_commitment_coefficients_v12(std::size_t count, std::string_view label,
                                                                     const CommitmentStatement& statement);

// The root over `entries` (any count, zero included). -4 when an entry is not canonical.
Expected<VectorCommitmentRootV12> commit_polyvec_vector_v12(Entries entries, const CommitmentStatement& statement);
// 0 when `root` equals the root recomputed from `entries`; -2 for another version or length or any
// differing field; the recomputation's -4 passes through.
[[nodiscard]] MurokErrorCode verify_polyvec_vector_root_explicit_v12(Entries entries,
                                                                     const VectorCommitmentRootV12& root,
                                                                     const CommitmentStatement& statement);

// The opening of `root` at `form` under `label`. -4 when the form, the entries and the root's length
// disagree or an entry is not canonical.
Expected<VectorLinearOpeningV12> open_polyvec_linear_v12(Entries entries, Coefficients form,
                                                         const VectorCommitmentRootV12& root, std::string_view label,
                                                         const CommitmentStatement& statement);
// 0 when `opening` is the opening recomputed from `entries`; -2 when the lengths disagree, the root
// does not verify or a field differs; the recomputation's -4 passes through.
[[nodiscard]] MurokErrorCode verify_polyvec_linear_opening_explicit_v12(Entries entries, Coefficients form,
                                                                        const VectorCommitmentRootV12& root,
                                                                        const VectorLinearOpeningV12& opening,
                                                                        std::string_view label,
                                                                        const CommitmentStatement& statement);
// The same for a root that verify_polyvec_vector_root_explicit_v12 has accepted over these entries
// and this statement: the root is not recomputed, so a caller checking several openings of one root
// derives it once.
[[nodiscard]] MurokErrorCode verify_polyvec_linear_opening_of_verified_root_v12(Entries entries, Coefficients form,
                                                                                const VectorCommitmentRootV12& root,
                                                                                const VectorLinearOpeningV12& opening,
                                                                                std::string_view label,
                                                                                const CommitmentStatement& statement);

}  // namespace murok::lattice::vector_commitment
