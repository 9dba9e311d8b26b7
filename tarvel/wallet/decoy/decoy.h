#pragma once
// Decoys and rings: a private input hides its real output among a ring of 64 outputs of the chain.
// This module holds what every ring builder of the wallet shares: a selector over a fixed list of
// candidates, and the assembly of the real output and 63 decoys into a shuffled ring. The decoy
// record, the ring size and the age mixture are the chain's policy (state/policy/decoys.h), shared
// with the node's "getdecoys" method; the uniform draw and the shuffle are common/random.h's.
//
// Every function takes its random source (the system's by default), so tests can script the
// draws. Nothing here keeps shared state; a StaticSelector is read-only after construction and
// may serve several builds at once when its random source may.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/random.h"
#include "tarvel/state/policy/decoys.h"

namespace tarvel::decoy {

using policy::accepts_height_by_age_mixture;
using policy::DecoyRef;
using policy::kDecoysPerRing;
using policy::kRingSize;

// Too few candidates for the decoys asked; selectors may add counts after it.
inline constexpr common::Sentinel kInsufficientDecoysError{"insufficient decoys"};

// A source of decoys: the static selector below, the wallet's chain-wide selector, the node's
// "getdecoys" method through the RPC client.
class Selector {
 public:
  virtual ~Selector() = default;
  // Exactly `count` distinct decoys, none of them excluded, or an error (no partial result).
  virtual common::Result<std::vector<DecoyRef>> select_decoys(std::int64_t count,
                                                              std::span<const std::uint64_t> exclude) = 0;
};

// Draws decoys from a fixed candidate list; the tip for the age test is the greatest candidate
// height. Holds `random` by reference: it must outlive the selector.
class StaticSelector final : public Selector {
 public:
  explicit StaticSelector(std::vector<DecoyRef> candidates, common::RandomSource& random = common::os_random())
      : candidates_(std::move(candidates)), random_(random) {}

  // count <= 0 gives an empty list. At most max(count*512, candidates*4) draws; a candidate listed
  // twice is picked at most once; the picks are shuffled. Error: "insufficient decoys".
  common::Result<std::vector<DecoyRef>> select_decoys(std::int64_t count,
                                                      std::span<const std::uint64_t> exclude) override;

 private:
  std::vector<DecoyRef> candidates_;
  common::RandomSource& random_;
};

struct BuiltRing {
  std::vector<std::uint64_t> members;  // kRingSize global indexes in ring order
  std::size_t real_index = 0;          // members[real_index] is the real output
};

// The real output and its 63 decoys, shuffled, so the real position is uniform and the ring's order
// says nothing about the order the decoys were drawn in. Errors: "invalid decoy count for mandatory
// ring size" unless exactly 63 decoys; "duplicate ring member" for a repeated index (the real one
// among the decoys included).
common::Result<BuiltRing> build_ring(std::uint64_t real_gidx, std::span<const std::uint64_t> decoy_gidx,
                                     common::RandomSource& random = common::os_random());

}  // namespace tarvel::decoy
