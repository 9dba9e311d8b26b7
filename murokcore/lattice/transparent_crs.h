#pragma once
// The verifiable description of the transparent ("nothing up my sleeve") common reference string:
// a public seed and anchor bound to a parameter and version by the NUMS digest, and the byte
// context from which its amount matrix is derived. Nobody knows a trapdoor of a matrix that
// everybody derives from public data. The transaction statement recomputes the digest before it
// trusts a CRS. Plain values; every function is pure and thread-safe.

#include <cstdint>

#include "common/bytes.h"
#include "murokcore/lattice/amount_commitment.h"

namespace murok::lattice {

// The amount-commitment context whose CRS digest the NUMS digest includes.
inline constexpr std::string_view kTransparentCrsReference = "transparent-crs-reference";
inline constexpr std::uint32_t kDerivedCrsFormat = 1;
inline constexpr std::uint32_t kDefaultCrsVersion = 5;
inline constexpr std::size_t kMatrixContextHeaderSize = 122;  // matrix_context without the caller's bytes

// The public default anchor "Murok-NUMS-anchor-v1-test-seed!!" (32 bytes).
Seed default_crs_anchor();

// BLAKE3 over "Murok-NUMS-Transparent-CRS-v1", LE32 format 1, parameter, version, rows 5, columns
// 6, the seed, the anchor and the amount CRS digest of the seed under kTransparentCrsReference.
Digest32 derive_nums_crs_digest(std::uint32_t parameter, std::uint32_t version, SeedView seed, SeedView anchor);

struct VerifiableCrs {
  Seed anchor{};
  Seed seed{};  // the seed the amount matrix is derived from
  Digest32 digest{};
  std::uint32_t format = kDerivedCrsFormat;
  std::uint32_t parameter = 0;  // bound into the digest; the statement requires its own value
  std::uint32_t version = 0;

  static VerifiableCrs derive(std::uint32_t parameter, std::uint32_t version, SeedView seed, SeedView anchor);
  // derive with kDefaultCrsVersion and the default anchor.
  static VerifiableCrs derive_default(std::uint32_t parameter, SeedView seed);

  // False for a format other than 1 (without hashing); otherwise whether `digest` is the NUMS
  // digest of the stored fields.
  [[nodiscard]] bool verify() const;

  // "Murok-Transparent-CRS-MatrixContext-v1", LE32 format, parameter, version, anchor, digest,
  // LE64 len(context), context: 122 + context.size() bytes. The seed is not part of it.
  common::Bytes matrix_context(common::ByteSpan context) const;

  // The coefficient-domain amount matrix of `seed` under matrix_context(context).
  AmountMatrix amount_matrix(common::ByteSpan context) const;

  friend bool operator==(const VerifiableCrs&, const VerifiableCrs&) = default;
};

}  // namespace murok::lattice
