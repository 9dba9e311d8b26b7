/*
 * Turns the parsed flags and the environment into the objects a wallet command runs with, and its
 * failures into one printed line and a status. Registration binds flags to the fields of the
 * option structs, so make_client and make_wallet_access give the user's values only when called
 * after parsing. Errors pass up unchanged through the factories; the advice table is applied only
 * where a command reports through format_wallet_error. wait_rpc stands apart: it bounds a
 * readiness probe with a second thread.
 */
#include "tarvel/cli/ringwallet_options.h"

#include <stop_token>
#include <thread>
#include <utility>

#include "common/strings.h"

namespace tarvel::cli {

namespace {

struct ErrorAdvice {
  std::string_view contains;
  // Empty marks a row whose output is built from the error. format_wallet_error gives such a row
  // the balance wording, so a second empty row would print that too.
  std::string_view advice;
};

// Tested in this order; the first whose text occurs decides.
constexpr ErrorAdvice kErrorAdvice[] = {
    {"datadir is locked",
     "wallet tried to access a local chain datadir that is already owned by the node service; use RPC mode or a "
     "separate offline datadir"},
    {"connection refused",
     "node RPC is not reachable; make sure the node service is running and the -rpc URL/token are correct"},
    {"insufficient effective feerate",
     "node rejected the transaction because the effective MurokNative feerate is too low; retry with auto-fee or a "
     "higher manual -fee"},
    {"no spendable outputs", "wallet has no spendable outputs yet; run ringwallet-sync and wait for confirmations"},
    {"insufficient funds", ""},  // carries the error's own text, below
    {"muroknative chainstate unavailable",
     "node does not have MurokNative chainstate ready; check that the node is fully started and synced"},
};

}  // namespace

void WalletRpcOptions::register_with(common::FlagSet& flags, std::string_view url_default, std::string_view url_help) {
  // Assigned before binding, so the default passed to the flag is the caller's url_default and not
  // the member's initial value.
  url = std::string(url_default);
  flags.string_var(&url, "rpc", url, std::string(url_help));
  token.register_with(flags, "rpc-token", "TARVEL_RPC_TOKEN", "RPC token");
  flags.duration_var(&timeout, "rpc-timeout", timeout, "RPC timeout");
}

common::Result<std::unique_ptr<rpcclient::Client>> WalletRpcOptions::make_client(const params::EnvLookup& env) const {
  auto resolved = token.resolve(env);
  if (!resolved) return std::unexpected(resolved.error());
  return std::make_unique<rpcclient::Client>(common::trim_space(url), secret_text(*resolved), timeout);
}

void WalletDirOptions::register_with(common::FlagSet& flags) {
  flags.string_var(&walletdir, "walletdir", walletdir, "wallet dir");
  flags.string_var(&passphrase_file, "wallet-passphrase-file", passphrase_file,
                   "file holding the wallet passphrase (else $" + std::string(kWalletPassphraseEnv) +
                       "; without either the wallet's key file protects it)");
}

// The pointer must be to the member, which lives as long as options_, and not to the parameter,
// which is gone after construction. An empty passphrase becomes a null pointer, so "none given"
// has a single form.
WalletAccess::WalletAccess(common::SecretBytes passphrase, common::LogSink warn) : passphrase_(std::move(passphrase)) {
  options_.passphrase = passphrase_.empty() ? nullptr : &passphrase_;
  options_.warn = std::move(warn);
}

common::Result<common::SecretBytes> resolve_wallet_passphrase(const WalletDirOptions& options,
                                                             const params::EnvLookup& env) {
  return resolve_secret_flag("", options.passphrase_file, kWalletPassphraseEnv, env);
}

common::Result<std::unique_ptr<WalletAccess>> make_wallet_access(const WalletDirOptions& options,
                                                                const params::EnvLookup& env, common::LogSink warn) {
  auto passphrase = resolve_wallet_passphrase(options, env);
  if (!passphrase) return std::unexpected(passphrase.error());
  // Built on the heap so that its address stays fixed: handing on the unique_ptr, as
  // make_wallet_command_access does, leaves the passphrase pointer inside it valid.
  return std::make_unique<WalletAccess>(std::move(*passphrase), std::move(warn));
}

common::Result<WalletCommandAccess> make_wallet_command_access(const WalletRpcOptions& rpc, const WalletDirOptions& dir,
                                                              const CommandIo& io, const params::EnvLookup& env) {
  auto client = rpc.make_client(env);
  if (!client) return std::unexpected(client.error());
  auto wallet = make_wallet_access(dir, env, error_sink(io));
  if (!wallet) return std::unexpected(wallet.error());
  return WalletCommandAccess{std::move(*client), std::move(*wallet)};
}

// Blanks are not trimmed, so " rpc" selects the data directory just as an unknown word does.
WalletAccessMode parse_access_mode(std::string_view mode) {
  const std::string lowered = common::to_lower(mode);
  if (lowered == "rpc") return WalletAccessMode::rpc;
  if (lowered == "auto") return WalletAccessMode::auto_fallback;
  return WalletAccessMode::datadir;
}

void register_access_mode(common::FlagSet& flags, std::string* mode) {
  flags.string_var(mode, "mode", "rpc", "wallet access mode: rpc|datadir|auto");
}

std::string format_wallet_error(std::string_view text) {
  for (const ErrorAdvice& row : kErrorAdvice) {
    if (text.find(row.contains) == std::string_view::npos) continue;
    // For example, "insufficient funds: need=10 have=3" keeps its figures inside the parentheses.
    if (row.advice.empty()) return "wallet balance is insufficient for amount + fee (" + std::string(text) + ")";
    return std::string(row.advice);
  }
  return std::string(text);
}

std::string format_wallet_error(const common::Error& error) { return format_wallet_error(error.message()); }

int fail_command(const CommandIo& io, std::string_view prefix, std::string_view text) {
  io.out << prefix << ' ' << text << '\n';
  return 1;
}

int fail_wallet_command(const CommandIo& io, std::string_view prefix, const common::Error& error) {
  return fail_command(io, prefix, format_wallet_error(error));
}

common::Status wait_rpc(const rpcclient::Client* client, common::Duration patience, common::Clock& clock) {
  if (client == nullptr) return common::fail("nil rpc client");
  std::stop_source deadline;
  // A plain bool suffices: the timer thread writes it, and this thread reads it only after join.
  bool expired = false;
  {
    // The window closes when the timer runs out; the probe loop then ends at its next check.
    std::jthread timer([&](std::stop_token finished) {
      if (clock.sleep(patience, finished)) {
        expired = true;
        deadline.request_stop();
      }
    });
    auto ready = client->wait_ready(std::chrono::seconds(1), deadline.get_token(), clock);
    // Asks the sleep to end early, so that a quick answer does not wait out the rest of `patience`
    // in join.
    timer.request_stop();
    timer.join();
    // Success wins even if the window closed at the same moment.
    if (ready) return {};
    // A probe that ended by itself keeps its own error; once the timer has fired, the deadline
    // text below replaces it.
    if (!expired) return std::unexpected(ready.error().error);
  }
  return common::fail("context deadline exceeded");
}

}  // namespace tarvel::cli
