#pragma once
// Transfer rows: creation in "queued" with the walk to the state the creator asked for, lookups, the
// lists of the service and of the public chain view, and the three updates, which move a transfer
// only along the table of transfer_state.h. Each update reads the stored state and writes in one
// transaction holding the write lock, its walk included (every step checks its own move), so of two
// racers (threads or processes) moving one transfer to a final state exactly one succeeds and the
// other is refused, and an update applies whole or not at all.
//
// Errors: "illegal transfer transition <stored state as stored> -> <canonical target>" (nothing
// written), "unknown transfer state <target quoted>", kNotFoundError for an update of an id that no
// row has; database errors as they come.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/list_pages.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// The causes of the two transition refusals, for callers that tell them apart.
inline constexpr common::Sentinel kIllegalTransferTransitionError{"illegal transfer transition"};
inline constexpr common::Sentinel kUnknownTransferStateError{"unknown transfer state"};

// A limit of 0 or less asks list_recent_public_transfers for this many rows.
inline constexpr int kDefaultPublicTransfers = 8;

// What an update reports. The state is canonicalised; how empty texts and zero numbers are taken
// (kept or written) is said by each update.
struct TransferProgress {
  std::string_view state{};
  std::string_view last_status{};
  std::string_view last_error{};
  std::string_view txid{};
  std::uint64_t fee = 0;
  std::uint64_t vweight = 0;
  common::Time confirmed_at{};  // the zero time: none given
};

inline constexpr std::string_view kTransferIntentTakenError =
    "transfer intent already recorded with another transaction";

// Inserts the transfer in "queued" with empty status and error texts and no
// confirmation; then, when the record carries a status, an error, a txid, a raw
// transaction, a fee, a weight or a confirmation time, writes those (texts and
// numbers only when not empty or zero); then walks it to the record's
// canonicalised state, all in one transaction. A second transfer of one
// merchant with the same non-empty idempotency key fails on the insert and adds
// no row; an unknown state leaves the row "queued" with its fields and is
// refused. A transfer bound to a transfer intent is refused with
// kTransferIntentTakenError, adding nothing, when a transfer of another txid is
// bound to it already.
[[nodiscard]] common::Status create_transfer(Db db, const Transfer& transfer);

// Deletes the transfer while it is "queued" without a txid: the withdrawal of a creation that
// recorded it and then could not start it, in the transaction that deletes its attempts
// (transfer_attempts.h), so its idempotency key is free again. Errors: kNotFoundError when no such
// row is left (one that moved on is kept).
[[nodiscard]] common::Status delete_queued_transfer(Db db, std::string_view id);

// The single-record reads below and the lists read every column but the raw transaction, which can
// run to megabytes a row and which no answer carries: their transfers carry an empty raw_tx_hex.
[[nodiscard]] common::Result<std::optional<Transfer>> get_transfer(Db db, std::string_view id);
// get_transfer with the raw transaction: the one read for what sends it (again).
[[nodiscard]] common::Result<std::optional<Transfer>> get_transfer_with_raw_tx(Db db, std::string_view id);
// The merchant's transfer with exactly the trimmed key; a blank key answers nothing without a query.
[[nodiscard]] common::Result<std::optional<Transfer>> find_transfer_by_idempotency(Db db,
                                                                                 std::string_view merchant_id,
                                                                                 std::string_view key);
// One of the merchant's transfers with exactly the trimmed txid; a blank txid answers nothing.
[[nodiscard]] common::Result<std::optional<Transfer>> find_transfer_by_txid(Db db, std::string_view merchant_id,
                                                                            std::string_view txid);
// Every transfer, of any merchant, whose txid is exactly `txid`, oldest first (none for a blank one).
[[nodiscard]] common::Result<std::vector<Transfer>> list_transfers_by_txid(Db db, std::string_view txid);
// The same for each of `txids` at once, in one query: every transfer whose txid is one of them
// (blank ones name none), oldest first.
[[nodiscard]] common::Result<std::vector<Transfer>> list_transfers_by_txids(Db db, std::span<const std::string> txids);
// The merchant's transfers in every state, in list order (list_pages.h).
[[nodiscard]] common::Result<std::vector<Transfer>> list_transfers(Db db, std::string_view merchant_id);
// A page of them: at most `rows`, after `after` (from the newest when nothing).
[[nodiscard]] common::Result<ListPage<Transfer>> list_transfers_page(Db db, std::string_view merchant_id,
                                                                    const std::optional<ListPosition>& after,
                                                                    int rows = kListPageRows);
// The merchant's transfers that are not "confirmed", "failed" or "canceled" (exactly, as stored), in
// list order, read through an index that holds only such rows: what a runtime pass moves on, at a
// cost that does not grow with the settled ones.
[[nodiscard]] common::Result<std::vector<Transfer>> list_open_transfers(Db db, std::string_view merchant_id);
// Transfers of every merchant whose stored state is "confirmed", "pending" or "preparing" and whose
// amount is above 0, newest first by confirmation time (update time while unconfirmed), at most
// `limit` (kDefaultPublicTransfers when 0 or less). Of these, preparation transfers are dropped
// afterwards (a key holding ":prepare:", a status or error holding "preparation", any case), so the
// answer may hold fewer rows; it is not refilled.
[[nodiscard]] common::Result<std::vector<Transfer>> list_recent_public_transfers(Db db, int limit);

// The node's progress. A direct move (or the same state) sets state, status and error, and the
// txid, fee, weight and confirmation time only when given (non-empty, above 0, set); queued to
// pending or confirmed walks there; anything else is refused.
[[nodiscard]] common::Status update_transfer_status(Db db, std::string_view id, const TransferProgress& progress);

// The workflow's move (preparation, split payment, cancel): a direct move or the same state only,
// never a walk. Sets state, status and error. When `workflow_json` is not blank, or the target is
// "preparing", "failed" or "canceled", the transfer's preparation jobs take the target state (and
// the workflow JSON when not empty), in the same transaction: a failure there fails the update.
[[nodiscard]] common::Status update_transfer_workflow(Db db, std::string_view id, std::string_view state,
                                                      std::string_view last_status, std::string_view last_error,
                                                      std::string_view workflow_json);

// A built or broadcast transaction. A direct move (or the same state) writes every field as given,
// empty and zero included; queued to pending or confirmed first writes the given txid, raw hex, fee
// and weight (when non-empty or above 0) with status and error, then walks; anything else is
// refused.
[[nodiscard]] common::Status update_transfer_execution(Db db, std::string_view id, const TransferProgress& progress,
                                                       std::string_view raw_tx_hex);

}  // namespace tarvel::merchant
