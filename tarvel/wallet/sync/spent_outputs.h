#pragma once
// The spends of the wallet's outputs that the chain holds, found by key image. Every unspent output
// carries the key image its spend will publish (the scanner stores it; for a row stored before it
// did, it is derived here from the spend secret and stored); the source is asked about them, at most
// kMaxKeyImagesPerQuery at a time, and the outputs whose key image the chain holds are marked spent
// at that height by that transaction, as the send journal settles its own sends. So a wallet without
// its journal (restored from its words, or a second copy of one wallet) knows what it spent.
//
// Only spends are recorded: an output whose key image the chain does not hold keeps its flags, so
// an output frozen by a send still in flight stays frozen. A failed question changes nothing.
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

}  // namespace tarvel::wallet
