#pragma once
// The send journal: the wallet's own sent transactions with their state, the owned outputs each
// one spends (its tracked inputs), and the refresh that follows every open entry through the node
// until it is confirmed or rejected.
//
// States: "built" (recorded, not yet seen by the node; the store's default), "pending" (in the
// node's memory pool), "confirmed" (in a block), "rejected" (refused for good: it can never be
// mined as it is). Callers may store others
// (the node's answer to a broadcast, "broadcast-failed"); every state but "confirmed" and
// "rejected" is open. The two final states are never queried again nor left by the refresh; a
// "confirmed" entry whose spend the chain no longer holds is open again (reopen_sends_spending).
//
// Threading: each call opens the wallet of its directory, works on its own connection and closes
// it; calls may run in several threads and processes at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::rpcclient {
class Client;
struct TxStatus;
}

namespace tarvel::wallet {

inline constexpr std::string_view kSentStateBuilt = "built";
inline constexpr std::string_view kSentStatePending = "pending";
// A sender's state for a transaction journaled before its broadcast, whose answer it has not had.
inline constexpr std::string_view kSentStateSending = "sending";
inline constexpr std::string_view kSentStateConfirmed = "confirmed";
inline constexpr std::string_view kSentStateRejected = "rejected";
// A caller's state for a transaction whose broadcast failed; open, so the refresh keeps asking.
inline constexpr std::string_view kSentStateBroadcastFailed = "broadcast-failed";
// A caller's state for a transaction built to be sent by hand (-build-only); open, so the refresh
// follows it if it is sent.
inline constexpr std::string_view kSentStateBuiltUnsent = "built-unsent";

// Whether an entry in `state` holds its tracked inputs frozen: every open state but the two whose
// inputs the sender released at once ("built-unsent", "broadcast-failed").
bool holds_inputs(std::string_view state);

// How long a send that stopped keeps what it left behind: a claim on an output without a journal
// entry, a "built" entry the node never got, a "built-unsent" entry in the status report.
inline constexpr std::chrono::seconds kStalledSendAge{600};
// The last error of a "built" entry the refresh found stopped (see refresh_ring_wallet_tx_statuses).
inline constexpr std::string_view kStoppedSendError = "the send stopped before the node took the transaction";

// How long after its creation a "broadcast-failed" entry that the node still does not know is
// given up: it becomes "rejected" and its inputs are released.
inline constexpr std::chrono::seconds kBroadcastFailedGiveUp{3600};

// Records (or replaces, by txid) a journal entry. The store fills an empty state with "built", a
// zero UpdatedAt with now and a zero CreatedAt with UpdatedAt.
[[nodiscard]] common::Status record_sent_murok_native(const std::filesystem::path& wallet_dir,
                                                      const SentTransaction& sent,
                                                      const WalletOptions& options = {});

// The newest entry (by UpdatedAt) with `key`; nullopt for a key that is blank after trimming.
[[nodiscard]] common::Result<std::optional<SentTransaction>> find_sent_murok_native_by_idempotency_key(
    const std::filesystem::path& wallet_dir, std::string_view key, const WalletOptions& options = {});

// The entry of `txid`; nullopt when the journal has none.
[[nodiscard]] common::Result<std::optional<SentTransaction>> find_sent_murok_native(
    const std::filesystem::path& wallet_dir, const Hash32& txid, const WalletOptions& options = {});

// Rewrites state, LastStatus and LastError of the entry of `txid` and sets its UpdatedAt to now.
[[nodiscard]] common::Status update_sent_murok_native_state(const std::filesystem::path& wallet_dir,
                                                            const Hash32& txid, std::string_view state,
                                                            std::string_view last_status,
                                                            std::string_view last_error,
                                                            const WalletOptions& options = {});

// The tracked inputs of `txid` in ascending gidx: gidx, amount (0 when the output row is gone),
// key image and is_frozen = true.
[[nodiscard]] common::Result<std::vector<OwnedOutput>> list_ring_wallet_sent_inputs_for_tx(
    const std::filesystem::path& wallet_dir, const Hash32& txid, const WalletOptions& options = {});

// Freezes again, under the claim each was tracked with, the tracked inputs of `txid` that are
// neither spent nor frozen: what a send whose claims were released before its entry was written
// still spends.
[[nodiscard]] common::Status hold_sent_inputs(const std::filesystem::path& wallet_dir, const Hash32& txid,
                                              const WalletOptions& options = {});

// The last error of a "confirmed" entry whose spend the chain no longer holds.
inline constexpr std::string_view kSpendLeftChainError = "the block that held it left the chain";

// After a reorganisation, before the wallet takes back or deletes the spent outputs of `gidxs`:
// every "confirmed" entry that spent one of them (its spender, or tracking it) becomes "pending"
// with LastError kSpendLeftChainError, so that the refresh asks the node about it again instead of
// marking its inputs spent once more; the node's answer ends it (refresh_ring_wallet_tx_statuses).
// Each records now as when it was reopened (SentTransaction::reopened_at): from then on it is
// waited for as a new send is (stalled_sends.h: refusal_wait_start). The number of entries
// reopened. Errors: the store's.
[[nodiscard]] common::Result<int> reopen_sends_spending(SQLiteStore& store, const std::vector<std::uint64_t>& gidxs);
// Whether the entry is one reopen_sends_spending opened again and the chain has not settled since:
// "pending" with a reopen time.
bool reopened_pending(const SentTransaction& entry);

// The spend on chain of one of the tracked inputs of the send `txid` by another transaction, as the
// wallet's sync records it from the chain's key images (mark_outputs_spent_on_chain: its height and
// its spender known; take_back_spends_off_chain takes it back when its block leaves): while that
// block stands, the send can never be mined. nullopt when none is recorded: a spend naming the send
// itself (as the journal settles it) or one whose height or spender is not known is none. Reads
// only. Errors: the store's.
[[nodiscard]] common::Result<std::optional<ChainSpend>> input_spent_elsewhere(SQLiteStore& store, const Hash32& txid);

// Freezes again, under the claim it was tracked with, each output of `gidxs` that an entry holding
// its inputs (holds_inputs) tracks, at whatever gidx it stands now, unless it is spent or frozen:
// an output whose spend the chain took back, or that a scan found again after its row was deleted,
// while its spend may still be mined from the pool, is not offered to another send. Errors: the
// store's.
[[nodiscard]] common::Status hold_outputs_of_open_sends(SQLiteStore& store, const std::vector<std::uint64_t>& gidxs);

// Unfreezes the tracked inputs of `txid` that are not spent and still frozen under the claim they
// were tracked with (the tracked-input rows stay); an output another build claimed since is left
// alone.
[[nodiscard]] common::Status clear_ring_wallet_frozen_for_tx(const std::filesystem::path& wallet_dir,
                                                             const Hash32& txid, const WalletOptions& options = {});

// Follows the newest `limit` entries (all when limit <= 0, newest UpdatedAt first) through the
// node's "gettxstatus": "mempool_v21" -> "pending", "chain" and "chain_muroknative" -> "confirmed"
// (tracked inputs spent at the reported height, key images of the raw transaction scanned),
// "rejected" for a final reason (rpcclient::refusal_standing) -> "rejected" (tracked inputs
// unfrozen); any other location, and "rejected" for a passing reason, keep the state (the wallet's
// sync sends such a transaction again, stalled_sends.h). An entry
// is written when its state or its LastStatus changes (LastError = the node's reason), counting 1;
// a reconcile counts 1 more. Final entries are not queried: a confirmed one is reconciled again
// (spent height kept) and counts 1, a rejected one has its inputs unfrozen again and counts nothing.
// A "broadcast-failed" entry that the node reports "not_found" once kBroadcastFailedGiveUp has
// passed since its creation (now from options.clock) becomes "rejected" and its inputs are released.
// A "built" entry that the node reports "not_found" once kStalledSendAge has passed since its
// creation, none of whose inputs a running process holds (options.process_running), was left by a
// send that stopped before or during its broadcast: it becomes "broadcast-failed" with LastError
// kStoppedSendError and its inputs are released. It is never sent from here (its sender may have
// reported a failure, after which a retry pays twice); as "broadcast-failed" it is still followed,
// in case the node took it after all, and given up by the rule above.
// A failed query or side effect skips the entry, as does an entry `leave` takes (its caller follows
// it). Errors: "nil rpc client", the wallet's opening, the journal's listing.
using SentFilter = std::function<bool(const SentTransaction&)>;
[[nodiscard]] common::Result<int> refresh_ring_wallet_tx_statuses(const rpcclient::Client* client,
                                                                  const std::filesystem::path& wallet_dir, int limit,
                                                                  const WalletOptions& options = {},
                                                                  const SentFilter& leave = {});

// The refresh above of one entry, on the wallet's open `store`; the number of changes made.
int refresh_ring_wallet_tx_status(const rpcclient::Client& client, SQLiteStore& store, const SentTransaction& entry,
                                  const WalletOptions& options = {});
// The same by the node's answer `status` about an open entry, which the caller asked for.
int refresh_ring_wallet_tx_status(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                                  const WalletOptions& options = {});
// Whether that refresh, given the node's answer `status` now, would write anything (reads only):
// so a caller that must take a lease to write can ask first.
bool refresh_would_change(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                          const WalletOptions& options = {});
// Whether it would close the open entry "rejected" and let go of its inputs (reads only): so a
// caller can say what that means before it happens.
bool refresh_would_close(SQLiteStore& store, const SentTransaction& entry, const rpcclient::TxStatus& status,
                         const WalletOptions& options = {});

// The location the node gives a transaction in a block of the private chain.
inline constexpr std::string_view kMinedLocation = "chain_muroknative";
// Settles the entry of a transaction the chain holds, the spender of an output recorded spent at
// `height`, whatever its state (a sender's "rejected" included: the chain has the last word), as the
// refresh settles one the node reports in a block: "confirmed" with LastStatus kMinedLocation and
// no LastError (a "confirmed" entry is not written again), its tracked inputs spent at `height`.
// Errors: the store's, writing the state.
[[nodiscard]] common::Status settle_mined_send(SQLiteStore& store, const SentTransaction& entry, std::uint64_t height);

}  // namespace tarvel::wallet
