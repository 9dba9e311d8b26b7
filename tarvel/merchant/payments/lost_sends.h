#pragma once
// Sending again a transaction of the service that the node does not hold (a node restarted with an
// empty pool, or a service stopped between its record and its broadcast): the same raw transaction,
// so the same txid and key images, which can never pay twice. The bytes come from the wallet's send
// journal, or, when the journal lacks the entry (the stop came before it was written), from the
// caller, who then has the entry written first so that the wallet's claim on the inputs is held and
// its refresh follows the transaction.
//
// The first re-send of a transaction is immediate; after that at most one per
// wallet::kRebroadcastInterval, recorded in the journal as the wallet's own sync records it, each
// with a line in the store's log. An entry that its sender closed or reported ended (anything but
// "sending" and "pending", the merchant's "failed" and "canceled" included) is never sent again.
//
// Threading: takes the wallet's workflow lease (or runs in the caller's, when this thread holds
// it): a re-send racing a creation's own broadcast would make the node refuse that broadcast as a
// duplicate, and the creation would then fail a payout that sits in the pool.

#include <functional>
#include <optional>
#include <string_view>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/send/stalled_sends.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// A transaction of the service that the node answered "not_found" (or an empty location) for.
struct LostTx {
  const WalletRecord& wallet;
  wallet::Hash32 txid{};
  std::string_view owner_id{};  // the transfer the transaction pays, for the lease and the log
  // The journal entry to write when the wallet has none for the txid (its state "sending" and its
  // raw transaction set); nullopt when there is nothing to send from; an error when the record
  // cannot be read.
  std::function<common::Result<std::optional<wallet::SentTransaction>>()> entry_if_missing{};
  // The owner's last word from the node before this refresh (its record's last status and error):
  // a transaction the node held and lost is sent again at once (wallet::resend_timing).
  std::string_view last_location{};
  std::string_view last_reason{};
};

// What the node makes of the transaction after the re-send.
enum class ResendVerdict {
  unchanged,         // nothing learnt: not due, the node unreachable, its answer lost, a refusal of a
                     // node that cannot judge now (catching up, a failed read, no native pool), or a
                     // wallet journal (or record) that cannot be opened, read or written
  nothing_to_send,   // no bytes to send from (a wallet whose files the service does not hold, or a
                     // journal without the entry and a record without the bytes), or an entry its
                     // sender closed
  held,              // the node took it or holds it: `status` is its view
  refused,           // a final refusal, and asked again the node does not hold it: `status.reason` is it
  refused_about_tx,  // a passing refusal about the transaction (a pool conflict, an eviction, ...), and
                     // asked again the node does not hold it: it may still be mined elsewhere
};

struct ResendOutcome {
  ResendVerdict verdict = ResendVerdict::unchanged;
  rpcclient::TxStatus status{};
  std::string refusal{};  // the node's own words when it refused the re-send (or its answer was lost)
};

// Inside the wallet's lease: asks the node again (a transaction it holds by now is `held` without a
// send), finds or writes the journal entry, and when the entry may be sent again and is due (at
// once when `node_lost_it`, see wallet::resend_timing), sends its raw transaction and records the
// try. A journal that cannot be used is logged (the transfer, the txid, the error) and leaves the
// transaction `unchanged`, for the next pass. An accepted send is `held` and logged; a refusal
// counts only when the node, asked again, does not hold the txid, by its standing
// (rpcclient::refusal_standing_of). The caller settles the transfer; nothing here changes its row.
[[nodiscard]] ResendOutcome resend_lost_tx(const Service& service, const LostTx& lost, bool node_lost_it = false);

// Where a transaction the service waits on stands.
enum class AwaitedStanding {
  waiting,  // the node neither holds it nor refused it for good: its transfer keeps its holds
  held,     // in the node's pool or a block
  ended,    // it can never be mined, or it is dropped: its transfer fails and lets go of its holds
};

struct AwaitedOutcome {
  AwaitedStanding standing = AwaitedStanding::waiting;
  rpcclient::TxStatus status{};  // the node's view, rewritten as below when it ended
};

// The one rule by which the service follows a transaction that may have left, from the node's
// `status` of it, asked just now:
// - the node holds it: held;
// - "rejected" for a final reason (rpcclient::refusal_standing): ended, as the node says;
// - "not_found", no location, or "rejected" for a passing reason: sent again (resend_lost_tx; at once
//   when the node held it and lost it, by the owner's last word in `lost`). Held once the node takes
//   or holds it; ended by a final refusal (location wallet::kResendRefusedStatus,
//   the refusal as reason); once `drop_age_reached`, dropped (location "expired_dropped", reason
//   kDroppedTxReason when the node gave none) when this re-send was refused for a reason about the
//   transaction, or when there is nothing to send; waiting otherwise, with the node's answer, or
//   after a refusal about the transaction that refusal as its last word (location "rejected", reason
//   the node's own "<stage>: <cause>"), so that a node that forgets it is read as one that lost it. A
//   refused re-send is logged in the node's own words, and one that leaves the transaction waiting
//   says that it may still be mined and must not be paid again;
// - any other location: waiting.
[[nodiscard]] AwaitedOutcome follow_awaited_tx(const Service& service, const LostTx& lost, rpcclient::TxStatus status,
                                               bool drop_age_reached);

// Lets go of what an ended transaction of `owner_id` held in its wallet: its journal entry closed
// "rejected" with the status's location and reason, and the frozen marks its claim still holds
// cleared; both are tried. A write that fails is logged (the owner, the txid, the error) and the
// first error returned: the runtime pass lets go of it later (journal_repair.h). Nothing for a
// wallet whose files the service does not hold (wallet_secrets_available): the client that signed
// its transaction holds whatever it claimed.
common::Status release_ended_tx(const Service& service, const WalletRecord& wallet, std::string_view owner_id,
                                const wallet::Hash32& txid, const rpcclient::TxStatus& status);

// Lets go of what a canceled transfer `owner_id`'s transaction `txid_hex` held in its wallet
// (cancel_wallet_tx_locks); a failure is logged and returned as release_ended_tx's is.
common::Status release_canceled_tx(const Service& service, const WalletRecord& wallet, std::string_view owner_id,
                                   std::string_view txid_hex);

}  // namespace tarvel::merchant
