/*
 * Implements the pool commands, which create, change and report on a ledger kept in one file. Each
 * command parses its options and finds the ledger's path. Those that change the ledger go through
 * LedgerUpdate, while the status and payout plan commands load it and write nothing back. All of
 * them end by printing one JSON object. A failed step gives status 1 and names its stage, and a
 * required option left out gives status 2.
 */
#include "tarvel/cli/pool_commands.h"

#include <fmt/ostream.h>

#include "common/files.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "tarvel/cli/secret_flag.h"
#include "tarvel/node/pool/ledger_file.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::cli {

namespace {

constexpr std::string_view kAdminTokenWarning =
    "admin token is stored only in the pool config file; protect this file with 0600 permissions";
constexpr std::string_view kMarker = "TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1";
constexpr std::string_view kTokenWarning =
    "worker token is shown once; store it securely and do not expose it in dashboards/logs";
constexpr std::string_view kPayoutNote =
    "Current Tarvel consensus mints one Murok-native coinbase output per block; this is a weighted payout plan for "
    "pool accounting and follow-up tvlr1 payouts.";
constexpr std::string_view kWorkerTokenEnv = "TARVEL_WORKER_TOKEN";

// The options every pool command has, and the ledger path they name.
struct PoolFlags {
  std::string datadir;
  std::string pool_config;

  // Hands the option parser pointers to this object's own members, so the object must stay in
  // place until parsing is done. path() gives the user's choice only after that.
  explicit PoolFlags(common::FlagSet& flags) {
    flags.string_var(&datadir, "datadir", "./data", "data dir");
    flags.string_var(&pool_config, "pool-config", "", "pool config path; default datadir/pool/pool-config.json");
  }
  std::filesystem::path path() const { return pool::ledger_path(datadir, pool_config); }
};

// For example, stage "load" prints "pool load error: " and the message.
int fail_with(const CommandIo& io, std::string_view stage, const common::Error& error) {
  fmt::print(io.err, "pool {} error: {}\n", stage, error.message());
  return 1;
}

int usage_error(const CommandIo& io, std::string_view text) {
  fmt::print(io.err, "{}\n", text);
  return 2;
}

// One JSON object on standard output; the caller writes its keys in ascending order, as a map's.
template <typename Fill>
int print_object(const CommandIo& io, Fill fill) {
  // The text is printed only once it is complete, so a writer error leaves standard output empty.
  // In the commands that change the ledger this runs after the save, so status 1 with stage
  // "output" does not mean that the change was undone.
  common::JsonWriter writer(common::JsonStyle::indented);
  writer.begin_object();
  fill(writer);
  writer.end_object();
  auto text = writer.finish();
  if (!text) return fail_with(io, "output", text.error());
  fmt::print(io.out, "{}\n", *text);
  return 0;
}

// Runs one change of the ledger under its lock; `stage` names the step an error belongs to: "load"
// until `change` runs, then the change's own name, then "save".
struct LedgerUpdate {
  std::string stage = "load";

  // Errors come back as pool::update gives them; the caller reads `stage` afterwards to learn
  // which step failed. An object serves one run, since `stage` is not set back to "load".
  common::Status run(const std::filesystem::path& path, std::string_view change_stage,
                     const std::function<common::Status(pool::Config&)>& change,
                     const std::function<pool::Config()>& fresh = {}) {
    return pool::update(
        path,
        [&](pool::Config& config) -> common::Status {
          // Set before the change runs, so that its own failure carries its name: a refused
          // registration is reported as "pool register error", not as a load error.
          stage = change_stage;
          if (auto changed = change(config); !changed) return changed;
          // Reached only when the change succeeded; from here on an error belongs to writing the
          // file.
          stage = "save";
          return {};
        },
        fresh);
  }
};

}  // namespace

int cmd_pool_init(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("pool-init");
  PoolFlags pool_flags(flags);
  std::string base_name, base_address, accounting;
  std::uint64_t base_weight = 0, share_window = 0, min_difficulty = 0;
  bool force = false;
  flags.string_var(&base_name, "base-name", "pool-coinbase", "base/coinbase recipient name");
  flags.string_var(&base_address, "base-address", "", "tvlr1 base coinbase recipient address");
  flags.uint64_var(&base_weight, "base-weight", 1, "fixed base recipient weight");
  flags.string_var(&accounting, "accounting", "pplns", "pool accounting mode: pplns, prop, or pps");
  flags.uint64_var(&share_window, "share-window", 120, "PPLNS accepted-share window");
  flags.uint64_var(&min_difficulty, "min-difficulty", 1, "minimum worker share difficulty");
  flags.bool_var(&force, "force", false, "replace an existing pool config, its admin token and workers included");
  if (auto status = parse_flags(flags, args, io)) return *status;
  // A value of blanks only counts as missing. The check comes before the ledger is touched.
  if (common::trim_space(base_address).empty()) return usage_error(io, "pool-init requires -base-address tvlr1...");

  pool::Config config = pool::default_config("");
  config.accounting_mode = accounting;
  config.share_window = share_window;
  config.min_difficulty = min_difficulty;
  // The new ledger is completed in memory first, so a base recipient that is refused ends the
  // command before any file is opened or replaced.
  auto base = config.set_base_recipient(base_name, base_address, base_weight);
  if (!base) return fail_with(io, "base recipient", base.error());

  // A second init would silently drop the admin token, every worker and every share.
  const std::filesystem::path path = pool_flags.path();
  // Tells the change whether it was given a new ledger or an existing one. Only the `fresh`
  // callback sets it, so it depends on that callback running before the change.
  bool created = false;
  LedgerUpdate update;
  auto saved = update.run(
      path, "init",
      [&](pool::Config& ledger) -> common::Status {
        // A new ledger passes with or without -force. An existing one passes only with -force, and
        // otherwise the error is reported under "init".
        if (!created && !force) {
          return common::fail("pool config already exists: {} (use -force to replace it)", path.string());
        }
        // Replaces the whole ledger and merges nothing, so workers and shares of the old one are
        // gone after -force. For a new ledger this assigns the same content again.
        ledger = config;
        return {};
      },
      [&] {
        created = true;
        return config;
      });
  if (!saved) return fail_with(io, update.stage, saved.error());

  return print_object(io, [&](common::JsonWriter& w) {
    // The outer keys are in ascending order; those of "base_recipient" keep an order of their own.
    // The admin token is not among the printed fields, and the warning says where it is kept.
    w.field("admin_token_warning", kAdminTokenWarning);
    w.key("base_recipient")
        .begin_object()
        .field("id", base->id)
        .field("name", base->name)
        .field("address", base->address)
        .field("role", base->role)
        .field("difficulty", base->difficulty)
        .field("fixed_weight", base->fixed_weight)
        .field("active", base->active)
        .field("current_weight", base->current_weight)
        .end_object();
    w.field("marker", kMarker).field("ok", true).field("path", path.string());
  });
}

int cmd_pool_register(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("pool-register");
  PoolFlags pool_flags(flags);
  std::string name, address;
  std::uint64_t difficulty = 0;
  flags.string_var(&name, "worker-name", "", "worker display name");
  flags.string_var(&address, "worker-address", "", "worker tvlr1 payout address");
  flags.uint64_var(&difficulty, "worker-difficulty", 1, "worker share difficulty");
  if (auto status = parse_flags(flags, args, io)) return *status;

  const std::filesystem::path path = pool_flags.path();
  // Declared outside the change because the ledger is only at hand inside it, while the worker is
  // printed after the save.
  pool::Worker worker;
  LedgerUpdate update;
  auto saved = update.run(path, "register", [&](pool::Config& ledger) -> common::Status {
    // Name and address are passed on as given, even when empty; whatever register_worker refuses
    // comes out under the stage "register".
    auto registered = ledger.register_worker(name, address, difficulty);
    if (!registered) return common::fail(registered.error());
    worker = std::move(*registered);
    return {};
  });
  if (!saved) return fail_with(io, update.stage, saved.error());
  // Printed only after the save succeeded, so a worker shown here, with the token the warning
  // speaks of, is one the ledger holds.
  return print_object(io, [&](common::JsonWriter& w) {
    w.field("ok", true).field("path", path.string()).field("token_warning", kTokenWarning).field("worker", worker);
  });
}

int cmd_pool_share(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("pool-share");
  PoolFlags pool_flags(flags);
  std::string worker_id, nonce;
  SecretFlag token;
  std::uint64_t difficulty = 0, height = 0;
  flags.string_var(&worker_id, "worker-id", "", "worker id");
  token.register_with(flags, "worker-token", std::string(kWorkerTokenEnv), "worker token");
  flags.string_var(&nonce, "nonce", "", "unique share nonce");
  flags.uint64_var(&difficulty, "difficulty", 1, "submitted share difficulty/work");
  flags.uint64_var(&height, "height", 0, "current block height hint");
  if (auto status = parse_flags(flags, args, io)) return *status;
  // Resolved before the ledger is opened, so a token that cannot be read leaves the file alone.
  // The error has the stage "share", the same as a submission that fails.
  auto secret = token.resolve(params::process_env());
  if (!secret) return fail_with(io, "share", secret.error());

  const std::filesystem::path path = pool_flags.path();
  pool::ShareEvent share;
  pool::Config after;
  LedgerUpdate update;
  // A refused share is no error: it is recorded with its reason and saved like an accepted one.
  auto saved = update.run(path, "share", [&](pool::Config& ledger) -> common::Status {
    auto submitted = ledger.submit_share(worker_id, secret_text(*secret), nonce, difficulty, height);
    // Only a submission that could not be handled at all ends here; a share that was refused comes
    // back as a result with `accepted` false.
    if (!submitted) return common::fail(submitted.error());
    share = std::move(*submitted);
    // Copied after the submission, so the printed status already counts this share. A copy is
    // needed because the reference belongs to the update.
    after = ledger;
    return {};
  });
  if (!saved) return fail_with(io, update.stage, saved.error());
  return print_object(io, [&](common::JsonWriter& w) {
    // "ok" follows the share's acceptance, but the exit status is 0 for a refused share too; a
    // script has to read "ok" or the share itself to tell them apart.
    w.field("ok", share.accepted).field("path", path.string()).field("share", share).field("status", after.status());
  });
}

int cmd_pool_status(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("pool-status");
  PoolFlags pool_flags(flags);
  if (auto status = parse_flags(flags, args, io)) return *status;
  const std::filesystem::path path = pool_flags.path();
  // Loaded without a `fresh` callback or a save: reporting neither creates a ledger nor changes
  // one.
  auto ledger = pool::load(path);
  if (!ledger) return fail_with(io, "load", ledger.error());
  return print_object(io, [&](common::JsonWriter& w) {
    w.field("ok", true).field("path", path.string()).field("status", ledger->status());
  });
}

int cmd_pool_payout_plan(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("pool-payout-plan");
  PoolFlags pool_flags(flags);
  std::uint64_t amount = 0;
  flags.uint64_var(&amount, "amount-atomic", 0, "total reward amount in atomic units");
  if (auto status = parse_flags(flags, args, io)) return *status;
  // 0 is also the option's default, so this catches both an option left out and an explicit 0.
  if (amount == 0) return usage_error(io, "pool-payout-plan requires -amount-atomic > 0");
  const std::filesystem::path path = pool_flags.path();
  auto ledger = pool::load(path);
  if (!ledger) return fail_with(io, "load", ledger.error());
  // Computed on the loaded copy and not saved, so asking for a plan records no payout; that is
  // left to pool-mark-payout.
  auto plan = ledger->payout_plan(amount);
  if (!plan) return fail_with(io, "payout plan", plan.error());
  return print_object(io, [&](common::JsonWriter& w) {
    w.field("amount_atomic", amount)
        .field("note", kPayoutNote)
        .field("ok", true)
        .field("path", path.string())
        .field("plan", *plan)
        .field("status", ledger->status());
  });
}

int cmd_pool_mark_payout(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("pool-mark-payout");
  PoolFlags pool_flags(flags);
  std::uint64_t height = 0;
  flags.uint64_var(&height, "height", 0, "payout block height");
  if (auto status = parse_flags(flags, args, io)) return *status;
  // As with the amount above, 0 stands for an option that was not given.
  if (height == 0) return usage_error(io, "pool-mark-payout requires -height > 0");
  const std::filesystem::path path = pool_flags.path();
  pool::Config after;
  LedgerUpdate update;
  auto saved = update.run(path, "mark payout", [&](pool::Config& ledger) -> common::Status {
    // This change reports no error of its own, so a failure of the command shows the stage "load"
    // or "save".
    ledger.mark_payout(height);
    // Taken after the mark, so the printed status is the one that includes this payout height.
    after = ledger;
    return {};
  });
  if (!saved) return fail_with(io, update.stage, saved.error());
  return print_object(io, [&](common::JsonWriter& w) {
    w.field("height", height).field("ok", true).field("path", path.string()).field("status", after.status());
  });
}

}  // namespace tarvel::cli
