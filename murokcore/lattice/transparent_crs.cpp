/*
 * Binds the public inputs of a reference string into one digest and lays out the byte context for
 * its amount matrix. derive fills in the values and the digest, and verify hashes the stored
 * values again and compares. amount_matrix does not call verify, so a caller that received the
 * value from elsewhere has to do that first.
 */
#include "murokcore/lattice/transparent_crs.h"

#include <algorithm>

#include "murokcore/lattice/hash_builder.h"

namespace murok::lattice {

Seed default_crs_anchor() {
  constexpr std::string_view kAnchor = "Murok-NUMS-anchor-v1-test-seed!!";
  static_assert(kAnchor.size() == 32);
  Seed anchor;
  std::copy(kAnchor.begin(), kAnchor.end(), anchor.begin());
  return anchor;
}

Digest32 derive_nums_crs_digest(std::uint32_t parameter, std::uint32_t version, SeedView seed, SeedView anchor) {
  const Digest32 amount_crs_digest = mlwe_amount_crs_digest(seed, common::as_bytes(kTransparentCrsReference));
  return DigestBuilder("Murok-NUMS-Transparent-CRS-v1")
      .u32(kDerivedCrsFormat)
      .u32(parameter)
      .u32(version)
      .u32(kAmountRows)
      .u32(kAmountColumns)
      .raw(seed)
      .raw(anchor)
      .raw(amount_crs_digest)
      .finalize();
}

VerifiableCrs VerifiableCrs::derive(std::uint32_t parameter, std::uint32_t version, SeedView seed, SeedView anchor) {
  VerifiableCrs crs;
  std::copy(anchor.begin(), anchor.end(), crs.anchor.begin());
  std::copy(seed.begin(), seed.end(), crs.seed.begin());
  crs.digest = derive_nums_crs_digest(parameter, version, seed, anchor);
  // format keeps its default, the same constant that the digest hashes, so a derived value
  // verifies at once.
  crs.parameter = parameter;
  crs.version = version;
  return crs;
}

VerifiableCrs VerifiableCrs::derive_default(std::uint32_t parameter, SeedView seed) {
  return derive(parameter, kDefaultCrsVersion, seed, default_crs_anchor());
}

bool VerifiableCrs::verify() const {
  // The digest hashes the constant format, not the stored one, so only this direct comparison
  // notices a changed format field.
  return format == kDerivedCrsFormat && derive_nums_crs_digest(parameter, version, seed, anchor) == digest;
}

common::Bytes VerifiableCrs::matrix_context(common::ByteSpan context) const {
  constexpr std::string_view kLabel = "Murok-Transparent-CRS-MatrixContext-v1";
  static_assert(kLabel.size() == 38);
  common::Bytes out(kMatrixContextHeaderSize + context.size());
  std::uint8_t* p = out.data();
  std::copy(kLabel.begin(), kLabel.end(), p);
  // The offsets follow from the field sizes: 38 label bytes, three 4-byte integers up to 50, 32
  // bytes each for anchor and digest up to 114, then 8 length bytes up to 122.
  common::store_le32(p + 38, format);
  common::store_le32(p + 42, parameter);
  common::store_le32(p + 46, version);
  std::copy(anchor.begin(), anchor.end(), p + 50);
  std::copy(digest.begin(), digest.end(), p + 82);
  common::store_le64(p + 114, context.size());
  std::copy(context.begin(), context.end(), p + kMatrixContextHeaderSize);
  return out;
}

AmountMatrix VerifiableCrs::amount_matrix(common::ByteSpan context) const {
  return derive_mlwe_amount_matrix_v5(seed, matrix_context(context));
}

}  // namespace murok::lattice
