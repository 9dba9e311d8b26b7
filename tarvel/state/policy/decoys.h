#pragma once
// What both ends of "getdecoys" share: the record of a decoy candidate, the ring size, and the age
// mixture that decides whether an output of a given height may serve as a decoy. The node's method
// and the wallet's selectors draw by the same rule, so a ring's decoys look alike wherever they
// were drawn.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/random.h"
#include "tarvel/protocol/muroknative/artifact_messages.h"

namespace tarvel::policy {

inline constexpr std::size_t kRingSize = muroknative::kMurokRingSize;
inline constexpr std::size_t kDecoysPerRing = kRingSize - 1;

// A candidate output: its global index, the transaction that created it and that block's height.
struct DecoyRef {
  std::uint64_t gidx = 0;
  std::array<std::uint8_t, 32> txid{};
  std::uint64_t height = 0;

  bool operator==(const DecoyRef&) const = default;
};

// Whether an output at `height` may serve as a decoy when the chain's tip is at `tip`. Accepts
// without drawing when tip is 0 or below the height; otherwise one draw r below 100 decides:
// r < 20 accepts any age; r < 90 accepts ages up to floor(floor(tip*40/2)/50) + 128 (the recent
// band); the rest accepts ages of at least floor(tip/4), or any age when tip < 512 (the old band).
bool accepts_height_by_age_mixture(std::uint64_t height, std::uint64_t tip,
                                   common::RandomSource& random = common::os_random());

}  // namespace tarvel::policy
