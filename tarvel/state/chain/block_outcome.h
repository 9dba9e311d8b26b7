#pragma once
// What a refusal of the chain says about the block it refused, for whoever must judge the block's
// sender. The outcome travels with the error itself, set where the check fails: an unknown parent
// and a branch forking deeper than the reorganisation limit refuse with their sentinels below,
// every failure of this node is marked common::kOwnFailure (its store, a library call, a record it
// wrote that no longer reads), and every other refusal is a rule the block breaks. No caller needs
// to read an error's text, so rewording a message cannot change how a peer is judged.

#include <cstdint>

#include "common/error.h"

namespace tarvel::chain {

enum class BlockOutcome : std::uint8_t {
  rule,            // the block breaks a consensus rule, or descends from a block that does
  stale,           // no rule broken, but its branch forks deeper than this node reorganises
  missing_parent,  // its parent is unknown: it may be valid once the parent arrives
  own_failure,     // this node failed; nothing is known against the block
};

inline constexpr common::Sentinel kUnknownPrevError{"unknown prev"};
inline constexpr common::Sentinel kReorgTooDeepError{"reorg too deep"};
// A block whose stored ancestor broke a rule as it was attached (it is refused before it is stored).
inline constexpr common::Sentinel kDescendsFromInvalidError{"block descends from an invalid block"};
// The block itself broke a rule as it was attached, earlier.
inline constexpr common::Sentinel kMarkedInvalidError{"block marked invalid"};

BlockOutcome block_outcome(const common::Error& refusal);

}  // namespace tarvel::chain
