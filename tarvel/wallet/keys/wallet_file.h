#pragma once
// The wallet directory: `ringwallet.json` (the configuration, secret fields sealed), the key file
// `ringwallet.key` of wallets without a passphrase, and by default the database
// `ringwallet.sqlite`. The directory is made with mode 0755; both files with mode 0600.
//
// Writing is durable and never leaves a half-written wallet: a save writes a temporary file,
// syncs it, renames it over the old one and syncs the directory, so a failure before the rename
// leaves the old file as it was; a new wallet is published with a link that fails when the name is
// taken, so of two processes creating one directory exactly one wallet results and the other
// process opens it. A file that exists but cannot be read or parsed is an error and is never
// replaced; a missing key file is never re-created for a wallet whose values are sealed.
//
// No shared state: every function works on its own values and on files.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/process_identity.h"
#include "common/random.h"
#include "common/secret.h"
#include "primitives/kdf.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/keys/protection.h"

namespace tarvel::wallet {

class SQLiteStore;

inline constexpr std::string_view kWalletFileName = "ringwallet.json";
inline constexpr std::string_view kWalletDatabaseName = "ringwallet.sqlite";
// A wallet file is a few kilobytes; a larger one is refused unread.
inline constexpr std::size_t kMaxWalletFileBytes = std::size_t{1} << 20;

// How a wallet's secrets are reached. The caller reads the passphrase (from the file named by
// -wallet-passphrase-file, or TARVEL_WALLET_PASSPHRASE); the library never reads either.
struct WalletOptions {
  // The passphrase, or null or empty for a wallet protected by its key file. Borrowed.
  const common::SecretBytes* passphrase = nullptr;
  // Entropy of new wallets and keys, salts and nonces; null means the operating system's.
  common::RandomSource* random = nullptr;
  // "Now" of the wallet database's journal times; null means the system's clock.
  common::Clock* clock = nullptr;
  // The scrypt cost of a wallet that is protected by a passphrase for the first time.
  primitives::ScryptCost scrypt_cost = kDefaultScryptCost;
  // Warnings (keys that do not match the mnemonic); null means the error stream.
  common::LogSink warn;
  // Whether the process that claimed an output still runs (tests name processes that ended).
  common::ProcessRunning process_running = common::process_running;
};

// Reads and parses the file; fills an empty db_path with "ringwallet.sqlite" (the file beside it);
// opens the sealed fields. Unknown keys are ignored. Errors: read errors
// (a missing file wraps common::kNotExistError), "parse <path>: <reason>", "wallet passphrase
// required: <path> is protected by a passphrase", "wallet secrets of <path> are protected by its
// key file, not by a passphrase", the key file's and the opening's errors.
[[nodiscard]] common::Result<RingWalletConfig> load_ring_wallet(const std::filesystem::path& path,
                                                               const WalletOptions& options = {});

// load_ring_wallet of `text` as the content of the file at `path` (which names the directory of
// the key file and of the default database).
[[nodiscard]] common::Result<RingWalletConfig> decode_ring_wallet(const std::filesystem::path& path,
                                                                 std::string_view text,
                                                                 const WalletOptions& options = {});

// Writes `config` durably (sealing its secret fields) and remembers the protection in it. Errors:
// "nil ringwallet config", directory, key-file and write errors.
[[nodiscard]] common::Status save_ring_wallet(const std::filesystem::path& path, RingWalletConfig* config,
                                              const WalletOptions& options = {});

// A new wallet of `entropy` in `dir`, with db_path "ringwallet.sqlite" (beside the file, wherever the
// folder moves). Refuses to replace an
// existing wallet: "link <dir>/ringwallet.json: file exists" (wrapping common::kExistError).
[[nodiscard]] common::Result<RingWalletConfig> create_ring_wallet_from_entropy(const std::filesystem::path& dir,
                                                                              const params::ChainParams* params,
                                                                              common::ByteSpan entropy,
                                                                              const WalletOptions& options = {});

// The wallet of `dir`, created from fresh entropy when the directory has no wallet file, or
// completed: when the stored mnemonic decodes, missing keys are those derived from it (and present
// keys that differ from them are reported as a warning, never replaced); without a mnemonic,
// missing keys are random. An address that does not decode is set when ML-KEM keys were added. The
// file is rewritten only when something was added.
[[nodiscard]] common::Result<RingWalletConfig> ensure_ring_wallet(const std::filesystem::path& dir,
                                                                 const params::ChainParams* params,
                                                                 const WalletOptions& options = {});

// The ring address a wallet receives at.
struct RingAddress {
  common::Bytes mlkem_pub;  // 1184 bytes
};

// Where the database of the wallet file `wallet_file` is, for the file's `db_path`: an absolute path
// as written; a relative one against the file's folder (not the folder a command runs in), so a
// wallet folder can be moved or restored from a backup; an empty one, or a relative one that names
// nothing there while a database lies beside the file or its folder does not exist (older versions
// wrote the path from the folder they ran in), is the file's folder joined with "ringwallet.sqlite".
std::filesystem::path wallet_database_path(const std::filesystem::path& wallet_file, std::string_view db_path);

struct OpenedWallet {
  std::unique_ptr<SQLiteStore> store;  // the caller closes it (or lets it go) when done
  RingWalletConfig config;
  std::filesystem::path database_path;  // where the store was opened (wallet_database_path)
  RingAddress address;
  OpenedWallet();
  OpenedWallet(OpenedWallet&&) noexcept;
  OpenedWallet& operator=(OpenedWallet&&) noexcept;
  ~OpenedWallet();
};

// Loads dir/ringwallet.json, decodes its address under the mainnet parameters and opens the
// database at wallet_database_path with the wallet's protection. A file that holds no key but a
// mnemonic that decodes is completed from the words first (see ensure_ring_wallet); a wallet file
// still holding plain secrets is sealed first. Errors: those of loading, of the address codec (no database is opened), of sealing
// and of opening the database.
[[nodiscard]] common::Result<OpenedWallet> open_ring_sqlite(const std::filesystem::path& dir,
                                                            const WalletOptions& options = {});

}  // namespace tarvel::wallet
