#pragma once
// What sends that stopped or were lost leave behind, tidied by the wallet's sync: claims on outputs
// that a send made and never journaled (it was killed while building, or between its build and its
// record), and transfers the node took and then lost (a node restarted with an empty pool). Without
// this, the first refuses every later send for good ("wallet has frozen inputs") and the second
// never confirms and holds its inputs for good.
//
// Neither ever sends a transfer its sender may have reported as failed: only entries whose sender
// is waiting on the node ("sending", "pending") are sent again, from the raw transaction the journal
// keeps; a sender's "failed" or "canceled", like every other state, is left alone.
//
// A re-send is refused for good only by a final refusal (rpcclient::refusal_standing), or, once the
// transfer is kRefusedSendGiveUp old, by one about the transaction; either way only when the node,
// asked again, does not hold it. A transfer confirmed in a block that then left the chain counts
// its age from that moment, as a new send would: its parent may be put back by the same switch and
// mined again, and the node's park offers it to the pool until then. A node that cannot judge now
// (catching up, a failed read) never ends a transfer.
//
// Threading: each call opens the wallet of its directory for itself and closes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet {

// The shortest time between two sends of one lost transfer.
inline constexpr std::chrono::seconds kRebroadcastInterval{600};
// How long after its creation (or after its block left the chain, see refusal_wait_start) a transfer
// that the node keeps refusing for a reason about it (a pool conflict, a missing ring member, an
// eviction) is waited for.
inline constexpr std::chrono::seconds kRefusedSendGiveUp{7200};
// The LastStatus of an entry closed by a re-send's refusal.
inline constexpr std::string_view kResendRefusedStatus = "resend-refused";

// Whether sending the transaction again may place it: the node does not hold it and no final
// refusal stands against it ("not_found", no location, or "rejected" for a passing reason).
bool resend_may_place(const rpcclient::TxStatus& status);
// When the wait for a transfer the node refuses for a reason about it started (Unix seconds): the
// later of its creation and the last time its block left the chain (SentTransaction::reopened_at).
std::int64_t refusal_wait_start(const SentTransaction& entry);
// Whether a re-send refused with `standing`, of a transfer waited for since `wait_start` (Unix
// seconds, refusal_wait_start), ends it at `now`, once the node, asked again, does not hold it: a
// final refusal always, one about the transaction from kRefusedSendGiveUp on, one of a node that
// cannot judge never.
bool resend_refusal_ends(rpcclient::RefusalStanding standing, std::int64_t wait_start, std::int64_t now);

// The frozen, unspent outputs with their claims, gidx ascending. Errors: the wallet's opening, the
// listing's.
[[nodiscard]] common::Result<std::vector<FrozenClaim>> list_frozen_claims(const std::filesystem::path& wallet_dir,
                                                                          const WalletOptions& options = {});

// Releases every claim that no journal entry holds (no entry tracking the output holds its inputs,
// see holds_inputs) and that is not among `kept` (outputs the caller's own records still hold for a
// send), made kStalledSendAge ago or more (a claim without a time counts as old), whose
// process no longer runs (options.process_running; a claim without a process counts as ended). A
// claim renewed meanwhile is kept. Returns the gidx released, ascending; now from options.clock.
// Errors: the wallet's opening, the claims' listing, a release's.
[[nodiscard]] common::Result<std::vector<std::uint64_t>> release_abandoned_claims(
    const std::filesystem::path& wallet_dir, const WalletOptions& options = {},
    const std::set<std::uint64_t>& kept = {});

// Whether the entry is one a re-send may take: "sending" or "pending".
bool may_send_again(const SentTransaction& entry);

// Whether the node, whose last word on the transaction was that it held it (`last_location`
// "mempool_v21") or had refused it for a passing reason ("rejected" with a `last_reason` that is not
// final), now answers that it does not know it ("not_found"): it lost the transaction, or forgot
// its refusal, and refused nothing.
bool node_lost_it(std::string_view last_location, std::string_view last_reason, const rpcclient::TxStatus& now);
// Whether the node's last word, as above, may show it losing the transaction: a "mempool_v21" or a
// "rejected" for a passing reason.
bool node_held_it(std::string_view last_location, std::string_view last_reason);

// When a transaction the node does not hold may be sent again.
enum class ResendTiming {
  not_due,
  due,      // the first time, then once kRebroadcastInterval has passed since the last re-send
  at_once,  // inside the interval, as the node held it and lost it; at most once per interval
};
// The timing of the entry's re-send at `now` (Unix seconds), `node_lost_it` telling whether the node
// held the transaction and lost it (see node_lost_it): a node that keeps refusing is asked once
// per kRebroadcastInterval, one that lost what it held is sent the transaction again at once.
ResendTiming resend_timing(const SentTransaction& entry, std::int64_t now, bool node_lost_it);
// The timing of the entry's re-send at `now` given the node's answer `status` about it now: not_due
// unless may_send_again takes the entry, it has a raw transaction and resend_may_place allows it;
// otherwise resend_timing, whether the node lost it read from the entry's last status and error.
ResendTiming resend_timing_by_node(const SentTransaction& entry, const rpcclient::TxStatus& status, std::int64_t now);

// Records that the entry of `txid` was sent again now, with the node's refusal (or empty) and
// whether it went at once, as SQLiteStore::note_rebroadcast. Errors: the wallet's opening, the
// store's.
[[nodiscard]] common::Status note_murok_native_rebroadcast(const std::filesystem::path& wallet_dir, const Hash32& txid,
                                                           std::string_view refusal, bool at_once = false,
                                                           const WalletOptions& options = {});

// One transfer sent again: `asked` the node's answer about it just before (by which it went);
// `sent` holds the node's refusal when it refused; `ended` when that refusal ends the transfer;
// `at_once` when it went inside the interval because the node lost it.
struct Rebroadcast {
  Hash32 txid{};
  rpcclient::TxStatus asked{};
  common::Status sent;
  bool ended = false;
  bool at_once = false;
};

// Why a transaction the node answered `asked` about was sent again, as the lines that report a
// re-send end: " at once: the node held it and lost it" when it went `at_once`; ": the node had
// refused it for a passing reason: <reason>" when the node still records such a refusal; else
// ": the node had lost it".
std::string resend_cause(bool at_once, const rpcclient::TxStatus& asked);

// One journal entry, on the wallet's open `store`: when may_send_again takes it, it has a raw
// transaction, resend_may_place allows it by the node's answer now and resend_timing at `now` is not
// not_due (whether the node lost it read from the entry's last status and error: run it before the
// journal's refresh overwrites them), it is sent again and the try recorded
// (SQLiteStore::note_rebroadcast); `ended` says whether a refusal ends it (resend_refusal_ends from
// refusal_wait_start), which the caller does with close_refused_resend. Nullopt when nothing was
// sent (a failed status query included).
std::optional<Rebroadcast> resend_if_lost(const rpcclient::Client& client, SQLiteStore& store,
                                          const SentTransaction& entry, std::int64_t now);
// Closes the entry of a re-send whose refusal ended it (`tried.ended`) "rejected" (LastStatus
// kResendRefusedStatus, LastError the refusal) and unfreezes the tracked inputs its claim still
// holds. Errors: the store's, writing the state (the inputs are then left alone).
[[nodiscard]] common::Status close_refused_resend(SQLiteStore& store, const Rebroadcast& tried);

// resend_if_lost over the newest `limit` journal entries (all when limit <= 0), each one a refusal
// ends closed (close_refused_resend): the wallet's sync's way with transfers the node lost. Errors:
// "nil rpc client", the wallet's opening, the journal's listing.
[[nodiscard]] common::Result<std::vector<Rebroadcast>> rebroadcast_lost_transfers(
    const rpcclient::Client* client, const std::filesystem::path& wallet_dir, int limit,
    const WalletOptions& options = {});

}  // namespace tarvel::wallet
