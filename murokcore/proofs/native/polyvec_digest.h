#pragma once
// Digests of rank-2 polynomial vectors: one vector (the fold's final commitment) and an ordered,
// labelled list of them (the ring root over the 64 ring leaves, and the fold's level digests).
// Both hash the vectors' raw images (Poly's 2049-byte image, member after member); the framing is
// consensus material shared with every peer and stored proof.
// Pure functions and plain values, safe on any number of threads.

#include <cstdint>
#include <span>
#include <string_view>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::proofs::native {

using lattice::Poly;
using lattice::PolyVec;

// The label of the ring root: digest_polyvec_list(kRingLeavesLabel, the 64 leaves in ring order).
inline constexpr std::string_view kRingLeavesLabel = "ring.leaves";

// BLAKE3("Murok-v3-polyvec-digest" ‖ LE64(21) ‖ "fold.final.commitment" ‖ image(v)). The image is
// hashed as stored: nothing is checked, nothing fails.
Digest digest_polyvec(const PolyVec<2>& v);

// BLAKE3("Murok-v3-polyvec-list-digest" ‖ LE64(|label|) ‖ label ‖ LE64(n) ‖ for each item i:
// LE64(i) ‖ image(item i)). -4 (MUROK_MP_ERR_DOMAIN) at the first item with a member that is not in
// the coefficient domain with every coefficient at most q - 1. An empty list hashes the label and
// the count 0.
Expected<Digest> digest_polyvec_list(std::string_view label, std::span<const PolyVec<2>> items);

// The same digest fed one item at a time, for lists that are not contiguous (every other element
// of a fold level). Items are staged and hashed in large pieces, which lets BLAKE3 take its wide
// path over whole chunks. A plain value.
class PolyVecListDigest {
 public:
  // Absorbs the prefix, the label and the item count.
  PolyVecListDigest(std::string_view label, std::uint64_t count);

  // Absorbs the next item under its index. -4, absorbing nothing, when a member is not in the
  // coefficient domain and reduced. REQUIRES: fewer than `count` items added so far.
  [[nodiscard]] MurokErrorCode add(const PolyVec<2>& item);
  // REQUIRES: `count` items added.
  Digest finalize() const;

 private:
  DigestBuilder digest_;
  common::Bytes staged_;  // framed items not yet hashed
  std::uint64_t count_;
  std::uint64_t next_index_ = 0;
};

}  // namespace murok::proofs::native
