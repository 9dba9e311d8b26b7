#pragma once
// Letting go, for certain, of what a merchant wallet's send journal holds for sends that nothing
// awaits any more.
//
// What ends a transfer, a split child, a recorded final or a preparation stage lets go of its
// transaction's journal entry and frozen inputs in the same step (release_ended_tx,
// cancel_wallet_tx_locks). When such a write fails, or the service stops between the end and the
// release, the entry stays open and its inputs frozen with nothing left to end them, and a frozen
// output holds back every later prepared payout and maintenance of its wallet. So each runtime pass
// walks every open entry ("built", "sending", "pending": all of them, not only the newest) of each
// wallet whose files the service holds, and asks which of the merchant's records name its
// transaction:
// - an open transfer, split child, recorded final or current preparation stage: its own refresh or
//   advance follows it, and it is left alone;
// - otherwise a failed or canceled transfer, a failed split child, a dropped final, an abandoned
//   stage or a canceled transfer's stage: the entry is closed as the ending would have closed it
//   (failed: "rejected" with the record's last status and error, and the frozen marks its claim
//   holds cleared; canceled: as cancel_wallet_tx_locks), once the node, asked first, does not hold
//   it. Held, or no answer, leaves it for the next pass; that the record and the node disagree is
//   logged once. It is never sent again;
// - otherwise (no record, or only a confirmed one whose block left the chain): the wallet's own rule,
//   as its sync applies it: one the node lost is sent again when due (wallet::rebroadcast_if_lost),
//   closed at a final refusal or at a refusal about it two hours after it was made, and the node's
//   answer settles it (wallet::refresh_ring_wallet_tx_status).
// Every write that fails is logged with the record and the txid and tried again next pass.
//
// Threading: the wallet's lease (kind "journal-repair") is taken only when an open entry is not
// awaited by an open record, so the pass of a wallet whose sends are all followed writes nothing;
// the work is decided again inside the lease.

#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// Which of the merchant's records name a transaction, the strongest claim first.
struct TxRecords {
  enum class Standing {
    none,       // no record names it
    confirmed,  // only records in a block name it
    failed,     // an ended record names it: a failed transfer or split child, a dropped final, an
                // abandoned preparation stage
    canceled,   // a canceled transfer or its preparation stage names it
    awaited,    // an open transfer, split child, recorded final or current preparation stage awaits it
  };
  Standing standing = Standing::none;
  std::string record_id{};    // the transfer (a split child's parent, a stage's transfer)
  std::string last_status{};  // the ended record's, as its journal entry is closed with
  std::string last_error{};
};

// The records naming the transaction `txid_hex` (lower-case hex). Errors: the store's.
[[nodiscard]] common::Result<TxRecords> records_naming_tx(const Service& service, std::string_view txid_hex);

// The journal work of one wallet record, as above; nothing for a wallet whose files the service
// does not hold. Errors: the wallet's journal that cannot be read, the store's, the lease's.
[[nodiscard]] common::Status repair_wallet_journal(const Service& service, const WalletRecord& wallet);

}  // namespace tarvel::merchant
