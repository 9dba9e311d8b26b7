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
  // raw transaction set); nullopt when there is nothing to send from.
  std::function<std::optional<wallet::SentTransaction>()> entry_if_missing{};
};

// What the node makes of the transaction after the re-send.
enum class ResendVerdict {
  unchanged,  // nothing sent (not due, no bytes, entry closed), the node unreachable or the outcome
              // unknown, or a pool conflict: keep waiting
  held,       // the node took it or holds it: `status` is its view
  refused,    // refused, and asked again the node does not hold it: `status.reason` is the refusal
};

struct ResendOutcome {
  ResendVerdict verdict = ResendVerdict::unchanged;
  rpcclient::TxStatus status{};
};

// Inside the wallet's lease: asks the node again (a transaction it holds by now is `held` without a
// send), finds or writes the journal entry, and when the entry may be sent again and is due, sends
// its raw transaction and records the try. An accepted send is `held`; a refusal counts only when
// the node, asked again, does not hold the txid: a pool conflict (an input spent by another
// transaction in the pool) is `unchanged`, any other refusal (an input spent on chain included)
// `refused`. The caller settles the transfer; nothing here changes its row.
[[nodiscard]] ResendOutcome resend_lost_tx(const Service& service, const LostTx& lost);

}  // namespace tarvel::merchant
