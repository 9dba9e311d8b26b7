#pragma once
// Opening the chain store of a data directory for a command, and the notice printed when another
// process holds it.
//
// Every build knows one network, so the store is always <datadir>/mainnet/db, whatever -net says
// (-db-path overrides the whole path).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/flags.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/store/db.h"

namespace tarvel::cli {

// The store options that every command opening a store declares.
struct StoreOptions {
  std::string net = "mainnet";
  std::string datadir = "./data";
  std::string backend = "lsm";
  std::int64_t cache_mb = 512;
  std::string sync = "safe";
  std::string db_path;

  // -net, -datadir, -db-backend, -db-cache-mb, -db-sync, -db-path. REQUIRES: this object outlives
  // `flags`.
  void register_with(common::FlagSet& flags);
};

// An open store with its chain. The chain is destroyed before the store it reads.
struct OpenedChain {
  params::ChainParams params;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<chain::Chain> chain;
  std::filesystem::path db_path;

  OpenedChain() = default;
  OpenedChain(OpenedChain&&) = default;
  OpenedChain& operator=(OpenedChain&&) = default;
  ~OpenedChain() { close(); }
  // Drops the chain, then closes the store (releasing its writer lock). Safe to call twice.
  void close();
};

// Why a store did not open, with the path that was tried (empty when the parameters failed first).
struct OpenFailure {
  common::Error error;
  std::filesystem::path db_path;
};

// The store path: -db-path when not blank after trimming, else <datadir>/<params.net>/db.
std::filesystem::path store_path(const StoreOptions& options, const params::ChainParams& params);

// Builds the mainnet parameters (-net is not consulted), opens the store for writing and the chain
// over it. Errors: the parameters' (environment guard), the store's (kDatadirLockedError while
// another process writes it), the chain's.
std::expected<OpenedChain, OpenFailure> open_chain(const StoreOptions& options, const params::EnvLookup& env);
// The same over parameters the caller built and adjusted; `log` (null: none) is told where the
// chain's native state resumes when it waits for a ring payload (Chain::open).
std::expected<OpenedChain, OpenFailure> open_chain(const StoreOptions& options, params::ChainParams params,
                                                   common::Logger* log = nullptr);
// The same read-only: no writer lock is taken and the sync mode is not used.
std::expected<OpenedChain, OpenFailure> open_chain_read_only(const StoreOptions& options,
                                                             const params::EnvLookup& env);

// Whether the store refused to open because another process holds its writer lock. Only the
// store's own refusal counts: an open error that merely mentions a lock or a block does not.
bool is_datadir_lock_error(const common::Error& error);

// The six-line notice for a locked data directory (each line ended by a line feed), naming the
// -datadir value as given and the open error.
std::string datadir_lock_notice(std::string_view datadir, const common::Error& error);

// What the node, init and mine commands print on standard output when open_chain fails: the lock
// notice, or "openChain error: %v (db=%s)" and a line feed.
std::string open_failure_text(std::string_view datadir, const OpenFailure& failure);

}  // namespace tarvel::cli
