#pragma once
// The spends of the wallet's outputs that the chain holds, found by key image. Every unspent output
// carries the key image its spend will publish (the scanner stores it; for a row stored before it
// did, it is derived here from the spend secret and stored); the source is asked about them, at most
// kMaxKeyImagesPerQuery at a time, and the outputs whose key image the chain holds are marked spent
// at that height by that transaction, as the send journal settles its own sends. So a wallet without
// its journal (restored from its words, or a second copy of one wallet) knows what it spent.
//
// Only spends are recorded: an output whose key image the chain does not hold keeps its flags, so
// an output frozen by a send still in flight stays frozen. A failed question changes nothing. After
// a reorganisation the spends recorded from blocks that left the chain are taken back.
//
// The source learns the key images of the wallet's unspent outputs, and so which outputs are the
// wallet's once they are spent: a wallet should ask its own node.
//
// Threading: runs on the caller's thread with the caller's store.

#include <cstdint>

#include "common/error.h"
#include "tarvel/wallet/store/sqlite_store.h"
#include "tarvel/wallet/sync/output_source.h"

namespace tarvel::wallet {

// The number of outputs marked spent. Errors: the store's, the source's; nothing is written then.
[[nodiscard]] common::Result<std::int64_t> mark_outputs_spent_on_chain(OutputSource& source, SQLiteStore& store);

// After a reorganisation: the spends recorded at `from_height` or above, or at an unknown height,
// that the chain no longer holds as recorded (its block left the chain, or the spend was mined again
// elsewhere) are taken back, so that their outputs count as unspent until the chain spends them
// again (the next mark_outputs_spent_on_chain records where). A recorded spend whose key image
// cannot be known stands. The journal follows: a "confirmed" entry that spent such an output is
// open again (reopen_sends_spending), and an output that an entry holding its inputs tracks stays
// frozen, as its spend may still be mined from the pool (hold_outputs_of_open_sends). The source is
// asked first; the reopening, the take-back and the freezing again are then one write of the store
// (SQLiteStore::atomically), so that no other process ever sees such an output free. The number
// taken back. Errors: the store's, the source's; nothing is written when either fails.
[[nodiscard]] common::Result<std::int64_t> take_back_spends_off_chain(OutputSource& source, SQLiteStore& store,
                                                                      std::uint64_t from_height);

}  // namespace tarvel::wallet
