#pragma once
// Undoing what a sent but abandoned transaction holds in a server-side wallet, for a transfer that
// is canceled: its inputs are unfrozen (those not spent), its journal entry is closed as canceled,
// and its tracked inputs are forgotten.
//
// Threading: takes no lease; the wallet database's busy timeout orders its writes.

#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// For the transaction `txid_hex` (trimmed; empty: nothing, the wallet not opened) of the wallet in
// `wallet_dir`: unfreezes its unspent tracked inputs, marks its journal entry "canceled" with last
// status "user-canceled" and last error "canceled from dashboard", and deletes its tracked inputs,
// in that order, each only once the one before it succeeded, so that a failure leaves the entry
// open with its tracked inputs for the runtime pass to let go of later (journal_repair.h). Errors:
// "bad 32-byte hex", the wallet's opening, the write that failed.
[[nodiscard]] common::Status cancel_wallet_tx_locks(const Service& service, std::string_view wallet_dir,
                                                    std::string_view txid_hex);

}  // namespace tarvel::merchant
