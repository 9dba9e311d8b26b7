#pragma once
// What sends that stopped or were lost leave behind, tidied by the wallet's sync: claims on outputs
// that a send made and never journaled (it was killed while building, or between its build and its
// record), and transfers the node took and then lost (a node restarted with an empty pool). Without
// this, the first refuses every later send for good ("wallet has frozen inputs") and the second
// never confirms and holds its inputs for good.
//
// Neither ever sends a transfer its sender may have reported as failed: only entries the node once
// accepted are sent again, from the raw transaction the journal keeps.
//
// Threading: each call opens the wallet of its directory for itself and closes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::rpcclient {
class Client;
}

namespace tarvel::wallet {

// The shortest time between two sends of one lost transfer.
inline constexpr std::chrono::seconds kRebroadcastInterval{600};

// The frozen, unspent outputs with their claims, gidx ascending. Errors: the wallet's opening, the
// listing's.
[[nodiscard]] common::Result<std::vector<FrozenClaim>> list_frozen_claims(const std::filesystem::path& wallet_dir,
                                                                          const WalletOptions& options = {});

// Releases every claim that no journal entry holds (no entry tracking the output holds its inputs,
// see holds_inputs), made kStalledSendAge ago or more (a claim without a time counts as old), whose
// process no longer runs (options.process_running; a claim without a process counts as ended). A
// claim renewed meanwhile is kept. Returns the gidx released, ascending; now from options.clock.
// Errors: the wallet's opening, the claims' listing, a release's.
[[nodiscard]] common::Result<std::vector<std::uint64_t>> release_abandoned_claims(
    const std::filesystem::path& wallet_dir, const WalletOptions& options = {});

// One transfer sent again: `sent` holds the node's refusal when it refused.
struct Rebroadcast {
  Hash32 txid{};
  common::Status sent;
};

// Among the newest `limit` journal entries (all when limit <= 0), sends again each one the node took
// (open, holding its inputs and past "built") and now reports "not_found", at most once per
// kRebroadcastInterval per transfer, and records each try (SQLiteStore::note_rebroadcast). Entries
// without a raw transaction and failed status queries are skipped. Errors: "nil rpc client", the
// wallet's opening, the journal's listing.
[[nodiscard]] common::Result<std::vector<Rebroadcast>> rebroadcast_lost_transfers(
    const rpcclient::Client* client, const std::filesystem::path& wallet_dir, int limit,
    const WalletOptions& options = {});

}  // namespace tarvel::wallet
