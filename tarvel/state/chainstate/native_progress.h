#pragma once
// How far the Murok-native state reaches along the canonical chain. A block's ring payload is
// applied only after the payload of every canonical block below it, since global output indexes,
// ring membership and key-image checks all depend on that order; a block whose committed payload
// has not arrived holds back the payloads above it, stored and unapplied, until it does.

#include <cstdint>
#include <optional>

#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::chainstate {

// The first canonical block whose committed ring payload is not applied.
struct PayloadGap {
  std::int64_t height = 0;
  muroknative::Hash32 block{};
  bool operator==(const PayloadGap&) const = default;
};

struct NativeProgress {
  // Every canonical block up to here has its committed payload applied, none above it; -1 before
  // the first block.
  std::int64_t height = -1;
  std::int64_t tip_height = -1;  // the canonical chain's; -1 without a head
  std::optional<PayloadGap> gap;  // set exactly while catching_up()

  // While true, the native state lacks the payloads of the blocks above `height`: what depends on
  // the whole state (the pool's checks, the miner's template) waits.
  bool catching_up() const { return height < tip_height; }
  bool operator==(const NativeProgress&) const = default;
};

}  // namespace tarvel::chainstate
