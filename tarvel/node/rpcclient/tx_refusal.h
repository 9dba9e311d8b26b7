#pragma once
// How the node refused a transaction handed to it. The node says so only in the words of its
// JSON-RPC refusal, so the client reads those words once, where the answer arrives, into a kind
// and a standing that travel with the error as marks (its text unchanged, kept under every wrap);
// every caller switches on them and none reads the text again. The reason of a "rejected" status
// is the same record in other clothes, read by refusal_standing where the status is judged.

#include <optional>
#include <string_view>

#include "common/error.h"

namespace tarvel::rpcclient {

enum class TxRefusal {
  key_image_spent_on_chain,  // an input's key image is spent on the chain: a rebuild may help
  already_held,              // the node holds this very transaction already: it was handed over before
  key_image_in_pool,         // a pooled transaction spends the same key image; its spend may still fail
  ring_member_mismatch,      // a ring member's commitment is not the one in the node's output set
  too_large,                 // over the node's weight or size policy
  rejected,                  // any other refusal the node answered
};

// The kind of the node's refusal `message`, by the first rule that holds:
//   key_image_spent_on_chain  the lower-cased text holds "duplicate key image" or "key_image_chain_conflict"
//   already_held              ... "dup_mempool" or "already in mempool"
//   key_image_in_pool         ... "key_image_mempool_conflict", "duplicate murok nullifier" or "linking tag"
//   ring_member_mismatch      ... "ring member commitment missing from output set" or "verify_murok_ring_members"
//   too_large                 the text as written holds "tx too large" or "weight:"
//   rejected                  anything else
TxRefusal classify_tx_refusal(std::string_view message);

// How long the node's refusal of a transaction stands. Its pool answers a submission's refusal and
// the reason of a "rejected" status from one record, "<stage>: <cause>", so both read the same way.
enum class RefusalStanding {
  final,              // at a stage the pool marks final (mempool::kFinalStages): it can never be
                      // mined as it is, so what it holds may be let go
  about_tx,           // passing, about the transaction as the node sees it now: a pool conflict,
                      // already pooled, evicted for room, a ring member or the artifact, the
                      // migration policy; it may still be mined
  node_cannot_judge,  // passing, and says nothing about the transaction: the node's native state
                      // is catching up, a key-image read failed, or it has no native pool
};

// The standing of the node's refusal `reason`: final when it begins with a final stage and ": ";
// node_cannot_judge when it begins with "native state catching up", "key_image_chain_lookup: " or
// "muroknative mempool unavailable"; about_tx otherwise (an empty reason included).
RefusalStanding refusal_standing(std::string_view reason);

// `refusal`, the node's JSON-RPC refusal of a transaction, carrying its kind and its standing.
common::Error with_tx_refusal(common::Error refusal);

// The kind carried by `error` or an error it wraps; nullopt when the node answered no refusal (the
// request failed before or without an answer, or the failure was never the node's).
std::optional<TxRefusal> tx_refusal_of(const common::Error& error);

// The standing carried by `error` or an error it wraps; nullopt exactly when tx_refusal_of is.
std::optional<RefusalStanding> refusal_standing_of(const common::Error& error);

}  // namespace tarvel::rpcclient
