/*
 * Runs the offline store tools and the hex byte-order flip as command words. The store tools share
 * one path: parse the options, open the chain, run one operation of the chain or the ops layer,
 * and hand a failure to log_fatal. The repair and the reindex then list the blocks whose ring
 * payload is not applied, before their closing OK line, so that line also vouches for the listing.
 * cmd_flip touches no store and ends with status 2 on bad input.
 */
#include "tarvel/cli/maintenance_commands.h"

#include <algorithm>

#include <fmt/ostream.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/node/ops/migrate_v14.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::cli {

namespace {

constexpr std::string_view kOpsUsage =
    "tarvel ops <command> [args]\n"
    "ops commands:\n"
    "  migrate-v14 - migrate legacy raw/undo keys (b2:blk:/b2:undo:) to v1.4 height-ordered schema (b2:rb:/b2:ud:)\n";

int cmd_ops_migrate_v14(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("ops migrate-v14");
  StoreOptions store;
  store.register_with(flags);
  // Each local starts with its default and is then passed as the flag's default too, so the value
  // is written in one place.
  std::int64_t limit = 0;
  std::int64_t batch = 2000;
  bool resume = true;
  bool canonical_only = true;
  bool compact = false;
  common::Duration progress_flush = std::chrono::seconds(5);
  flags.int64_var(&limit, "limit", limit, "optional maximum blocks to migrate (0 = no limit)");
  flags.int64_var(&batch, "batch", batch, "batch size for atomic write batches");
  flags.bool_var(&resume, "resume", resume, "resume from last saved progress key");
  // The migration always walks the canonical height map; the option stays for scripts that pass it.
  flags.bool_var(&canonical_only, "canonical-only", canonical_only,
                 "migrate only canonical chain raw/undo using canon height map");
  flags.bool_var(&compact, "compact", compact, "compact the migrated key ranges afterwards (lsm only; best effort)");
  flags.duration_var(&progress_flush, "progress-flush", progress_flush, "how often to flush progress key to DB");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto opened = open_chain(store, params::process_env());
  if (!opened) return log_fatal(io, opened.error().error.message());
  // The net shown is the option's text as given, which can differ from the network in the database
  // path.
  log_line(io, fmt::format("[OPS] migrate-v14 net={} db={} backend={}", store.net, opened->db_path.string(),
                           common::trim_space(store.backend)));
  ops::MigrateV14Stats stats;
  // strict_canonical is fixed: a height without a canonical mapping ends the run with an error
  // instead of being passed over, so no gap goes unnoticed.
  const ops::MigrateV14Options options{
      .limit = limit,
      .batch_size = batch,
      .resume = resume,
      .compact = compact,
      .progress_flush = progress_flush,
      .strict_canonical = true,
      .on_progress =
          [&io](std::int64_t height, std::int64_t end) {
            log_line(io, fmt::format("[OPS] migrate-v14 progressed height={}/{}", height, end));
          },
  };
  // The stats are filled through the reference and printed on success alone; after a failure the
  // fatal line stands by itself.
  if (auto migrated = ops::migrate_v14_schema(*opened->db, *opened->chain, options, stats); !migrated) {
    return log_fatal(io, migrated.error().message());
  }
  // A resumed run with nothing left shows a start above the end: after heights 0 to 4 are done it
  // reports start_height=5 end_height=4.
  log_line(io, fmt::format("[OPS] migrate-v14 OK migrated_raw={} migrated_undo={} skipped_missing_index={} "
                           "start_height={} end_height={}",
                           stats.migrated_raw, stats.migrated_undo, stats.skipped_missing_index, stats.start_height,
                           stats.end_height));
  return 0;
}

// One line per canonical block whose committed ring payload is not applied (the native state
// reaches below it), each "<tag> ring payload not applied height=H block=X"; neither the repair nor
// the reindex applies payloads, and an operator should know what the node will wait for.
common::Status print_unapplied_payloads(const chain::Chain& chain, std::string_view tag, std::ostream& out) {
  // The whole list is fetched before the first line is printed, so a failed query leaves no
  // partial listing.
  auto unapplied = chain.unapplied_payload_blocks();
  if (!unapplied) return std::unexpected(unapplied.error());
  for (const chainstate::PayloadGap& block : *unapplied) {
    fmt::print(out, "{} ring payload not applied height={} block={}\n", tag, block.height, common::to_hex(block.block));
  }
  return {};
}

}  // namespace

int cmd_repair_murok_outset(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("repair-murok-outset");
  StoreOptions store;
  store.register_with(flags);
  bool yes = false;
  flags.bool_var(&yes, "yes", false, "required confirmation to write repairs");
  if (auto status = parse_flags(flags, args, io)) return *status;
  // Confirmation is tested before the store is opened, because opening can already create the
  // directory and write to it. A refusal thus leaves the disk as it was.
  if (!yes) {
    return log_fatal(io,
                     "repair-murok-outset requires -yes after stopping the node service and backing up the datadir");
  }

  auto opened = open_chain(store, params::process_env());
  if (!opened) return log_fatal(io, opened.error().error.message());
  fmt::print(io.out, "[CR5T7] db={}\n", opened->db_path.string());
  // The repair works on the output set that the opened chain holds, and its report carries the
  // counts from before and after.
  auto report = opened->chain->ring_state().outputs().repair_duplicate_canonical_outputs();
  if (!report) return log_fatal(io, report.error().message());
  fmt::print(io.out,
             "[CR5T7] marker={}\n"
             "[CR5T7] before_out_count={} live_outputs_before={} after_out_count={} duplicates_removed={} "
             "undo_records_rewritten={}\n",
             report->marker, report->before_out_count, report->live_outputs_before, report->after_out_count,
             report->duplicates_removed, report->undo_records_rewritten);
  // Unapplied payloads are information, not a failure: their lines precede OK and the status stays
  // 0. Only a failed query is fatal.
  if (auto listed = print_unapplied_payloads(*opened->chain, "[CR5T7]", io.out); !listed) {
    return log_fatal(io, listed.error().message());
  }
  io.out << "[CR5T7] OK\n" << std::flush;
  return 0;
}

int cmd_reindex(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("reindex");
  StoreOptions store;
  store.register_with(flags);
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto opened = open_chain(store, params::process_env());
  if (!opened) return log_fatal(io, opened.error().error.message());
  fmt::print(io.out, "[REINDEX] net={} db={}\n", store.net, opened->db_path.string());
  // The rebuild logs to the error stream, so the heading is flushed first; otherwise it could show
  // up after those lines when both streams share a terminal.
  io.out.flush();
  common::Logger log(error_sink(io), common::LogPrefix::timestamp);
  if (auto rebuilt = opened->chain->reindex_canonical_state(log, common::real_clock()); !rebuilt) {
    return log_fatal(io, rebuilt.error().message());
  }
  if (auto listed = print_unapplied_payloads(*opened->chain, "[REINDEX]", io.out); !listed) {
    return log_fatal(io, listed.error().message());
  }
  io.out << "[REINDEX] OK\n" << std::flush;
  return 0;
}

int cmd_ops(std::span<const std::string> args, const CommandIo& io) {
  // The emptiness test must come first, since front() needs an element. The match is exact, so
  // "MIGRATE-V14" and "-h" both print the usage.
  if (args.empty() || args.front() != "migrate-v14") return print_usage(io, kOpsUsage);
  // The subcommand word is dropped, so that the flag parser sees options alone.
  return cmd_ops_migrate_v14(args.subspan(1), io);
}

int cmd_flip(std::span<const std::string> args, const CommandIo& io) {
  if (args.size() != 1) {
    io.err << "usage: tarvel flip <hex> (reverses byte order)\n" << std::flush;
    return 2;
  }
  // White space goes before the prefix test; otherwise " 0x0102 " would keep its prefix and fail
  // to decode.
  std::string_view hex = common::trim_space(args.front());
  // Only the lower-case prefix is a prefix; "0X" is left for the decoder to refuse.
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  auto bytes = common::from_hex(hex);
  if (!bytes) {
    io.err << bytes.error().message() << '\n' << std::flush;
    return 2;
  }
  // Whole bytes change places, not digits: "A1B2C3" becomes c3b2a1. Empty input has no bytes and
  // prints an empty line with status 0.
  std::reverse(bytes->begin(), bytes->end());
  io.out << common::to_hex(*bytes) << '\n' << std::flush;
  return 0;
}

}  // namespace tarvel::cli
