#pragma once
// Decoys and rings: a private input hides its real output among a ring of 64 outputs of the chain.
// This module holds what every ring builder shares: uniform draws and shuffles from a random
// source, the age mixture that decides whether an output of a given height may serve as a decoy,
// a selector over a fixed list of candidates, and the assembly of the real output and 63 decoys
// into a shuffled ring. The node's "getdecoys" method uses the draw and the age mixture too.
//
// Every function takes its random source (the system's by default), so tests can script the
// draws. Nothing here keeps shared state; a StaticSelector is read-only after construction and
// may serve several builds at once when its random source may.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/random.h"
#include "tarvel/protocol/muroknative/artifact_messages.h"

namespace tarvel::decoy {

inline constexpr std::size_t kRingSize = muroknative::kMurokRingSize;
inline constexpr std::size_t kDecoysPerRing = kRingSize - 1;

// Too few candidates for the decoys asked; selectors may add counts after it.
inline constexpr common::Sentinel kInsufficientDecoysError{"insufficient decoys"};

// A candidate output: its global index, the transaction that created it and that block's height.
struct DecoyRef {
  std::uint64_t gidx = 0;
  std::array<std::uint8_t, 32> txid{};
  std::uint64_t height = 0;

  bool operator==(const DecoyRef&) const = default;
};

// A source of decoys: the static selector below, the wallet's chain-wide selector, the node's
// "getdecoys" method through the RPC client.
class Selector {
 public:
  virtual ~Selector() = default;
  // Exactly `count` distinct decoys, none of them excluded, or an error (no partial result).
  virtual common::Result<std::vector<DecoyRef>> select_decoys(std::int64_t count,
                                                              std::span<const std::uint64_t> exclude) = 0;
};

// A uniform integer in [0, n), without modulo bias: the low bit_width(n - 1) bits of a draw of
// whole bytes (little-endian), drawn again while not below n; n = 1 draws nothing.
// Error: "empty random range" for n = 0.
common::Result<std::uint64_t> crypto_rand_uint64(std::uint64_t n, common::RandomSource& random = common::os_random());

// Fisher-Yates from the end: for i = size-1 down to 1, swap i with a uniform j in [0, i]. Lists of
// 0 and 1 entries draw nothing.
template <typename T>
void crypto_shuffle(std::span<T> items, common::RandomSource& random = common::os_random()) {
  for (std::size_t i = items.size(); i-- > 1;) std::swap(items[i], items[*crypto_rand_uint64(i + 1, random)]);
}

// Whether an output at `height` may serve as a decoy when the chain's tip is at `tip`. Accepts
// without drawing when tip is 0 or below the height; otherwise one draw r below 100 decides:
// r < 20 accepts any age; r < 90 accepts ages up to floor(floor(tip*40/2)/50) + 128 (the recent
// band); the rest accepts ages of at least floor(tip/4), or any age when tip < 512 (the old band).
bool accepts_height_by_age_mixture(std::uint64_t height, std::uint64_t tip,
                                   common::RandomSource& random = common::os_random());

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
