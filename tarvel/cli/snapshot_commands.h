#pragma once
// Snapshots of a store's head: "snapshot-export" writes the head block, its block index back to the
// anchor and the transparent UTXO set to a snapshot file (snapshot_file.h); "snapshot-import" loads
// such a file into a fresh store after checking it; "checkpoint-embed" turns a snapshot's header
// into a source file that compiles the matching checkpoint into the program.
//
// Both snapshot commands open <datadir>/mainnet/db with the single-file back end, whatever back end
// the node uses, and hold its writer lock while they run. A failure prints its text as one line on
// standard error and ends with status 2.
//
// A snapshot carries no Murok-native output or key-image sets: a store bootstrapped from one cannot
// check rings or key images below the snapshot's height, so the import warns about it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/cli/command.h"
#include "tarvel/node/ops/snapshot_file.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/state/store/db.h"

namespace tarvel::cli {

int cmd_snapshot_export(std::span<const std::string> args, const CommandIo& io);
int cmd_snapshot_import(std::span<const std::string> args, const CommandIo& io);
int cmd_checkpoint_embed(std::span<const std::string> args, const CommandIo& io);

namespace snapshot {

struct ExportReport {
  ops::snapshot::Header header;
  std::size_t entries = 0;
  std::int64_t anchor = 0;
  std::size_t utxos = 0;
};

// Writes the snapshot of `db`'s head to `out` (created or truncated; removed again on failure).
// `height` below 0 means the head; any other height must be the head's, since the UTXO set is only
// known there. Errors: "no chain head", "no canonical block at height %d", "snapshot height %d is not
// the chain head %d: the utxo set is only known at the head", "missing blockindex for %s",
// "missing prev blockindex during anchor walk at height %d", store, file and gzip errors.
common::Result<ExportReport> export_snapshot(const store::DB& db, std::int64_t height, const std::filesystem::path& out);

struct ImportReport {
  ops::snapshot::Header header;
  std::size_t entries = 0;
  std::size_t utxos = 0;
};

// Loads the snapshot read from `in` into `db` in one batch, so a refusal leaves the store as it was.
// Refused: a store that holds a chain head, block index or UTXO entries; a header without a match in
// `checkpoints` for `network` (unless `unsafe`); records whose hash is not the header's UTXO set hash
// (always); a record key outside "b2:utxo:"; any read error.
common::Result<ImportReport> import_snapshot(store::DB& db, ops::snapshot::ByteSource& in,
                                             const params::CheckpointTable& checkpoints, std::string_view network,
                                             bool unsafe);

// The source file that registers `header`'s checkpoint for `network`, naming `source_name` and the
// height in its comment header.
std::string checkpoint_source(std::string_view network, const ops::snapshot::Header& header,
                              std::string_view source_name);

}  // namespace snapshot

}  // namespace tarvel::cli
