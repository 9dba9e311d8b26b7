#pragma once
// What a refusal of a memory pool says about the transaction, for whoever must judge its sender.
// The outcome travels with the error itself, set where the check fails: the pools mark their
// refusals with with_tx_outcome (the text stays as it is), every failure of this node is marked
// common::kOwnFailure wherever it happens (the store, the verifier), and every refusal left
// unmarked is a rule the transaction breaks. No caller needs to read an error's text, so rewording
// a message cannot change how a peer is judged.

#include <cstdint>

#include "common/error.h"

namespace tarvel::mempool {

enum class TxOutcome : std::uint8_t {
  rule,            // the transaction breaks a consensus rule
  policy,          // this node's pool declines it for now: fee rate, cost or size policy, a full pool,
                   // or a pooled transaction that spends the same key image
  known,           // already pooled, or its key image is already spent on the chain
  missing_inputs,  // it names a ring member this node does not know (yet)
  own_failure,     // this node failed; nothing is known against the transaction
};

// `refusal` with its text and causes unchanged, marked with `outcome` (a rule needs no mark).
common::Error with_tx_outcome(TxOutcome outcome, common::Error refusal);
TxOutcome tx_outcome(const common::Error& refusal);

}  // namespace tarvel::mempool
