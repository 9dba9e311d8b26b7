/*
 * Binds a CRS seed and anchor to a parameter and version by hashing twice: an inner digest of the
 * seed under the amount-commitment label feeds an outer digest under the NUMS label. Deriving and
 * verifying share that outer hash.
 */
#include "murokcore/proofs/verifiable_crs.h"

#include <string_view>

namespace murok::proofs {
namespace {

constexpr std::uint32_t kMatrixRows = 5;
constexpr std::uint32_t kMatrixColumns = 6;

// The amount commitment's CRS digest for the context "transparent-crs-reference".
Digest amount_crs_digest(const Seed32& seed) {
  std::uint8_t rows[4];
  common::store_le32(rows, kMatrixRows);
  return DigestBuilder("Murok-MLWE-AmountCommitment-v5")
      .prefixed("mlwe.amount.crs.digest")
      .prefixed(rows)
      .prefixed(seed)
      .prefixed("transparent-crs-reference")
      .finalize();
}

}  // namespace

Seed32 default_crs_anchor() {
  constexpr std::string_view kAnchor = "Murok-NUMS-anchor-v1-test-seed!!";
  // The copy fills an uninitialised array, so the text must have exactly as many bytes as the
  // array.
  static_assert(kAnchor.size() == 32);
  Seed32 anchor;
  std::copy(kAnchor.begin(), kAnchor.end(), anchor.begin());
  return anchor;
}

Digest derive_nums_crs_digest(std::uint32_t parameter, std::uint32_t version, const Seed32& seed,
                                const Seed32& anchor) {
  return DigestBuilder("Murok-NUMS-Transparent-CRS-v1")
      .u32(1)
      .u32(parameter)
      .u32(version)
      .u32(kMatrixRows)
      .u32(kMatrixColumns)
      .raw(seed)
      .raw(anchor)
      .raw(amount_crs_digest(seed))
      .finalize();
}

VerifiableCrs VerifiableCrs::derive(std::uint32_t parameter, std::uint32_t version, const Seed32& seed,
                                    const Seed32& anchor) {
  // Fields are filled by position, anchor before seed, while the parameters come seed first; both
  // have the same type, so a swap would still compile.
  return VerifiableCrs{anchor, seed, derive_nums_crs_digest(parameter, version, seed, anchor), 1, parameter, version};
}

VerifiableCrs VerifiableCrs::derive_default(std::uint32_t parameter, const Seed32& seed) {
  return derive(parameter, 5, seed, default_crs_anchor());
}

bool VerifiableCrs::verify() const {
  // The hash takes in a constant 1 for the format, not the stored field, so a changed format has
  // to be caught here.
  return format == 1 && derive_nums_crs_digest(parameter, version, seed, anchor) == digest;
}

}  // namespace murok::proofs
