#pragma once
// What a ring wallet holds, as one report for operators and programs, and scanning part of the
// chain again.
//
// The report is a map (its JSON object has ascending keys) of balances, output counts, the sync
// checkpoint, the newest journal entries and received memos, plus constant migration markers that
// tell clients which transfer path this build follows. Programs read "balance",
// "spendable_outputs", "frozen_outputs" and "pending_outgoing" from it.
//
// A rescan drops the wallet's outputs from a height on, moves the checkpoint back to the first
// output of that height and runs the sync pass again. It looks at its source before it deletes
// anything: a rescan that cannot reach the chain leaves the wallet as it was. It is marked in the
// database until it finishes: the report's "rescan" says when one was interrupted (the outputs it
// deleted come back unspent, spent or not, until it finishes).
//
// Threading: every call opens the wallet for itself and closes it on every way out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/sync/output_source.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::wallet {

// One value of the report: a number keeps its type (u64 sums, signed counts) so that programs
// comparing two reports compare type and value.
struct StatusValue {
  std::variant<bool, std::int64_t, std::uint64_t, std::string, std::vector<std::map<std::string, StatusValue>>> value;
  bool operator==(const StatusValue&) const = default;
};
using StatusMap = std::map<std::string, StatusValue>;
void write_json(common::JsonWriter& writer, const StatusValue& value);

// Journal entries and received outputs shown in the report.
inline constexpr int kStatusRecentSent = 5;
inline constexpr int kStatusRecentOutputsScanned = 20;
inline constexpr std::size_t kStatusRecentMemos = 5;
// Outputs per page when searching for the first output of a height.
inline constexpr std::uint64_t kGidxSearchPage = 1024;
// Journal entries followed after an RPC rescan.
inline constexpr int kRescanRefreshLimit = 200;

// The report of the wallet in `wallet_dir`: the 35 keys of its first version, and "rescan" (empty,
// or "rescan incomplete: run ringwallet-rescan -from-height N again; ..." while a rescan is
// marked). Each "recent_sent" entry adds "rebroadcasts" and "rebroadcast_at" (Unix seconds, 0:
// never) to its 9 keys; an entry in "built-unsent" leaves that list once it is kStalledSendAge old
// (now from options.clock). The outputs are summed from their stored
// lengths, without unsealing (SQLiteStore::list_unspent_summaries), so an output whose sealed
// spend material does not open still counts as spendable; the send that picks it finds out.
// Errors: opening the wallet, reading the unspent outputs, the journal (the numbers that gate a
// send) or the rescan mark, "amount overflow: unspent outputs exceed 18446744073709551615". A failed read of the
// checkpoint or of the newest outputs shows its zero value (an all-zero checkpoint, no memos).
// `env` supplies the cutover height variables.
[[nodiscard]] common::Result<StatusMap> ring_wallet_status(const std::filesystem::path& wallet_dir,
                                                           const WalletOptions& options,
                                                           const params::EnvLookup& env);

// TARVEL_V19_CUTOVER_HEIGHT trimmed, or when that is blank TARVEL_V19_STATE_MIGRATION_CUTOVER_HEIGHT
// trimmed, as a decimal u64. A value that does not parse gives 0, and then the second variable is
// not read.
std::uint64_t v19_cutover_height(const params::EnvLookup& env);

// The gidx of the first output, in source order, whose height is at least `height`, read in pages
// of kGidxSearchPage; the source's count when none is. Height 0 gives 0 without a read. Errors:
// "nil output source", the source's.
[[nodiscard]] common::Result<std::uint64_t> find_first_gidx_for_height(OutputSource* source, std::uint64_t height);

struct RescanRequest {
  std::uint64_t from_height = 0;
  std::uint64_t batch = kDefaultSyncBatch;  // 0 means kDefaultSyncBatch
  SyncProgress progress{};                  // may be empty
  WalletOptions wallet{};
};

// Finds the first output of from_height at the source, then, in one transaction, marks the rescan,
// deletes the wallet's outputs at or above from_height with its checkpoint and scan anchor and sets
// the checkpoint to {from_height, that gidx}; syncs from there to the end and removes the mark. A
// rescan marked and not finished lowers from_height to its own. Outputs below from_height keep
// their spent and frozen flags; the journal and tracked inputs stay. Errors before the reset ("nil
// output source", the wallet's opening, the rescan mark's, the source's) leave the wallet
// untouched; then those of the reset, the sync pass and the mark's removal.
SyncOutcome rescan_ring_wallet_from_source(OutputSource* source, const std::filesystem::path& wallet_dir,
                                           const RescanRequest& request,
                                           const OutputScanFactory& make_scan = wallet_output_scan());

// The rescan over the node's RPC; when its sync pass succeeds the send journal is refreshed (up to
// 200 entries, whose outcome does not change the result) before the mark is removed. Errors: "nil rpc client" (through the source), the
// rescan's.
SyncOutcome rescan_ring_wallet_from_rpc(const rpcclient::Client* client, const std::filesystem::path& wallet_dir,
                                        const RescanRequest& request);

// The rescan over the local chain (batch 512, no progress).
SyncOutcome rescan_ring_wallet_from_chain(chain::Chain* chain, const std::filesystem::path& wallet_dir,
                                          std::uint64_t from_height, const WalletOptions& options = {});

}  // namespace tarvel::wallet
