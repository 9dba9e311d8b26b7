#pragma once
// Sending one transaction built from a server-side wallet: written to the wallet's send journal
// first, broadcast, and the node's answer written back, so that the wallet's refresh follows every
// transaction the node may hold and releases the inputs of every one it does not. Shared by the
// preparation stages and the final send of a prepared transfer.
//
// Threading: REQUIRES the caller holds the wallet's workflow lease.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/wallet/fee/ring_send.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// The ring send of the transfer `transfer_id` from `wallet` (wallet::build_ring_send through the
// service's builds). A build the wallet refused because another send took one of its inputs
// (wallet::kInputClaimLostError) is logged with the transfer, the output and what holds it.
// REQUIRES: the caller holds the wallet's lease.
[[nodiscard]] common::Result<wallet::RingSend> build_transfer_send(const Service& service,
                                                                   const wallet::WalletRef& wallet,
                                                                   std::string_view transfer_id,
                                                                   const wallet::RingSendRequest& request);

// A text member of a broadcast status object; empty when absent or not a text.
std::string broadcast_text(const wallet::BroadcastStatus& status, std::string_view key);

// The state a sent transaction takes from its status object, its "location" compared exactly:
// "chain" or "chain_muroknative" → "confirmed", "rejected" with a final reason
// (rpcclient::refusal_standing) → "failed", "mempool_v21" → "pending", anything else (a "rejected"
// for a passing reason, such as an eviction, included) "pending" when "accepted" is true, else
// "sending".
std::string_view state_after_broadcast(const wallet::BroadcastStatus& status);

// The last status a transfer shows after the broadcast: the location, else the status's "state".
std::string status_after_broadcast(const wallet::BroadcastStatus& status);

// The state text of a broadcast whose answer was lost and whose transaction the node did not report.
inline constexpr std::string_view kUnknownOutcomeState = "broadcast-outcome-unknown";

// The status object of a broadcast whose answer was lost and whose transaction the node did not
// report (wallet::kBroadcastOutcomeUnknown): not accepted, state "broadcast-outcome-unknown", the
// txid asked for and the error as reason. It reads as "sending" (state_after_broadcast).
wallet::BroadcastStatus unknown_outcome_status(std::string_view txid_hex, const common::Error& error);

// One transaction to send and journal.
struct JournaledTx {
  wallet::Hash32 txid{};
  std::string_view raw_hex{};
  std::string_view recipient{};
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::string_view memo{};
  std::string_view idempotency_key{};
  std::string_view build_status{};  // the entry's last status until the node answers
};

// The journal entry of `tx` before its broadcast: state "sending", the build status as last status.
wallet::SentTransaction journal_entry_of(const JournaledTx& tx);

// Journals `tx` ("sending"; when that fails, the build is released and the error returned, nothing
// sent), broadcasts it (send_and_check) and records the
// answer:
// - taken, or refused while the node, asked again, holds the txid (the status object is then its
//   status, tx_status_to_map): the entry takes state_after_broadcast, the location and the
//   reason, save that a "failed" one is closed "rejected" with its inputs released; the status
//   object;
// - answer lost and the node does not know the txid: the entry stays "sending" (its inputs frozen,
//   the refresh settles it) and the call succeeds with unknown_outcome_status, because the node
//   may still mine it: reporting a failure would free inputs that may be spent and invite a
//   second payment;
// - refused, and asked again the node does not hold it: the entry becomes "rejected" /
//   "broadcast-failed" / the error, its inputs are released at once (nothing of it reached anyone),
//   and the broadcast's error is returned.
// A journal update after the broadcast that fails is logged as a warning naming the txid; a failed
// release is not reported (the journal refresh releases the inputs again).
[[nodiscard]] common::Result<wallet::BroadcastStatus> send_journaled(const Service& service,
                                                                     const wallet::WalletRef& wallet,
                                                                     const JournaledTx& tx);

}  // namespace tarvel::merchant
