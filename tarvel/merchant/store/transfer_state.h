#pragma once
// The seven canonical states of a transfer and the moves between them. "confirmed", "failed" and
// "canceled" are final. Older words that rows may hold map onto the canonical ones, and every check
// canonicalises both ends first, so such rows behave as their canonical state.
//
//   direct moves                     from queued, also reachable by a walk through the states
//   queued    -> preparing, sending, failed, canceled      between: pending, confirmed
//   preparing -> sending, pending, confirmed, failed, canceled
//   sending   -> pending, confirmed, failed
//   pending   -> confirmed, failed
// A move to the same state is always allowed.

#include <string>
#include <string_view>

namespace tarvel::merchant {

inline constexpr std::string_view kTransferQueued = "queued";
inline constexpr std::string_view kTransferPreparing = "preparing";
inline constexpr std::string_view kTransferSending = "sending";
inline constexpr std::string_view kTransferPending = "pending";
inline constexpr std::string_view kTransferConfirmed = "confirmed";
inline constexpr std::string_view kTransferFailed = "failed";
inline constexpr std::string_view kTransferCanceled = "canceled";

// `word` trimmed and lower-cased, then mapped: "" and "building" to "queued", "built" to "sending",
// "mempool" and "mempool_v21" to "pending", "chain" and "chain_muroknative" to "confirmed",
// "rejected" to "failed", "cancelled" to "canceled"; canonical words stay, any other word is
// returned trimmed and lower-cased.
std::string canonical_transfer_state(std::string_view word);

// One of the seven canonical states, as written (no canonicalisation).
bool is_canonical_transfer_state(std::string_view state);

// Whether `from` may move to `to` in one step (the table above, or the same state).
bool valid_transfer_transition(std::string_view from, std::string_view to);

// Whether `to` is reachable from `from`: a direct move, or queued to pending or confirmed through
// the states between.
bool can_advance_transfer(std::string_view from, std::string_view to);

}  // namespace tarvel::merchant
