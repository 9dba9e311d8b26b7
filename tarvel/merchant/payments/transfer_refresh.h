#pragma once
// Moving a transfer on after its transaction went to the node, and stopping one that has not gone
// yet.
//
// A refresh asks the node where the transaction is and writes the answer into the transfer, its
// reservations and the wallet's send journal. A transaction the node lost, or refused for a passing
// reason, is sent again from the same bytes (lost_sends.h): only a final refusal, or the drop two
// hours (kTransferDropAge) after the transfer's creation on a fresh refusal about the transaction
// (or with nothing to send), fails it. Every move to "failed" lets go of what the transfer held in
// the same refresh: its reservations released, its journal entry closed "rejected", its inputs'
// frozen marks cleared, so the money can be spent again. A split parent has no transaction of its
// own and is refreshed through its children. A transfer still "queued" without a txid was left by a
// creation that stopped before its build was recorded: nothing of it can have reached the node, and
// the refresh fails it. A "preparing" transfer is left to its advance, which alone settles a final
// it recorded, inside the wallet's lease.
//
// Every move a refresh makes is announced: "transfer.confirmed" and "transfer.failed" are emitted in
// the transaction that writes the move, by the refresh that made it (transfer_moves.h), so racing
// refreshes announce a move once and a stop never separates the two.
//
// A cancel runs inside the wallet's lease (kind "cancel"), so it never overlaps a preparation step
// or a split in flight, and writes "canceled" before it lets go of anything: should the transfer
// have moved on meanwhile the store refuses the write and nothing is released. Even then it only
// releases the hold of a transaction the node does not hold; money that may still arrive keeps its
// inputs frozen. A recorded final is settled first, and the cancel goes through only once that
// final was refused for good: while it may still be mined the cancel is refused and changes
// nothing.
//
// Threading: any task. A refresh takes no lease except for a transfer a stop left behind: a split
// parent left "preparing", whose children it follows under the wallet's lease (kind
// "split-refresh"), and a transfer left "queued", settled under it (kind "interrupted-refresh").
// Either is skipped as a wait when the calling thread already holds that lease.

#include <optional>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/wallet_locks.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::merchant {

inline constexpr common::Sentinel kTransferNotFoundError{"transfer not found"};
inline constexpr common::Sentinel kTransferNotOwnedError{"transfer not owned by merchant"};
inline constexpr common::Sentinel kTransferNotCancelableError{"only queued/preparing transfers can be canceled"};
inline constexpr common::Sentinel kSplitAlreadyPaidError{"split payment has broadcast children and cannot be canceled"};
inline constexpr common::Sentinel kFinalMayBeMinedError{
    "the transfer's final transaction may still be mined; it cannot be canceled now, try again later"};

inline constexpr std::string_view kCanceledStatus = "user-canceled";
// What a transfer left "queued" without a txid is settled with.
inline constexpr std::string_view kInterruptedStatus = "interrupted-before-broadcast";
inline constexpr std::string_view kInterruptedError = "interrupted before broadcast: nothing was sent";
inline constexpr std::string_view kCanceledError = "automatic preparation canceled by user; locked outputs released";

// What a refresh learned. `transfer` is the transfer after the refresh (as loaded when nothing was
// written); `tx_status` the node's answer after the drop rewrite; `split` the details of a split
// parent's refresh. Either status is none when the node was not asked.
struct TransferRefresh {
  std::optional<Transfer> transfer{};
  std::optional<rpcclient::TxStatus> tx_status{};
  std::optional<WorkflowDetails> split{};
  std::optional<common::Error> error{};
};

// Whether `transfer` is a split parent a stop cut short: "preparing", no txid, a split group and no
// preparation workflow. Nothing advances such a parent; refresh_transfer settles it.
bool is_interrupted_split_parent(const Service& service, const Transfer& transfer);

// Refreshes the merchant's transfer from the node; a "sending" one whose creation stopped before
// writing its outcome is completed first (complete_stopped_creation, transfer_creation.h), so that
// "transfer.created" precedes the move. Without a txid: a "pending" transfer, a "failed" one with a
// split group (answered with its children, nothing written), or a "preparing" one with a split group
// and no preparation workflow, is refreshed as a split parent (refresh_split_transfer); a "queued" one (a split parent
// only while none of its children started) is settled under the wallet's lease as "failed" with kInterruptedStatus and
// kInterruptedError, its open attempts and its split group failing with it, "transfer.failed" emitted and a [WARN] line
// naming it logged; any other, and any "preparing" one, is returned as loaded with no status and
// nothing written. With one, a "pending" or "sending" transfer follows follow_awaited_tx (its drop
// age kTransferDropAge from its creation): held "confirmed" in a block, else "pending"; ended
// "failed"; waiting keeps the state. Another state becomes "confirmed" in a block and "pending" in
// the pool; but a row whose last error is what the runtime pass said of it (payout_verdicts.h), which
// the answer leaves in its state and in no block, is not written: answered as it was, with the node's
// status. Status, error, txid, fee and weight follow the node (kept when it gives none); the
// transfer's active reservations become "spent" in a block, "released" when failed, "broadcasted"
// otherwise; a move to "failed" closes the journal entry "rejected" and unfreezes its inputs, and
// otherwise the entry takes the transfer's state, but for an entry its sender closed (anything but
// "sending" and "pending") while the transaction is still awaited: that stays closed, never to be
// sent again. A move to "confirmed" emits "transfer.confirmed", one to "failed" "transfer.failed", by the refresh that
// made it. Errors: kTransferNotFoundError, kTransferNotOwnedError, the txid's hex, the wallet
// record's, the node's (nothing written), the store's ("illegal transfer transition ..."; nothing
// written), the split refresh's, the lease's.
[[nodiscard]] TransferRefresh refresh_transfer(const Service& service, std::string_view merchant_id,
                                               std::string_view transfer_id);

// Cancels the merchant's transfer that is exactly "queued" or (trimmed, any case) "preparing":
// under the wallet's lease, a recorded final is settled first (settle_recorded_final); a transfer
// that moved on with it is refused with kTransferNotCancelableError, and one whose final is still
// recorded (not refused for good: it may still be mined) with kFinalMayBeMinedError, nothing changed.
// Then state "canceled" with kCanceledStatus and kCanceledError is written (the preparation job and
// the split group follow), with "transfer.canceled" in the same transaction (by the cancel that
// made the move); then the holds of the last preparation stage's transaction and of the transfer's
// own are released (cancel_wallet_tx_locks) for each the node answers it does not hold; a failed
// lookup keeps the hold. The wallet is synced; the stored transfer. Errors: kTransferNotFoundError,
// kTransferNotOwnedError, kTransferNotCancelableError, kFinalMayBeMinedError, "wallet not found for
// transfer", kSplitAlreadyPaidError for a split parent a child of which reached the node, the
// lease's, the store's ("illegal transfer transition ..." when the transfer moved on meanwhile: then
// nothing is released).
[[nodiscard]] common::Result<Transfer> cancel_transfer(const Service& service, std::string_view merchant_id,
                                                       std::string_view transfer_id);

}  // namespace tarvel::merchant
