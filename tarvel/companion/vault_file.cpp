/*
 * Reads and writes the vault's JSON and keeps its wallet list in order. A vault can carry a wallet
 * in its top-level address, nonce and sealed mnemonic as well as in the list; tidy_vault_wallets
 * brings both into one list without blank or repeated addresses. vault_addresses and
 * add_or_update_vault_wallet tidy first and rely on that, so even asking for the addresses may
 * change the vault. The sealed texts are carried as they are: nothing here needs a key.
 */
#include "tarvel/companion/vault_file.h"

#include <set>

#include <fmt/format.h>

#include "common/strings.h"

namespace tarvel::companion {
namespace {

namespace json_view = common::json_view;

// The trailing space belongs to the label: the wallet's number is appended directly, as in "錢包 2".
constexpr std::string_view kDefaultLabel = "錢包 ";
constexpr std::string_view kLegacyLabel = "舊版錢包 1";
constexpr std::string_view kLegacyId = "wallet-legacy";

std::string trimmed(std::string_view text) { return std::string(common::trim_space(text)); }

}  // namespace

// The member names here and in write_json must stay in step; a name changed on one side only would
// lose that value on a save and reload.
common::Status read_json(json_view::Value value, VaultFile& out) {
  return json_view::Fields::of(value, "clientVaultFileCR5T19")
      .field("email", out.email)
      .field("network", out.network)
      .field("address", out.address)
      .field("salt_b64", out.salt_b64)
      .field("nonce_b64", out.nonce_b64)
      .field("mnemonic_enc_b64", out.mnemonic_enc_b64)
      .field("wallets", out.wallets)
      .field("verifier_b64", out.verifier_b64)
      .field("totp_secret_b32", out.totp_secret_b32)
      .field("totp_nonce_b64", out.totp_nonce_b64)
      .field("totp_secret_enc_b64", out.totp_secret_enc_b64)
      .field("totp_enabled", out.totp_enabled)
      .field("created_at", out.created_at)
      .field("updated_at", out.updated_at)
      .field("version", out.version)
      .field("marker", out.marker)
      .finish();
}

void write_json(common::JsonWriter& writer, const VaultFile& vault) {
  writer.begin_object()
      .field("email", vault.email)
      .field("network", vault.network)
      .field_omitempty("address", vault.address)
      .field("salt_b64", vault.salt_b64)
      .field_omitempty("nonce_b64", vault.nonce_b64)
      .field_omitempty("mnemonic_enc_b64", vault.mnemonic_enc_b64)
      .field_omitempty("wallets", vault.wallets)
      .field("verifier_b64", vault.verifier_b64);
  // Written only while a plain secret exists, so once the secret has been sealed and this member
  // cleared, the saved file no longer has it.
  if (!vault.totp_secret_b32.empty()) writer.field("totp_secret_b32", vault.totp_secret_b32.view());
  writer.field_omitempty("totp_nonce_b64", vault.totp_nonce_b64)
      .field_omitempty("totp_secret_enc_b64", vault.totp_secret_enc_b64)
      .field("totp_enabled", vault.totp_enabled)
      .field("created_at", vault.created_at)
      .field("updated_at", vault.updated_at)
      .field("version", vault.version)
      .field("marker", vault.marker)
      .end_object();
}

common::Status read_json(json_view::Value value, VaultWallet& out) {
  return json_view::Fields::of(value, "clientVaultWalletCR5T19")
      .field("id", out.id)
      .field("label", out.label)
      .field("address", out.address)
      .field("nonce_b64", out.nonce_b64)
      .field("mnemonic_enc_b64", out.mnemonic_enc_b64)
      .field("created_at", out.created_at)
      .field("version", out.version)
      .finish();
}

// Only the label may be left out; the other members are written even when empty.
void write_json(common::JsonWriter& writer, const VaultWallet& wallet) {
  writer.begin_object()
      .field("id", wallet.id)
      .field_omitempty("label", wallet.label)
      .field("address", wallet.address)
      .field("nonce_b64", wallet.nonce_b64)
      .field("mnemonic_enc_b64", wallet.mnemonic_enc_b64)
      .field("created_at", wallet.created_at)
      .field("version", wallet.version)
      .end_object();
}

common::Result<VaultFile> parse_vault_file(std::string_view text) {
  VaultFile vault;
  auto value = json_view::parse(text);
  // Syntax errors here and binding errors below both pass through without_input before they reach
  // the caller, and a partly filled vault is never returned.
  if (!value) return std::unexpected(detail::without_input(std::move(value.error())));
  if (auto bound = json_view::decode(*value, vault); !bound) {
    return std::unexpected(detail::without_input(std::move(bound.error())));
  }
  return vault;
}

std::string vault_file_text(const VaultFile& vault) {
  common::JsonWriter writer(common::JsonStyle::indented);
  writer.value(vault);
  // Nothing a vault holds is refused by the writer (no floating-point values, no times).
  return writer.finish().value_or("");
}

// Rebuilds the list in its old order, then adds the top-level wallet if the list lacks it. Running
// it again changes nothing more, because that wallet's address is then in the list. The returned
// reference is to vault.wallets itself; references to its elements taken before the call are no
// longer valid.
std::vector<VaultWallet>& tidy_vault_wallets(VaultFile& vault) {
  std::vector<VaultWallet> result;
  std::set<std::string, std::less<>> seen;
  for (VaultWallet& wallet : vault.wallets) {
    std::string address = trimmed(wallet.address);
    // The first wallet with an address wins and later ones are dropped, compared after trimming.
    if (address.empty() || seen.contains(address)) continue;
    // Counts the wallets kept, not those read: from addresses A, blank, A, B without ids, A
    // becomes "wallet-1" and B "wallet-2". Ids and labels already present stay.
    const std::size_t k = result.size() + 1;
    if (common::trim_space(wallet.id).empty()) wallet.id = fmt::format("wallet-{}", k);
    if (common::trim_space(wallet.label).empty()) wallet.label = fmt::format("{}{}", kDefaultLabel, k);
    // Stored trimmed so that add_or_update_vault_wallet can find a wallet by plain equality.
    wallet.address = address;
    seen.insert(std::move(address));
    result.push_back(std::move(wallet));
  }
  const std::string legacy_address = trimmed(vault.address);
  // The top-level wallet is taken over only with both its nonce and its sealed mnemonic, since
  // neither can be opened without the other. It goes to the front, and the top-level members keep
  // their values.
  if (!legacy_address.empty() && !seen.contains(legacy_address) && !common::trim_space(vault.mnemonic_enc_b64).empty() &&
      !common::trim_space(vault.nonce_b64).empty()) {
    result.insert(result.begin(), VaultWallet{.id = std::string(kLegacyId),
                                              .label = std::string(kLegacyLabel),
                                              .address = legacy_address,
                                              .nonce_b64 = vault.nonce_b64,
                                              .mnemonic_enc_b64 = vault.mnemonic_enc_b64,
                                              .created_at = vault.created_at,
                                              .version = vault.version});
  }
  // Gives a vault without a top-level address that of its first wallet; an address already set is
  // left alone.
  if (!result.empty() && legacy_address.empty()) vault.address = result.front().address;
  vault.wallets = std::move(result);
  return vault.wallets;
}

// Returns distinct, trimmed addresses in list order, with a wallet taken over from the top-level
// members first.
std::vector<std::string> vault_addresses(VaultFile& vault) {
  std::vector<std::string> addresses;
  for (const VaultWallet& wallet : tidy_vault_wallets(vault)) {
    if (std::string address = trimmed(wallet.address); !address.empty()) addresses.push_back(std::move(address));
  }
  return addresses;
}

// The address decides between updating and adding. The text arguments must not view strings inside
// the vault's wallet list, because tidying moves those wallets and adding one may reallocate the
// list. The vault's updated_at is left to the caller.
void add_or_update_vault_wallet(VaultFile& vault, std::string_view label, std::string_view address,
                                std::string_view nonce_b64, std::string_view mnemonic_enc_b64, std::string_view now) {
  std::vector<VaultWallet>& wallets = tidy_vault_wallets(vault);
  address = common::trim_space(address);
  std::string chosen_label = trimmed(label);
  if (chosen_label.empty()) chosen_label = fmt::format("{}{}", kDefaultLabel, wallets.size() + 1);
  auto existing = std::find_if(wallets.begin(), wallets.end(), [&](const VaultWallet& w) { return w.address == address; });
  if (existing != wallets.end()) {
    // The id and created_at stay as they were, so `now` matters only for a new wallet; nonce and
    // sealed mnemonic are replaced together because they belong to one seal.
    existing->label = std::move(chosen_label);
    existing->nonce_b64 = nonce_b64;
    existing->mnemonic_enc_b64 = mnemonic_enc_b64;
    existing->version = kVaultWalletVersion;
  } else {
    // The size is read before the wallet is added, so a list of two gets "wallet-3".
    wallets.push_back(VaultWallet{.id = fmt::format("wallet-{}", wallets.size() + 1),
                                  .label = std::move(chosen_label),
                                  .address = std::string(address),
                                  .nonce_b64 = std::string(nonce_b64),
                                  .mnemonic_enc_b64 = std::string(mnemonic_enc_b64),
                                  .created_at = std::string(now),
                                  .version = std::string(kVaultWalletVersion)});
  }
  // The top-level members now mirror the wallet just stored. As its address is in the list, the
  // next tidying does not take it over a second time.
  vault.address = address;
  vault.nonce_b64 = nonce_b64;
  vault.mnemonic_enc_b64 = mnemonic_enc_b64;
}

}  // namespace tarvel::companion
