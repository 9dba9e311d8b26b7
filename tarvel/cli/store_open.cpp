/*
 * Turns a command's store options into an open store with a chain over it, or into a failure that
 * keeps the path for the message. The public open functions all end in one helper, which opens the
 * store first and the chain second; closing goes the other way round.
 */
#include "tarvel/cli/store_open.h"

#include <fmt/format.h>

#include "common/strings.h"

namespace tarvel::cli {

namespace {

// An early return after the store has opened destroys `opened`, whose destructor closes the store
// again, so a chain that fails to open does not keep the writer lock.
std::expected<OpenedChain, OpenFailure> open(const StoreOptions& options, params::ChainParams params,
                                             bool read_only, common::Logger* log = nullptr) {
  OpenedChain opened;
  opened.db_path = store_path(options, params);
  auto db = read_only ? store::open_read_only_with_backend(opened.db_path, options.backend, options.cache_mb)
                      : store::open_with_backend(opened.db_path, options.backend, options.cache_mb, options.sync);
  if (!db) return std::unexpected(OpenFailure{std::move(db.error()), opened.db_path});
  // The store moves to the heap before the chain is opened over it, so its address stays the same
  // when OpenedChain is moved to the caller.
  opened.db = std::make_unique<store::DB>(std::move(*db));
  auto chain = chain::Chain::open(*opened.db, params, nullptr, log);
  if (!chain) return std::unexpected(OpenFailure{std::move(chain.error()), opened.db_path});
  opened.chain = std::move(*chain);
  // The parameters are moved only now because Chain::open above still needs them.
  opened.params = std::move(params);
  return opened;
}

std::expected<OpenedChain, OpenFailure> open(const StoreOptions& options, const params::EnvLookup& env,
                                             bool read_only) {
  auto params = params::active(env);
  if (!params) return std::unexpected(OpenFailure{std::move(params.error()), {}});
  return open(options, std::move(*params), read_only);
}

}  // namespace

// Each field is passed twice, by address to receive the parsed value and by value as the default.
// A caller that changes a field before registering therefore changes that default.
void StoreOptions::register_with(common::FlagSet& flags) {
  flags.string_var(&net, "net", net, "mainnet");
  flags.string_var(&datadir, "datadir", datadir, "data dir");
  flags.string_var(&backend, "db-backend", backend, "db backend: filekv or lsm");
  flags.int_var(&cache_mb, "db-cache-mb", cache_mb, "lsm block cache size in MiB");
  flags.string_var(&sync, "db-sync", sync, "lsm sync mode: safe, normal or fast");
  flags.string_var(&db_path, "db-path", db_path, "override db path (advanced)");
}

void OpenedChain::close() {
  chain.reset();
  // The result is dropped because the destructor also comes through here and has no way to report
  // it. The null check covers a second call and an object that was moved from.
  if (db) (void)db->close();
  db.reset();
}

std::filesystem::path store_path(const StoreOptions& options, const params::ChainParams& params) {
  // Trimming only decides whether the option counts as blank; the path itself is used as given.
  if (const std::string_view given = common::trim_space(options.db_path); !given.empty()) {
    return std::filesystem::path(options.db_path);
  }
  return std::filesystem::path(options.datadir) / params.net / "db";
}

std::expected<OpenedChain, OpenFailure> open_chain(const StoreOptions& options, const params::EnvLookup& env) {
  return open(options, env, false);
}

std::expected<OpenedChain, OpenFailure> open_chain(const StoreOptions& options, params::ChainParams params,
                                                   common::Logger* log) {
  return open(options, std::move(params), false, log);
}

std::expected<OpenedChain, OpenFailure> open_chain_read_only(const StoreOptions& options,
                                                             const params::EnvLookup& env) {
  return open(options, env, true);
}

bool is_datadir_lock_error(const common::Error& error) { return error.is(store::kDatadirLockedError); }

std::string datadir_lock_notice(std::string_view datadir, const common::Error& error) {
  return fmt::format(
      "datadir is locked: {}\n"
      "error: {}\n"
      "HINT: another tarvel process is using the same -datadir.\n"
      "- Close the other window or stop the other process.\n"
      "- Find the PID by checking the ports you use, e.g. `ss -ltnp 'sport = :28444'`, then `kill <PID>`.\n"
      "- Or run with a different -datadir.\n",
      datadir, error.message());
}

std::string open_failure_text(std::string_view datadir, const OpenFailure& failure) {
  if (is_datadir_lock_error(failure.error)) return datadir_lock_notice(datadir, failure.error);
  return fmt::format("openChain error: {} (db={})\n", failure.error.message(), failure.db_path.string());
}

}  // namespace tarvel::cli
