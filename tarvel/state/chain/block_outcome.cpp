#include "tarvel/state/chain/block_outcome.h"

namespace tarvel::chain {

common::Error reorg_too_deep(const TooDeepSwitch& refused) {
  return common::Error::marked(kReorgTooDeepError, refused, common::Error(kReorgTooDeepError));
}

BlockOutcome block_outcome(const common::Error& refusal) {
  // Our own failure decides first: a check that could not run has judged nothing.
  if (refusal.is(common::kOwnFailure)) return BlockOutcome::own_failure;
  if (refusal.is(kUnknownPrevError)) return BlockOutcome::missing_parent;
  if (refusal.is(kReorgTooDeepError)) return BlockOutcome::stale;
  return BlockOutcome::rule;
}

}  // namespace tarvel::chain
