#pragma once
// The wallet sync pass: walks the global native outputs from the wallet's checkpoint in batches,
// trial-decrypts each with the wallet's ML-KEM key, stores what it owns and moves the checkpoint
// once per completed batch, so that an interrupted pass resumes at the batch it did not finish.
// Then it marks spent the wallet's outputs whose key images the chain holds (spent_outputs.h), so
// the wallet knows its spends without its send journal.
//
// Reorganisations: the pass keeps the last output it scanned (gidx and txid) beside the checkpoint.
// When that output reads back different, or the source holds fewer outputs than the wallet scanned
// (a shorter branch, or a node still catching up), the chain under the wallet changed: owned rows of
// the last kSyncReorgDepth blocks that no longer match the source are deleted, and the take-back
// follows the chain down below those blocks, newest row first, deleting each row the source holds
// with another output at its gidx, until a row reads back the same (or not at all). When it deleted
// rows below the window, the spends recorded from that row's height on that the chain no longer
// holds are taken back (spent_outputs.h) and the pass rescans from just above that row; otherwise
// the spends from the window's first block on are, and the pass rescans from the first output of
// those blocks after a switch, from gidx 0 in front of a shorter source (rows that still match keep
// their spent and frozen flags through the store's upsert). A row beyond a shorter source's count is
// left as it is unless a row below it reads back different, so against a node catching up on the
// wallet's chain the wallet shows that node's view of its last kSyncReorgDepth blocks until it
// catches up, and older rows stay.
// Every other pass takes back the spends recorded from the checkpoint's height on, or at an unknown
// height, that the chain does not hold (the journal may have recorded them after the last pass).
// The journal follows every take-back and deletion (journal.h: reopen_sends_spending,
// hold_outputs_of_open_sends), in the same write of the store, every read of the source first.
//
// Threading: runs on the caller's thread; opens the wallet for the call and closes it on every way
// out. Several passes over one wallet may run at once (the store upserts; the last checkpoint wins).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/store/sqlite_store.h"
#include "tarvel/wallet/sync/output_source.h"

namespace tarvel::wallet {

inline constexpr std::uint64_t kDefaultSyncBatch = 512;
inline constexpr std::uint64_t kSyncReorgDepth = 144;

// Trial decryption of one output given the other outputs of its transaction (their vouts and
// outputs, in the same order): the wallet's rows for it, none when it is not the wallet's.
class OutputScan {
 public:
  virtual ~OutputScan() = default;
  virtual common::Result<std::vector<OwnedOutput>> scan(const OutputRecord& record,
                                                        std::span<const std::uint32_t> sibling_vouts,
                                                        std::span<const muroknative::TxOutMurokNative> siblings) = 0;
};
// Makes the scan for a wallet from its 64-byte ML-KEM private key; `store` answers whether a
// transaction is one the wallet sent (its outputs are change). REQUIRES: store outlives the scan.
using OutputScanFactory =
    std::function<std::unique_ptr<OutputScan>(common::ByteSpan mlkem_private_key, SQLiteStore& store)>;

// Called after each batch with: cursor - processed, cursor (the new checkpoint count), the source's
// total, outputs processed and owned outputs found in this call.
using SyncProgress = std::function<void(std::uint64_t first, std::uint64_t cursor, std::uint64_t total,
                                        std::uint64_t processed, std::uint64_t discovered)>;

struct SyncRequest {
  std::uint64_t limit = 0;              // outputs at most; 0: up to the end of the source
  std::uint64_t batch = kDefaultSyncBatch;  // 0 means kDefaultSyncBatch
  SyncProgress progress{};              // may be empty
  WalletOptions wallet{};               // how the wallet is opened
};

// Owned outputs found and stored in this call, and how the pass ended. On an error the count
// includes the finds of the failing batch, which is not stored when the scan or the store failed.
struct SyncOutcome {
  std::int64_t discovered = 0;
  common::Status status;
};

// The wallet's own scan: trial decryption of the output's note with the wallet's key; outputs of
// transactions the wallet sent are change.
OutputScanFactory wallet_output_scan();

// Errors: "nil output source" (nothing opened), the wallet's opening, "wallet ML-KEM private key
// missing or unreadable" (before anything is read), the checkpoint's, the source's, the scan's, the
// store's, the spent pass's (after every scanned batch is stored), all unwrapped.
SyncOutcome sync_ring_wallet_from_source(OutputSource* source, const std::filesystem::path& wallet_dir,
                                         const SyncRequest& request,
                                         const OutputScanFactory& make_scan = wallet_output_scan());

// The pass over the local chain (batch 512, no progress), and over a node's JSON-RPC interface.
SyncOutcome sync_ring_wallet_from_chain(chain::Chain* chain, const std::filesystem::path& wallet_dir,
                                        std::uint64_t limit);
SyncOutcome sync_ring_wallet_from_rpc(const rpcclient::Client* client, const std::filesystem::path& wallet_dir,
                                      const SyncRequest& request);

}  // namespace tarvel::wallet
