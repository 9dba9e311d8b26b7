/*
 * Writes an outcome onto an error as a mark and reads it back, so the two functions must agree on
 * the same marks.
 */
#include "tarvel/state/mempool/tx_outcome.h"

namespace tarvel::mempool {
namespace {

inline constexpr common::Sentinel kPolicyMark{"pool policy refusal"};
inline constexpr common::Sentinel kKnownMark{"known transaction"};
inline constexpr common::Sentinel kMissingInputsMark{"missing inputs"};

}  // namespace

common::Error with_tx_outcome(TxOutcome outcome, common::Error refusal) {
  switch (outcome) {
    case TxOutcome::rule:
      // An error that already carries a mark keeps it here, and tx_outcome will still report that
      // mark.
      return refusal;
    case TxOutcome::policy:
      return common::Error::marked(kPolicyMark, std::move(refusal));
    case TxOutcome::known:
      return common::Error::marked(kKnownMark, std::move(refusal));
    case TxOutcome::missing_inputs:
      return common::Error::marked(kMissingInputsMark, std::move(refusal));
    case TxOutcome::own_failure:
      return common::own_failure(std::move(refusal));
  }
  // Reached only by a value outside the enumerators; the error then passes through as for a rule.
  return refusal;
}

TxOutcome tx_outcome(const common::Error& refusal) {
  // Our own failure decides first: a check that could not run has judged nothing.
  if (refusal.is(common::kOwnFailure)) return TxOutcome::own_failure;
  // The order matters when an error carries several marks: missing inputs wins over known, and
  // known over policy.
  if (refusal.is(kMissingInputsMark)) return TxOutcome::missing_inputs;
  if (refusal.is(kKnownMark)) return TxOutcome::known;
  if (refusal.is(kPolicyMark)) return TxOutcome::policy;
  return TxOutcome::rule;
}

}  // namespace tarvel::mempool
