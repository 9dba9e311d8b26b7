#pragma once
// The wallet operations many parts of the merchant service share: syncing one wallet record and
// reporting changes of its status as events, telling whether the service holds the wallet's files,
// the status shown for a wallet whose keys stay with the client, and the ownership check before any
// wallet operation.
//
// A record is client-held unless its folder holds "ringwallet.json": the service keeps addresses
// and public records only, so for those the status is a fixed "waiting for unlock" report. A folder
// that does hold a wallet (placed there by an operator) is opened as the service's wallet options
// say (Service::wallet_options) and synced from the node.
//
// Status changes: the service remembers a fingerprint of each wallet's last reported status in
// memory (empty at start), so the first sync of a wallet after a start reports once, and later
// syncs report only a change of one of the six fingerprinted values. The compare-and-store is one
// step under the service's mutex; the event is emitted after it is released.
//
// Threading: any number of tasks at once; no wallet lease is taken here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/wallet/status/status.h"

namespace tarvel::merchant {

using WalletStatus = wallet::StatusMap;

// Outputs fetched per batch when the service syncs a wallet, and sent transactions it follows.
inline constexpr std::uint64_t kWalletSyncBatch = 512;
inline constexpr int kWalletRefreshLimit = 50;

inline constexpr std::string_view kWaitingForKeysReason =
    "wallet private keys are not stored on this VPS; waiting for client-side unlock/import";

// A count of a wallet status ("pending_outgoing", "frozen_outputs", "spendable_outputs"): a signed
// or unsigned integer (saturating at the signed range); anything else or a missing key, 0. The
// report holds no fractions, so a count is never truncated.
std::int64_t status_count(const WalletStatus& status, std::string_view key);
// An amount of a wallet status ("balance"): a non-negative integer; anything else 0.
std::uint64_t status_amount(const WalletStatus& status, std::string_view key);

// Whether the record's folder (trimmed, not empty) holds "ringwallet.json": false for a client-held
// wallet (no folder set, or a folder or file that does not exist); an error when the file cannot be
// checked (a loop of links, an I/O error, a folder that may not be searched), which says nothing
// either way: such a wallet is neither synced nor taken for client-held until it can be checked.
[[nodiscard]] common::Result<bool> wallet_secrets_available(const WalletRecord& record);

// The eleven-key status of a client-held wallet: "wallet_id", "wallet_label", "address" (empty
// without a record), "wallet_kind" (the record's, or "non_custodial" when it has none),
// "state" "waiting_for_unlock", "secret_storage" "client-held-only", "balance_available" and
// "spendable_available" false, "requires_unlock" and "requires_client_wallet" true, and
// "_status_error": `reason`, or a fixed hint when it is blank.
WalletStatus non_custodial_waiting_status(const WalletRecord* record, std::string_view reason);

// "balance|spendable_outputs|checkpoint_height|checkpoint_gidx|pending_outgoing|frozen_outputs",
// each value's plain text, "<nil>" for a missing key; empty without a status.
std::string wallet_fingerprint(const WalletStatus* status);

// Emits "wallet.status_changed" (payload "wallet_id", "wallet_label", "wallet_kind", "address",
// "status") when the status's fingerprint differs from the wallet's last reported one; whether it
// did. Nothing without a record or a status.
bool emit_wallet_status_if_changed(const Service& service, const WalletRecord* record, const WalletStatus* status);

// What one sync gave: the status (empty on an error), the outputs this sync discovered (also on an
// error: those found before it), and the error.
struct WalletSyncOutcome {
  WalletStatus status;
  std::uint64_t discovered = 0;
  common::Status result;
};

// Refreshes the kWalletRefreshLimit most recently updated sent transactions of the wallet in `dir`
// by the node's answers, as every refresh of merchantd's does: an entry the sync reopened as its
// block left the chain is left to the runtime pass's journal repair, which says what that means for
// the payout naming it before the wallet's rule lets go of it (journal_repair.h). Its outcome is
// ignored: what a failure leaves is refreshed next time.
void refresh_sent_transactions(const Service& service, const std::filesystem::path& dir);

// Syncs the record: with wallet files, a sync from the node (batches of kWalletSyncBatch), when
// asked the refresh of its sent transactions (refresh_sent_transactions), the release of claims
// that stopped sends left (wallet::release_abandoned_claims: no journal entry, 10 minutes old,
// their process gone; each freed output logged), then the wallet's report; without them, the
// waiting status (kWaitingForKeysReason) and no discovered outputs. Either status is reported
// (emit_wallet_status_if_changed). Errors: "wallet not found" without a record; wallet files that
// cannot be checked (wallet_secrets_available; no status reported); the ring wallet's and the
// node's, unchanged.
WalletSyncOutcome sync_wallet_record(const Service& service, const WalletRecord* record, bool refresh_sent);

// The answer to a request for the wallet `wallet_id` of which nothing was made because another
// process held the wallet's database past the busy wait (`cause` is wallet::kDatabaseHeldError):
// "wallet <id> is busy: its database is held by another process", with `cause` kept behind it. One
// [WARN] line names the wallet, what was not made (`unmade`: "quote", "payout with key ...") and
// the cause.
common::Error held_wallet_answer(const Service& service, std::string_view wallet_id, std::string_view unmade,
                                 const common::Error& cause);

// The merchant's wallet record, in any state ("deleted" included). Errors: "wallet not found" (also
// when the store fails), "wallet not owned by merchant".
[[nodiscard]] common::Result<WalletRecord> must_merchant_wallet(const Service& service, std::string_view merchant_id,
                                                                std::string_view wallet_id);

}  // namespace tarvel::merchant
