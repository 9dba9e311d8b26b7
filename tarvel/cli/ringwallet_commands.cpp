/*
 * Implements the commands that make a ring wallet, bring it up to date with the chain and report
 * on it. Sync and rescan describe their work as a ChainPass, and run_chain_pass takes it over the
 * node's RPC or the local data directory; autosync uses the node alone and repeats its pass until
 * the process is stopped, unless asked for a single one. A successful sync over RPC is followed by
 * a fixed order of steps: lost transfers are sent again, the journal is refreshed, and the claims
 * of stopped sends are released. Failures in these steps never change the exit status.
 */
#include "tarvel/cli/ringwallet_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/files.h"
#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/cli/ringwallet_options.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"
#include "tarvel/wallet/status/status.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::cli {

namespace {

namespace fs = std::filesystem;

// Error lines start with the prefix of their command. kOpenChainPrefix is shared by sync and
// rescan, so that a data directory that does not open can be told from a pass that failed.
constexpr std::string_view kInitPrefix = "ringwallet init error:";
constexpr std::string_view kSyncPrefix = "ringwallet sync error:";
constexpr std::string_view kBalancePrefix = "ringwallet balance error:";
constexpr std::string_view kRescanPrefix = "ringwallet rescan error:";
constexpr std::string_view kAutosyncPrefix = "ringwallet autosync error:";
constexpr std::string_view kOpenChainPrefix = "openChain error:";
// Warnings go to standard output among the command's other lines and leave its status alone.
constexpr std::string_view kSyncWarning = "ringwallet sync warning:";
constexpr std::string_view kAutosyncWarning = "ringwallet autosync warning:";

// Journal entries followed after a sync and by ringwallet-balance.
constexpr int kCommandRefreshLimit = 50;

// The options of the commands that reach the chain either way: -walletdir, the passphrase, -mode,
// the RPC group and the data-directory group.
struct ChainAccessOptions {
  WalletDirOptions wallet;
  std::string mode;
  WalletRpcOptions rpc;
  StoreOptions store;

  // The flags keep the address of `mode`, so this object must stay where it is until the command
  // line has been parsed.
  void register_with(common::FlagSet& flags) {
    wallet.register_with(flags);
    register_access_mode(flags, &mode);
    rpc.register_with(flags);
    store.register_with(flags);
  }
};

// A progress printer of the sync pass: "<label> progress: current_gidx=... total_outs=...".
wallet::SyncProgress progress_printer(const CommandIo& io, std::string_view label, bool enabled) {
  // Switched off, the printer is an empty function. Otherwise it holds `io` by reference and must
  // not outlive the command that asked for it.
  if (!enabled) return {};
  return [&io, label](std::uint64_t, std::uint64_t cursor, std::uint64_t total, std::uint64_t processed,
                      std::uint64_t discovered) {
    io.out << label << " progress: current_gidx=" << cursor << " processed=" << processed
           << " discovered=" << discovered << " total_outs=" << total << '\n';
  };
}

// Used once a pass has succeeded: a status that cannot be read prints as null and does not turn
// the finished pass into a failure. ringwallet-balance, whose whole result is this report, treats
// the same failure as an error.
void print_wallet_status(const CommandIo& io, const fs::path& wallet_dir, const wallet::WalletOptions& options,
                         const params::EnvLookup& env) {
  auto status = wallet::ring_wallet_status(wallet_dir, options, env);
  if (status) {
    print_json(io, *status);
  } else {
    io.out << "null\n";
  }
}

void print_wallet_sync_status(const CommandIo& io, const fs::path& wallet_dir, std::int64_t discovered,
                              const wallet::WalletOptions& options, const params::EnvLookup& env) {
  io.out << "discovered_outputs: " << discovered << '\n';
  print_wallet_status(io, wallet_dir, options, env);
}

// Best effort: a refresh that fails changes nothing the command reports.
void refresh_journal(const rpcclient::Client* client, const fs::path& wallet_dir, int limit,
                     const wallet::WalletOptions& options) {
  (void)wallet::refresh_ring_wallet_tx_statuses(client, wallet_dir, limit, options);
}

// After a pass, before the journal's refresh (which overwrites the node's last word, by which a
// transfer the node held and lost goes at once): sends again the transfers the node lost, each on a
// line. Best effort like the refresh: a failure is a warning behind `prefix` and does not change
// the command's status.
void resend_lost_transfers(const CommandIo& io, std::string_view prefix, const rpcclient::Client* client,
                           const fs::path& wallet_dir, int limit, const wallet::WalletOptions& options) {
  // An error here means that the step as a whole failed; the failure of a single transfer is
  // carried in its own entry and handled in the loop.
  auto rebroadcasts = wallet::rebroadcast_lost_transfers(client, wallet_dir, limit, options);
  if (!rebroadcasts) {
    io.out << prefix << " sending lost transfers again failed: " << rebroadcasts.error().message() << '\n';
    return;
  }
  for (const wallet::Rebroadcast& sent : *rebroadcasts) {
    io.out << "rebroadcast txid " << common::to_hex(sent.txid);
    // The inner `sent` is the outcome of this one transfer. A failure takes one line and the loop
    // goes on, so one refused transfer does not hide the results of the others.
    if (sent.sent) {
      io.out << wallet::resend_cause(sent.at_once, sent.asked) << '\n';
    } else {
      io.out << " failed: " << format_wallet_error(sent.sent.error());
      if (sent.ended) io.out << "; refused for good: marked rejected, its inputs are spendable again";
      io.out << '\n';
    }
  }
}

// After a pass: frees the claims of sends that stopped, each on a line; a failure is a warning
// behind `prefix`.
void release_stopped_sends(const CommandIo& io, std::string_view prefix, const fs::path& wallet_dir,
                           const wallet::WalletOptions& options) {
  // Needs the wallet directory only and no client, which is why a pass over the data directory can
  // run it as well.
  auto released = wallet::release_abandoned_claims(wallet_dir, options);
  if (!released) {
    io.out << prefix << " releasing the inputs of stopped sends failed: " << released.error().message() << '\n';
    return;
  }
  for (std::uint64_t gidx : *released) {
    io.out << "released frozen output gidx=" << gidx << ": the send that claimed it stopped before recording it\n";
  }
}

// The status text of one report value, as the autosync line prints it.
std::string value_text(const wallet::StatusValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        // bool has to be tested before the integral branch: it is an integral type itself and
        // would otherwise print as 1 or 0.
        if constexpr (std::is_same_v<T, bool>) {
          return held ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return held;
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(held);
        } else {
          // Whatever else a value may hold is shortened to a fixed text, which keeps the autosync
          // report on one line.
          return "[...]";
        }
      },
      value.value);
}

// Writes `content` to `path` + ".tmp" (mode 0600, synced), then renames it onto `path`, so readers
// see the old file or the new one, whole. Prints the warning of the step that failed.
void write_status_file(const CommandIo& io, const std::string& path, std::string_view content) {
  // The temporary file lies in the same directory as `path`, because rename() replaces a file in
  // one step only within one file system.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Holds the first failure. The steps below run or record their error only while it is still a
  // success, so the warning names the step that went wrong first.
  common::Status written = fd < 0 ? std::unexpected(common::path_error("open", temp, errno)) : common::Status{};
  if (fd >= 0) {
    // The mode given to open() counts only when the file is created; a ".tmp" that already exists
    // keeps its old mode, so it is set again here before any content goes in.
    if (::fchmod(fd, 0600) != 0) written = std::unexpected(common::path_error("chmod", temp, errno));
    // write() may take less than it is offered. With 5000 bytes, of which the first call takes
    // 4096, `done` becomes 4096 and the next call offers the remaining 904. A failed chmod skips
    // the loop entirely.
    for (std::size_t done = 0; written && done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      // An interrupted call wrote nothing, so the same bytes are offered again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) written = std::unexpected(common::path_error("write", temp, errno));
      done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Synced before the rename: otherwise a crash could leave the final name on a file whose
    // content never reached the disk.
    if (written && ::fsync(fd) != 0) written = std::unexpected(common::path_error("sync", temp, errno));
    // Closed whatever happened before, so the descriptor does not leak in the autosync loop; a
    // close error is recorded only when nothing failed earlier.
    if (::close(fd) != 0 && written) written = std::unexpected(common::path_error("close", temp, errno));
  }
  // Returning before the rename leaves the previous status file as it was. The next pass truncates
  // the temporary file and starts over.
  if (!written) {
    io.out << "ringwallet autosync warning: status write failed: " << written.error().message() << '\n';
    return;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    io.out << "ringwallet autosync warning: status rename failed: "
           << common::path_error("rename", temp, errno).message() << '\n';
  }
}

// A pass over the chain that a command runs either way.
struct ChainPass {
  std::string_view prefix;  // of the command's error lines
  std::string_view word;    // "sync" or "rescan", in the fallback line
  // The callbacks capture the command's locals by reference. That holds because run_chain_pass
  // calls them before it returns and keeps none of them.
  std::function<wallet::SyncOutcome(const rpcclient::Client*)> over_rpc;
  std::function<wallet::SyncOutcome(chain::Chain*)> over_chain;
  // Called once, after whichever route succeeded, and not at all when the pass failed.
  std::function<void(std::int64_t discovered)> report;
};

// The pass over the node's RPC unless -mode names the data directory; over the data directory,
// opened read-only, in that mode and after an RPC pass of mode "auto" failed (which prints
// "rpc <word> fallback: <text>"). Returns the command's status.
int run_chain_pass(const CommandIo& io, const ChainAccessOptions& options, const rpcclient::Client* client,
                   const params::EnvLookup& env, const ChainPass& pass) {
  const WalletAccessMode mode = parse_access_mode(options.mode);
  // With -mode naming the data directory, the client is not used at all.
  if (mode != WalletAccessMode::datadir) {
    const wallet::SyncOutcome done = pass.over_rpc(client);
    if (done.status) {
      pass.report(done.discovered);
      return 0;
    }
    // With -mode rpc the node's error is final; only the automatic mode goes on to the data
    // directory, and the status then depends on that second pass alone.
    if (mode == WalletAccessMode::rpc) return fail_wallet_command(io, pass.prefix, done.status.error());
    io.out << "rpc " << pass.word << " fallback: " << format_wallet_error(done.status.error()) << '\n';
  }
  auto opened = open_chain_read_only(options.store, env);
  if (!opened) return fail_wallet_command(io, kOpenChainPrefix, opened.error().error);
  // The pass borrows the chain from `opened`, which must therefore stay open until the pass is
  // over.
  const wallet::SyncOutcome done = pass.over_chain(opened->chain.get());
  if (!done.status) return fail_wallet_command(io, pass.prefix, done.status.error());
  pass.report(done.discovered);
  opened->close();
  return 0;
}

// The values whose change the autosync loop reports.
using Snapshot = std::array<wallet::StatusValue, 4>;
// The order matters: the autosync line prints the values by index, 0 for the balance up to 3 for
// checkpoint_gidx. Moving a key here means moving its label there, and a new key needs a larger
// Snapshot.
constexpr std::array<std::string_view, 4> kSnapshotKeys = {"balance", "spendable_outputs", "checkpoint_height",
                                                           "checkpoint_gidx"};

Snapshot snapshot_of(const wallet::StatusMap& status) {
  Snapshot snapshot;
  for (std::size_t i = 0; i < kSnapshotKeys.size(); ++i) {
    // A key missing from the report leaves its slot at the default value, so one that is missing
    // in two passes running does not count as a change.
    if (auto it = status.find(std::string(kSnapshotKeys[i])); it != status.end()) snapshot[i] = it->second;
  }
  return snapshot;
}

}  // namespace

// The surroundings of a real run. The commands take them as a parameter, so a caller can supply
// other variables or another clock; of the commands here only autosync uses the clock, for its
// wait and its sleep.
RingWalletEnvironment process_ring_wallet_environment() { return {params::process_env(), &common::real_clock()}; }

// Prints the address and file locations of a wallet, making it first if need be. With -no-save a
// fresh one is generated and printed without being written, so its words on the output are the
// only copy this command leaves.
int cmd_ring_wallet_init(std::span<const std::string> args, const CommandIo& io,
                         const RingWalletEnvironment& environment) {
  common::FlagSet flags{"ringwallet-init"};
  WalletDirOptions dir;
  std::string net = "mainnet";
  bool no_save = false;
  dir.register_with(flags);
  flags.string_var(&net, "net", net, "mainnet");
  flags.bool_var(&no_save, "no-save", false,
                 "generate and print wallet secrets without writing ringwallet.json/ringwallet.sqlite");
  // A value means that the command ends here with that status; without one, the variables above
  // hold the parsed options.
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto params = params::active(environment.env);
  if (!params) return fail_wallet_command(io, kInitPrefix, params.error());
  // Whether this run makes the wallet decides whether its words are shown.
  bool made_now = true;
  std::unique_ptr<WalletAccess> access;
  if (!no_save) {
    auto made = make_wallet_access(dir, environment.env, error_sink(io));
    if (!made) return fail_command(io, kInitPrefix, made.error().message());
    access = std::move(*made);
    std::error_code ignored;
    // Has to be asked before ensure_ring_wallet, which makes a missing wallet: asked afterwards,
    // the file would be there in either case and the words of a new wallet would never be shown.
    made_now = !fs::exists(fs::path(dir.walletdir) / wallet::kWalletFileName, ignored);
  }
  // `access` is null with -no-save, so its options may be read in the second branch only.
  auto config = no_save ? wallet::generate_ring_wallet_config(&*params)
                        : wallet::ensure_ring_wallet(dir.walletdir, &*params, access->options());
  if (!config) return fail_wallet_command(io, kInitPrefix, config.error());

  io.out << "address: " << config->address << '\n';
  if (no_save) {
    io.out << "wallet: NOT_SAVED\ndb: NOT_SAVED\n";
  } else {
    const fs::path wallet_file = fs::path(dir.walletdir) / wallet::kWalletFileName;
    io.out << "wallet: " << wallet_file.string() << '\n';
    io.out << "db: " << wallet::wallet_database_path(wallet_file, config->db_path).string() << '\n';
  }
  if (!config->pqc_pub_hex.empty()) io.out << "pqc_pub_hex: " << config->pqc_pub_hex << '\n';
  const std::string_view mnemonic = common::trim_space(secret_text(config->mnemonic));
  // The words are the wallet's backup: shown once, when the wallet is made, never again.
  if (made_now && !mnemonic.empty()) {
    io.out << "mnemonic: " << mnemonic << '\n'
           << "backup: these 24 words are the wallet's backup: they alone restore its keys and address (README, "
              "\"Restoring a wallet from its words\"); write them down, keep them offline and never share them\n";
  }
  return 0;
}

// Scans the chain for the wallet's outputs, then prints how many were found and the wallet's
// status as JSON.
int cmd_ring_wallet_sync(std::span<const std::string> args, const CommandIo& io,
                         const RingWalletEnvironment& environment) {
  common::FlagSet flags{"ringwallet-sync"};
  ChainAccessOptions options;
  std::uint64_t limit = 0, batch = wallet::kDefaultSyncBatch;
  bool progress = true;
  options.register_with(flags);
  flags.uint64_var(&limit, "limit", 0, "max outputs to scan this invocation (0 = until tip)");
  flags.uint64_var(&batch, "batch", batch, "outputs to fetch per RPC batch");
  flags.bool_var(&progress, "progress", true, "print sync progress");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto access = make_wallet_command_access(options.rpc, options.wallet, io, environment.env);
  if (!access) return fail_command(io, kSyncPrefix, access.error().message());
  // A reference into `access`, like the client handed on below, so `access` has to live until the
  // pass has returned.
  const wallet::WalletOptions& wallet_options = access->wallet->options();
  const fs::path wallet_dir = options.wallet.walletdir;
  return run_chain_pass(
      io, options, access->client.get(), environment.env,
      {.prefix = kSyncPrefix,
       .word = "sync",
       .over_rpc =
           [&](const rpcclient::Client* rpc) {
             wallet::SyncOutcome synced = wallet::sync_ring_wallet_from_rpc(
                 rpc, wallet_dir,
                 {.limit = limit,
                  .batch = batch,
                  .progress = progress_printer(io, "sync", progress),
                  .wallet = wallet_options});
             // Only the RPC path can ask the node about the journal's transactions.
             if (synced.status) {
               // Sync ignores what these three steps return or warn about: `synced` alone decides
               // whether run_chain_pass sees a success.
               resend_lost_transfers(io, kSyncWarning, rpc, wallet_dir, kCommandRefreshLimit, wallet_options);
               refresh_journal(rpc, wallet_dir, kCommandRefreshLimit, wallet_options);
               release_stopped_sends(io, kSyncWarning, wallet_dir, wallet_options);
             }
             return synced;
           },
       .over_chain =
           [&](chain::Chain* chain) {
             wallet::ChainOutputSource source(chain);
             // Over the data directory only the limit applies; -batch and -progress have no effect
             // on this route.
             wallet::SyncOutcome synced =
                 wallet::sync_ring_wallet_from_source(&source, wallet_dir, {.limit = limit, .wallet = wallet_options});
             if (synced.status) release_stopped_sends(io, kSyncWarning, wallet_dir, wallet_options);
             return synced;
           },
       .report =
           [&](std::int64_t discovered) {
             print_wallet_sync_status(io, wallet_dir, discovered, wallet_options, environment.env);
           }});
}

// Reports from the wallet directory alone by default. With an RPC url the journal is refreshed
// first, so that the report already shows the new transaction statuses.
int cmd_ring_wallet_balance(std::span<const std::string> args, const CommandIo& io,
                            const RingWalletEnvironment& environment) {
  common::FlagSet flags{"ringwallet-balance"};
  WalletDirOptions dir;
  WalletRpcOptions rpc;
  dir.register_with(flags);
  rpc.register_with(flags, "", "optional JSON-RPC url for refreshing pending tx statuses");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto access = make_wallet_access(dir, environment.env, error_sink(io));
  if (!access) return fail_command(io, kBalancePrefix, access.error().message());
  // The url's default is empty, which means no node. A client that cannot be made from a given url
  // is an error, whereas a refresh that fails later passes silently.
  if (!common::trim_space(rpc.url).empty()) {
    auto client = rpc.make_client(environment.env);
    if (!client) return fail_command(io, kBalancePrefix, client.error().message());
    refresh_journal(client->get(), dir.walletdir, kCommandRefreshLimit, (*access)->options());
  }
  auto report = wallet::ring_wallet_status(dir.walletdir, (*access)->options(), environment.env);
  if (!report) return fail_wallet_command(io, kBalancePrefix, report.error());
  print_json(io, *report);
  return 0;
}

// Goes through the same routes as sync but starts from a chosen block height. It does none of
// sync's follow-up work: no transfer is sent again, the journal is not refreshed and no claims are
// released.
int cmd_ring_wallet_rescan(std::span<const std::string> args, const CommandIo& io,
                           const RingWalletEnvironment& environment) {
  common::FlagSet flags{"ringwallet-rescan"};
  ChainAccessOptions options;
  std::uint64_t from_height = 0, batch = wallet::kDefaultSyncBatch;
  bool progress = true;
  options.register_with(flags);
  flags.uint64_var(&from_height, "from-height", 0, "rescan from block height");
  flags.uint64_var(&batch, "batch", batch, "outputs to fetch per RPC batch");
  flags.bool_var(&progress, "progress", true, "print rescan progress");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto access = make_wallet_command_access(options.rpc, options.wallet, io, environment.env);
  if (!access) return fail_command(io, kRescanPrefix, access.error().message());
  const wallet::WalletOptions& wallet_options = access->wallet->options();
  const fs::path wallet_dir = options.wallet.walletdir;
  return run_chain_pass(
      io, options, access->client.get(), environment.env,
      {.prefix = kRescanPrefix,
       .word = "rescan",
       .over_rpc =
           [&](const rpcclient::Client* rpc) {
             return wallet::rescan_ring_wallet_from_rpc(rpc, wallet_dir,
                                                        {.from_height = from_height,
                                                         .batch = batch,
                                                         .progress = progress_printer(io, "rescan", progress),
                                                         .wallet = wallet_options});
           },
       .over_chain =
           [&](chain::Chain* chain) {
             // The starting height applies on both routes, the batch size and the progress lines
             // only over RPC.
             return wallet::rescan_ring_wallet_from_chain(chain, wallet_dir, from_height, wallet_options);
           },
       .report = [&](std::int64_t discovered) { io.out << "rescanned_outputs: " << discovered << '\n'; }});
}

// Keeps a wallet in step with the node, one pass per interval. Failures before the loop end the
// command; inside it an error is printed and the next pass tries again, so a node that goes away
// for a while does not stop the loop. There is no fallback to the data directory.
int cmd_ring_wallet_autosync(std::span<const std::string> args, const CommandIo& io,
                             const RingWalletEnvironment& environment) {
  common::FlagSet flags{"ringwallet-autosync"};
  WalletDirOptions dir;
  WalletRpcOptions rpc;
  common::Duration interval = std::chrono::seconds(15), wait_ready = std::chrono::seconds(15);
  std::uint64_t batch = wallet::kDefaultSyncBatch;
  bool oneshot = false, emit_status = true;
  std::int64_t refresh_limit = 50;
  std::string status_file;
  dir.register_with(flags);
  rpc.register_with(flags);
  flags.duration_var(&interval, "interval", interval, "sync interval");
  flags.uint64_var(&batch, "batch", batch, "outputs to fetch per RPC batch");
  flags.bool_var(&oneshot, "oneshot", false, "run one sync/refresh pass and exit");
  flags.int_var(&refresh_limit, "refresh-limit", refresh_limit, "max pending outgoing tx statuses to refresh each pass");
  flags.duration_var(&wait_ready, "wait-ready", wait_ready,
                     "wait for RPC readiness before first sync (0 or less: no wait)");
  flags.bool_var(&emit_status, "emit-status", true, "print wallet status when balance/checkpoint/spendable changes");
  flags.string_var(&status_file, "status-file", "", "write latest wallet status JSON to this file after each pass");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto access = make_wallet_command_access(rpc, dir, io, environment.env);
  if (!access) return fail_command(io, kAutosyncPrefix, access.error().message());
  const wallet::WalletOptions& wallet_options = access->wallet->options();
  const rpcclient::Client* client = access->client.get();
  const fs::path wallet_dir = dir.walletdir;
  // `environment.clock` must not be null.
  common::Clock& clock = *environment.clock;

  // A wait of zero or less is no wait: the first pass reports an unreachable node itself.
  if (wait_ready > common::Duration::zero()) {
    if (auto ready = wait_rpc(client, wait_ready, clock); !ready) {
      return fail_wallet_command(io, kAutosyncPrefix, ready.error());
    }
  }

  // Empty until a pass has produced a report, so the first good pass always counts as a change.
  std::optional<Snapshot> last;
  for (;;) {
    // Becomes true only when both the sync and the status report succeed. Warnings, including a
    // status file that could not be written, do not count against the pass.
    bool pass_ok = false;
    const wallet::SyncOutcome synced =
        wallet::sync_ring_wallet_from_rpc(client, wallet_dir, {.batch = batch, .wallet = wallet_options});
    if (!synced.status) {
      (void)fail_wallet_command(io, kAutosyncPrefix, synced.status.error());
    } else {
      // -refresh-limit 0 leaves the journal alone, lost transfers included.
      const int limit = static_cast<int>(std::clamp<std::int64_t>(refresh_limit, INT_MIN, INT_MAX));
      if (limit != 0) {
        resend_lost_transfers(io, kAutosyncWarning, client, wallet_dir, limit, wallet_options);
        refresh_journal(client, wallet_dir, limit, wallet_options);
      }
      release_stopped_sends(io, kAutosyncWarning, wallet_dir, wallet_options);
      auto report = wallet::ring_wallet_status(wallet_dir, wallet_options, environment.env);
      if (!report) {
        (void)fail_wallet_command(io, kAutosyncPrefix, report.error());
      } else {
        pass_ok = true;
        // Written after each pass that yields a report, changed or not, so the file's modification
        // time also tells when the last good pass was.
        if (!common::trim_space(status_file).empty()) {
          auto json = common::to_json(*report, common::JsonStyle::indented);
          if (!json) {
            io.out << "ringwallet autosync warning: status marshal failed: " << json.error().message() << '\n';
          } else {
            write_status_file(io, status_file, *json + "\n");
          }
        }
        const Snapshot now = snapshot_of(*report);
        // Any of the four values counts: with the same balance but checkpoint_height going from
        // 100 to 101, the line is printed again.
        const bool changed = !last || *last != now;
        // Does not depend on -emit-status, which governs only the line after it.
        if (synced.discovered > 0) io.out << "autosync discovered_outputs=" << synced.discovered << '\n';
        if (emit_status && changed) {
          io.out << "autosync wallet balance=" << value_text(now[0]) << " spendable_outputs=" << value_text(now[1])
                 << " checkpoint_height=" << value_text(now[2]) << " checkpoint_gidx=" << value_text(now[3])
                 << '\n';
        }
        // Reached only with a report in hand: a failed pass keeps the older snapshot, and the next
        // good one is compared with that.
        last = now;
      }
    }
    // Flushed before the sleep, or the lines of this pass could sit in the buffer for a whole
    // interval when the output is a pipe or a file.
    io.out.flush();
    // One pass on request; its failure is the command's.
    if (oneshot) return pass_ok ? 0 : 1;
    // The interval runs from the end of one pass to the start of the next: with 15 seconds and a
    // pass that takes 5, passes start 20 seconds apart.
    clock.sleep(interval);
  }
}

}  // namespace tarvel::cli
