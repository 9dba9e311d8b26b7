#pragma once
// What a refusal of the chain says about the block it refused, for whoever must judge the block's
// sender. The outcome travels with the error itself, set where the check fails: an unknown parent
// and a branch forking deeper than the reorganisation limit refuse with their sentinels below,
// every failure of this node is marked common::kOwnFailure (its store, a library call, a record it
// wrote that no longer reads), and every other refusal is a rule the block breaks. No caller needs
// to read an error's text, so rewording a message cannot change how a peer is judged.

#include <cstdint>

#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::chain {

enum class BlockOutcome : std::uint8_t {
  rule,            // the block breaks a consensus rule, or descends from a block that does
  stale,           // no rule broken, but its branch forks deeper than this node reorganises
  missing_parent,  // its parent is unknown: it may be valid once the parent arrives
  own_failure,     // this node failed; nothing is known against the block
};

inline constexpr common::Sentinel kUnknownPrevError{"unknown prev"};
// What a switch refused for its depth would have done: the height it was going to, its fork (the
// highest block of the new branch on the canonical chain), the blocks it would have disconnected,
// and the limit they exceed.
struct TooDeepSwitch {
  std::int64_t target_height = 0;
  hash::Hash fork{};
  std::int64_t fork_height = 0;
  std::int64_t disconnect = 0;
  std::int64_t limit = 0;

  bool operator==(const TooDeepSwitch&) const = default;
};
// "reorg too deep", carrying what the switch would have done: error.value_of(kReorgTooDeepError).
inline constexpr common::ValueMark<TooDeepSwitch> kReorgTooDeepError{"reorg too deep"};
common::Error reorg_too_deep(const TooDeepSwitch& refused);
// A block whose stored ancestor broke a rule as it was attached (it is refused before it is stored).
inline constexpr common::Sentinel kDescendsFromInvalidError{"block descends from an invalid block"};
// The block itself broke a rule as it was attached, earlier.
inline constexpr common::Sentinel kMarkedInvalidError{"block marked invalid"};

BlockOutcome block_outcome(const common::Error& refusal);

}  // namespace tarvel::chain
