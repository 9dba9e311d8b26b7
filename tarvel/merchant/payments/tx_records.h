#pragma once
// Which of the merchant's records name a transaction of one of its wallets, and how strongly: what
// the runtime pass decides a journal entry's fate by (journal_repair.h) and whether a transaction
// the chain mined paid a recipient the records call unpaid (mined_sends.h).
//
// Threading: reads only; any task.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// Which of the merchant's records name a transaction, the strongest claim first.
struct TxRecords {
  enum class Standing {
    none,       // no record names it
    confirmed,  // only records that await it no more name it, and none ended without it: a
                // confirmed transfer or split child, a stage of a transfer that finished preparing
    failed,     // an ended record names it: a failed transfer or split child, a dropped final, an
                // abandoned preparation stage
    canceled,   // a canceled transfer or its preparation stage names it
    awaited,    // an open transfer, split child, recorded final or current preparation stage awaits it
  };
  // The kind of record the standing comes from.
  enum class Record {
    transfer,     // the transfer's own transaction, or its recorded final
    split_child,  // a child of the transfer's split
    stage,        // one of the transfer's preparation stages: a send to the wallet itself
  };
  Standing standing = Standing::none;
  Record record = Record::transfer;
  std::string record_id{};    // the transfer (a split child's parent, a stage's transfer)
  std::string child_id{};     // the split child's own id
  std::string last_status{};  // the ended record's, as its journal entry is closed with
  std::string last_error{};

  // Whether the record pays a recipient (a transfer or a split child): not a stage.
  bool pays_recipient() const { return record != Record::stage; }
};

// The records naming the transaction `txid_hex` (lower-case hex). Errors: the store's.
[[nodiscard]] common::Result<TxRecords> records_naming_tx(const Service& service, std::string_view txid_hex);
// The records naming each of the transactions `txids_hex` (lower-case hex), by txid, read in one
// query per kind of record however many are asked: what a look over a long list of journal
// entries reads. Every txid asked has its entry (Standing::none when no record names it). Errors:
// the store's.
using TxRecordsByTxid = std::map<std::string, TxRecords, std::less<>>;
[[nodiscard]] common::Result<TxRecordsByTxid> records_naming_txs(const Service& service,
                                                                 std::span<const std::string> txids_hex);

}  // namespace tarvel::merchant
