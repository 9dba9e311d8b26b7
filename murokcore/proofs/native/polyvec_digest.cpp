/*
 * Hashes polynomial vectors, singly or as a labelled list. The list form writes each item's index
 * and images into a staging buffer, which goes to the hash when full; finalize hashes what is
 * left. The contiguous list function runs through the same incremental class, so both give one
 * digest.
 */
#include "murokcore/proofs/native/polyvec_digest.h"

#include <cassert>

namespace murok::proofs::native {
namespace {

constexpr std::string_view kPolyVecDigestPrefix = "Murok-v3-polyvec-digest";
constexpr std::string_view kPolyVecListDigestPrefix = "Murok-v3-polyvec-list-digest";
constexpr std::string_view kFinalCommitmentLabel = "fold.final.commitment";

// An 8-byte index and two 2049-byte images: 4106 bytes.
constexpr std::size_t kFramedItemSize = 8 + 2 * lattice::kPolyImageSize;
// Sixteen framed items (64 KiB) per BLAKE3 update.
constexpr std::size_t kStagedItems = 16;

}  // namespace

Digest digest_polyvec(const PolyVec<2>& v) {
  return DigestBuilder(kPolyVecDigestPrefix).prefixed(kFinalCommitmentLabel).raw(lattice::image_array(v)).finalize();
}

PolyVecListDigest::PolyVecListDigest(std::string_view label, std::uint64_t count)
    : digest_(kPolyVecListDigestPrefix), count_(count) {
  // The count is hashed ahead of the items, so a caller must know it before adding the first.
  digest_.prefixed(label).u64(count);
  staged_.reserve(kStagedItems * kFramedItemSize);
}

MurokErrorCode PolyVecListDigest::add(const PolyVec<2>& item) {
  assert(next_index_ < count_);
  // Must come before the buffer grows and the index advances, so that a refused item changes
  // nothing and another can take its index.
  if (!lattice::validate_polyvec_coeff_domain(item)) return MUROK_MP_ERR_DOMAIN;
  const std::size_t at = staged_.size();
  staged_.resize(at + kFramedItemSize);
  common::store_le64(staged_.data() + at, next_index_++);
  for (std::size_t m = 0; m < 2; ++m)
    lattice::write_image(item[m], staged_.data() + at + 8 + m * lattice::kPolyImageSize);
  if (staged_.size() == kStagedItems * kFramedItemSize) {
    digest_.raw(staged_);
    staged_.clear();
  }
  return MUROK_OK;
}

Digest PolyVecListDigest::finalize() const {
  assert(next_index_ == count_);
  // Works on a copy, so the object keeps its state and a second call gives the same digest.
  DigestBuilder rest = digest_;
  return rest.raw(staged_).finalize();
}

Expected<Digest> digest_polyvec_list(std::string_view label, std::span<const PolyVec<2>> items) {
  PolyVecListDigest digest(label, items.size());
  for (const PolyVec<2>& item : items)
    if (const MurokErrorCode rc = digest.add(item); rc != MUROK_OK) return std::unexpected(rc);
  return digest.finalize();
}

}  // namespace murok::proofs::native
