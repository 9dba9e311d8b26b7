#pragma once
// The record of one companion vault file and the changes made to its wallet list. A vault holds
// a user's password salt and verifier, the wallets with their sealed mnemonics (vault_crypto.h),
// and the state of the optional second factor. Where the files lie and how they are written is
// vault_store.h's.
//
// The file is one JSON object with two-space indentation and no final newline; its members keep
// the order below, and those marked "omitted when empty" are left out while empty. Reading matches
// member names without regard to letter case and ignores unknown members; nothing is tidied then.
//
// Not thread-safe: a record belongs to the request that loaded it.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "tarvel/companion/json_exchange.h"

namespace tarvel::companion {

inline constexpr std::string_view kVaultVersion = "cr5t19-wallet-vault-onboarding-v1";
inline constexpr std::string_view kVaultMarker = "TARVEL_CR5T19_WALLET_VAULT_ONBOARDING=1";
inline constexpr std::string_view kVaultWalletVersion = "cr5t19i-multi-wallet-vault-v1";

struct VaultWallet {
  std::string id;  // "wallet-<n>" or "wallet-legacy"
  std::string label;             // omitted when empty
  std::string address;           // trimmed; unique within the vault
  std::string nonce_b64;         // 12-byte sealing nonce of the mnemonic
  std::string mnemonic_enc_b64;  // sealed mnemonic: ciphertext and tag
  std::string created_at;
  std::string version;
  bool operator==(const VaultWallet&) const = default;
};

struct VaultFile {
  std::string email;  // as registered, trimmed, letter case kept; it names the file
  std::string network;
  // The current wallet (last added or updated) in the single-wallet form older files hold alone;
  // the three are omitted when empty.
  std::string address;
  std::string salt_b64;
  std::string nonce_b64;
  std::string mnemonic_enc_b64;
  std::vector<VaultWallet> wallets;  // omitted when empty
  std::string verifier_b64;
  // A second-factor secret in plain base32, as some files hold it; sealed into the two members
  // below at the next save that has the vault key (never written with a value by this system).
  common::SecretString totp_secret_b32;
  std::string totp_nonce_b64;       // omitted when empty
  std::string totp_secret_enc_b64;  // omitted when empty
  bool totp_enabled = false;
  std::string created_at;
  std::string updated_at;
  std::string version;
  std::string marker;
};

// The record in `text`. Errors: the JSON reader's, without any byte of the file.
[[nodiscard]] common::Result<VaultFile> parse_vault_file(std::string_view text);

// The file's text: two-space indentation, no final newline, < > & U+2028 U+2029 escaped.
std::string vault_file_text(const VaultFile& vault);

// Tidies the wallet list and returns it: wallets without an address or repeating one (after
// trimming) are dropped; a survivor missing its id or label gets "wallet-<k>" or "錢包 <k>" (k its
// place in the result, from 1); the legacy single wallet of the top-level members, when complete
// and not listed, goes first as "wallet-legacy" "舊版錢包 1"; an empty top-level address takes the
// first wallet's.
std::vector<VaultWallet>& tidy_vault_wallets(VaultFile& vault);

// The trimmed addresses of the tidied list, in order.
std::vector<std::string> vault_addresses(VaultFile& vault);

// Tidies, then updates the wallet of `address` (label, sealed mnemonic and version; id and creation
// time kept) or appends "wallet-<n+1>"; an empty label is "錢包 <n+1>" with n the tidied count.
// The top-level address, nonce and sealed mnemonic become the new ones. `now` is the RFC 3339
// time of the change.
void add_or_update_vault_wallet(VaultFile& vault, std::string_view label, std::string_view address,
                                std::string_view nonce_b64, std::string_view mnemonic_enc_b64, std::string_view now);

common::Status read_json(common::json_view::Value value, VaultWallet& out);
common::Status read_json(common::json_view::Value value, VaultFile& out);
void write_json(common::JsonWriter& writer, const VaultFile& vault);
void write_json(common::JsonWriter& writer, const VaultWallet& wallet);

}  // namespace tarvel::companion
