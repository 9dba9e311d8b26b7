#pragma once
// How the node refused a transaction handed to it. The node says so only in the words of its
// JSON-RPC refusal, so the client reads those words once, where the answer arrives, into a kind
// that travels with the error as a mark (its text unchanged, kept under every wrap); every caller
// switches on the kind and none reads the text again.

#include <optional>
#include <string_view>

#include "common/error.h"

namespace tarvel::rpcclient {

enum class TxRefusal {
  key_image_spent_on_chain,  // an input's key image is spent on the chain: a rebuild may help
  key_image_in_pool,         // a pooled transaction spends the same key image; its spend may still fail
  ring_member_mismatch,      // a ring member's commitment is not the one in the node's output set
  too_large,                 // over the node's weight or size policy
  rejected,                  // any other refusal the node answered
};

// The kind of the node's refusal `message`, by the first rule that holds:
//   key_image_spent_on_chain  the lower-cased text holds "duplicate key image" or "key_image_chain_conflict"
//   key_image_in_pool         ... "key_image_mempool_conflict", "duplicate murok nullifier" or "linking tag"
//   ring_member_mismatch      ... "ring member commitment missing from output set" or "verify_murok_ring_members"
//   too_large                 the text as written holds "tx too large" or "weight:"
//   rejected                  anything else
TxRefusal classify_tx_refusal(std::string_view message);

// `refusal`, the node's JSON-RPC refusal of a transaction, carrying its kind.
common::Error with_tx_refusal(common::Error refusal);

// The kind carried by `error` or an error it wraps; nullopt when the node answered no refusal (the
// request failed before or without an answer, or the failure was never the node's).
std::optional<TxRefusal> tx_refusal_of(const common::Error& error);

}  // namespace tarvel::rpcclient
