#pragma once
// What the ring wallet commands share: their option groups, how they reach the node and the wallet,
// and how they report.
//
// Reporting: a command's result goes to standard output; so does every error that ends it, as one
// line "<prefix> <text>", after which the command ends with status 1. The text is
// format_wallet_error of the error, except for a token error, which is printed as it is.
//
// Wallet secrets: the passphrase comes from the file named by -wallet-passphrase-file, or else from
// TARVEL_WALLET_PASSPHRASE; never from a value on the command line. Without either, the wallet's
// key file (ringwallet.key) protects it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/flags.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "tarvel/cli/command.h"
#include "tarvel/cli/secret_flag.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/keys/wallet_file.h"

namespace tarvel::cli {

inline constexpr std::string_view kDefaultWalletRpcUrl = "http://127.0.0.1:28555";
inline constexpr std::string_view kWalletPassphraseEnv = "TARVEL_WALLET_PASSPHRASE";
inline constexpr common::Duration kDefaultWalletRpcTimeout = std::chrono::seconds(10);

// -rpc, the -rpc-token triple and -rpc-timeout.
struct WalletRpcOptions {
  std::string url{kDefaultWalletRpcUrl};
  SecretFlag token;
  common::Duration timeout = kDefaultWalletRpcTimeout;

  // REQUIRES: this object outlives `flags`.
  void register_with(common::FlagSet& flags, std::string_view url_default = kDefaultWalletRpcUrl,
                     std::string_view url_help = "JSON-RPC url");
  // The client over the trimmed url and the resolved token (a timeout of zero or less is 10 s).
  // Errors: the token's (resolve_secret_flag), which commands print unchanged.
  [[nodiscard]] common::Result<std::unique_ptr<rpcclient::Client>> make_client(const params::EnvLookup& env) const;
};

// The data-directory group (-net, -datadir, -db-backend, -db-cache-mb, -db-sync, -db-path) is
// StoreOptions of store_open.h, opened with open_chain_read_only.

// -walletdir and -wallet-passphrase-file: where the wallet is and what opens it.
struct WalletDirOptions {
  std::string walletdir = "./wallet";
  std::string passphrase_file;

  // REQUIRES: this object outlives `flags`.
  void register_with(common::FlagSet& flags);
};

// A resolved passphrase and the wallet options that borrow it. Not movable: the options point into it.
class WalletAccess {
 public:
  WalletAccess(common::SecretBytes passphrase, common::LogSink warn);
  WalletAccess(const WalletAccess&) = delete;
  WalletAccess& operator=(const WalletAccess&) = delete;
  const wallet::WalletOptions& options() const { return options_; }

 private:
  common::SecretBytes passphrase_;
  wallet::WalletOptions options_;
};

// The passphrase of -wallet-passphrase-file, else of TARVEL_WALLET_PASSPHRASE, trimmed; empty when
// neither is given. Errors: "read secret file %s: %w", "secret file %s is empty", "environment
// variable TARVEL_WALLET_PASSPHRASE is set but empty".
[[nodiscard]] common::Result<common::SecretBytes> resolve_wallet_passphrase(const WalletDirOptions& options,
                                                                           const params::EnvLookup& env);
// The access of the resolved passphrase, warnings going to `warn`; the errors of
// resolve_wallet_passphrase, which commands print behind their prefix.
[[nodiscard]] common::Result<std::unique_ptr<WalletAccess>> make_wallet_access(const WalletDirOptions& options,
                                                                              const params::EnvLookup& env,
                                                                              common::LogSink warn);

// What a wallet command that talks to the node holds for its run: the client and the wallet access.
struct WalletCommandAccess {
  std::unique_ptr<rpcclient::Client> client;
  std::unique_ptr<WalletAccess> wallet;
};
// The client of `rpc`, then the access of `dir` (warnings on io.err). Errors: the token's, then the
// passphrase's, which commands print unchanged behind their prefix.
[[nodiscard]] common::Result<WalletCommandAccess> make_wallet_command_access(const WalletRpcOptions& rpc,
                                                                            const WalletDirOptions& dir,
                                                                            const CommandIo& io,
                                                                            const params::EnvLookup& env);

// How a command reaches the chain: -mode, compared without regard to case; any word other than
// "rpc" and "auto" means the data directory.
enum class WalletAccessMode { rpc, auto_fallback, datadir };
WalletAccessMode parse_access_mode(std::string_view mode);
// -mode with its default "rpc". REQUIRES: `mode` outlives `flags`.
void register_access_mode(common::FlagSet& flags, std::string* mode);

// The operator text of a wallet error: fixed advice for a locked data directory, a refused
// connection, a too low fee rate, no spendable outputs, insufficient funds (with the error's text)
// and a node without native chain state, tested in that order as case-sensitive substrings; any
// other error's own text.
std::string format_wallet_error(const common::Error& error);
std::string format_wallet_error(std::string_view text);

// Prints "<prefix> <text>" and a line end to io.out; returns the status 1 to end with.
[[nodiscard]] int fail_command(const CommandIo& io, std::string_view prefix, std::string_view text);
// fail_command with format_wallet_error of `error`.
[[nodiscard]] int fail_wallet_command(const CommandIo& io, std::string_view prefix, const common::Error& error);

// `value` as JSON indented by two blanks (map keys ascending), then a line end; a value that cannot
// be written prints null.
template <typename T>
void print_json(const CommandIo& io, const T& value) {
  auto text = common::to_json(value, common::JsonStyle::indented);
  io.out << (text ? *text : std::string("null")) << '\n';
}

// Waits until the node reports its height, probing once a second, at most `patience`. Errors:
// "nil rpc client", "context deadline exceeded" when the time is up first.
common::Status wait_rpc(const rpcclient::Client* client, common::Duration patience,
                        common::Clock& clock = common::real_clock());

}  // namespace tarvel::cli
