/*
 * Answers the companion's vault and wallet requests. Login, import and wallet creation load the
 * record under the file lock and prove it through one shared unlock step; the two that add a
 * wallet save it before the vault is marked unlocked. Marking, which registration also does,
 * leaves the vault key in the server's memory and the email of the active vault in the store. The
 * address, balance, history and scan routes find their vault by that email, and the QR route falls
 * back to it. Only the scan also needs the remembered key, because it opens a sealed mnemonic.
 */
#include "tarvel/companion/vault_routes.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/strings.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/output_scan.h"
#include "tarvel/companion/qr_code.h"
#include "tarvel/companion/requests.h"
#include "tarvel/companion/second_factor.h"
#include "tarvel/companion/vault_crypto.h"
#include "tarvel/companion/vault_store.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/keys/mnemonic.h"

namespace tarvel::companion {
namespace {

namespace http = common::http;
namespace json_view = common::json_view;

constexpr std::string_view kMultiVaultMarkerKey = "cr5t19i_new_wallet_multi_vault_marker";
constexpr std::string_view kMultiVaultMarker = "TARVEL_CR5T19I_NEW_WALLET_MULTI_VAULT=1";
constexpr std::string_view kNoActiveVault = "no active vault";
constexpr std::string_view kImportLabel = "導入錢包";
constexpr std::size_t kMnemonicWords = 24;
constexpr std::size_t kMinPasswordBytes = 8;

// An empty password_confirm means the client sent no confirmation, and the comparison is then
// skipped.
struct RegisterRequest {
  std::string email;
  common::SecretString password;
  common::SecretString password_confirm;
};
common::Status read_json(json_view::Value value, RegisterRequest& out) {
  return json_view::Fields::of(value, "vaultRegisterRequest")
      .field("email", out.email)
      .field("password", out.password)
      .field("password_confirm", out.password_confirm)
      .finish();
}

// Login, import and wallet creation: who, the proof, and what the route adds.
struct UnlockRequest {
  std::string email;
  common::SecretString password;
  // Handed to check_second_factor together with the vault key.
  std::string code;
  // Read by the import route alone.
  common::SecretString mnemonic;
  // Used by wallet creation alone; an import is labelled with kImportLabel whatever is sent here.
  std::string label;
};
common::Status read_json(json_view::Value value, UnlockRequest& out) {
  return json_view::Fields::of(value, "vaultUnlockRequest")
      .field("email", out.email)
      .field("password", out.password)
      .field("code", out.code)
      .field("mnemonic", out.mnemonic)
      .field("label", out.label)
      .finish();
}

// The amount stays text throughout: it is trimmed and placed in the URI, not parsed as a number.
struct ReceiveQrRequest {
  std::string address;
  std::string amount;
  std::string label;
};
common::Status read_json(json_view::Value value, ReceiveQrRequest& out) {
  return json_view::Fields::of(value, "vaultReceiveQRRequest")
      .field("address", out.address)
      .field("amount", out.amount)
      .field("label", out.label)
      .finish();
}

// The members every vault answer shares: the addresses, the tidied wallets and their count.
void add_wallet_members(Answer& answer, VaultFile& vault) {
  // Has to come first: vault_addresses tidies the list, and the two members below then describe
  // that same tidied list. This is also why the vault is not const. Tidying may fill an empty
  // top-level address too, so a caller that reports it reads it after this call.
  answer.insert_or_assign("addresses", nested_json(vault_addresses(vault)));
  answer.insert_or_assign("wallets", nested_json(vault.wallets));
  answer.insert_or_assign("wallet_count", vault.wallets.size());
}

// Whatever the reason a vault could not be loaded, the client gets 404 with the store's message.
http::Response load_failure(const common::Error& error) { return client_error(404, error.message()); }

// The vault key when `password` proves the vault and its second factor passes; else the answer.
// A wrong password or code counts against the vault's guesses (guess_limit.h); while the vault is
// closed to tries, the proof is not looked at.
std::expected<common::SecretBytes, http::Response> unlock(ClientScannerServer& server, const VaultFile& vault,
                                                          const UnlockRequest& request) {
  VaultGuessLimit& guesses = server.vault_guesses();
  // Guesses are counted under the slug of the email in the record, not the one typed, so different
  // spellings that load the same vault share one count.
  const std::string name = vault_email_slug(vault.email);
  // Checked before the password, so a closed vault gives the same answer to a right and a wrong
  // one. The wait goes out twice, in the message and as Retry-After, both in seconds.
  if (const std::int64_t wait = guesses.wait_seconds(name); wait > 0) {
    http::Response refused = client_error(429, fmt::format("too many attempts; try again in {} s", wait));
    refused.headers.set("Retry-After", std::to_string(wait));
    return std::unexpected(std::move(refused));
  }
  auto key = verify_vault_password(vault, request.password.view());
  if (!key) {
    // Only a wrong password is a guess. Another error from the check, one that says nothing about
    // the password, still answers 401 but leaves the count alone.
    if (key.error().is(kInvalidVaultPasswordError)) guesses.failed(name);
    return std::unexpected(client_error(401, key.error().message()));
  }
  // Runs second because it needs the key that the password yields. A right password with a wrong
  // code therefore ends as a failed guess, so knowing the password does not give unlimited tries
  // at the code.
  if (auto passed = check_second_factor(vault, *key, request.code, server.clock()); !passed) {
    guesses.failed(name);
    return std::unexpected(client_error(401, passed.error().message()));
  }
  // Reported only once both proofs hold; doing it after the password alone would let each right
  // password undo the failed codes before it.
  guesses.passed(name);
  return std::move(*key);
}

// A plain second-factor secret some files hold is sealed at the first save that has the key.
common::Status seal_and_save(ClientScannerServer& server, VaultFile& vault, const common::SecretBytes& key) {
  if (!vault.totp_secret_b32.empty()) {
    // A copy, so that the view passed on does not point into the record that is being changed.
    const common::SecretString secret = vault.totp_secret_b32;
    seal_totp_secret(vault, key, secret.view());
  }
  return save_vault(vault, server.clock());
}

// Makes the vault usable by the routes that take no password: the key is remembered under the
// record's own email, the same one wallet_scan_balance_route looks it up by, and that email
// becomes the active one. Routes that change the vault call this only after the save succeeded, so
// a failed save leaves the earlier active vault in place.
void mark_unlocked(ClientScannerServer& server, const VaultFile& vault, const common::SecretBytes& key) {
  server.remember_vault_key(vault.email, key);
  write_active_vault(vault.email);
}

// The active vault, loaded and tidied, under the file lock; the answer when there is none.
std::expected<VaultFile, http::Response> load_active(std::string_view no_active = kNoActiveVault) {
  const std::string email = read_active_vault();
  if (email.empty()) return std::unexpected(client_error(404, no_active));
  // Held until return. The caller gets its own record and works on it without the lock, so a later
  // change to the file does not show in it.
  const VaultFileLock lock;
  auto vault = load_vault(email);
  if (!vault) return std::unexpected(load_failure(vault.error()));
  // Tidied in memory only; nothing is written back here.
  tidy_vault_wallets(*vault);
  return std::move(*vault);
}

}  // namespace

// Formats base units with eight decimals, 100'000'000 of them making one whole. The fraction is
// padded with zeros, so 5 gives "0.00000005" and 123'456'789 gives "1.23456789". Integer division
// and remainder keep every digit exact, which a floating-point value could not do for large
// amounts.
std::string tvl_text(std::uint64_t base_units) {
  return fmt::format("{}.{:08}", base_units / 100'000'000, base_units % 100'000'000);
}

// Builds the text behind the QR code. Address "rA", amount "1.5" and label "a b" give
// "tarvel:rA?amount=1.5&label=a+b". A blank amount or label is left out with its key.
std::string payment_uri(std::string_view address, std::string_view amount, std::string_view label) {
  std::string uri = fmt::format("tarvel:{}", address);
  // Turns into '&' only after a value has been written, so a label without an amount still follows
  // '?', as in "tarvel:rA?label=x".
  char separator = '?';
  for (const auto& [key, raw] : {std::pair{"amount", amount}, std::pair{"label", label}}) {
    const std::string_view value = common::trim_space(raw);
    if (value.empty()) continue;
    uri += separator;
    uri += key;
    uri += '=';
    for (const char c : value) {
      // The characters that stand for themselves. Letters are compared by range rather than with
      // isalpha, so the result does not depend on the locale.
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == '~';
      if (plain) {
        uri += c;
      } else if (c == ' ') {
        // A space becomes '+', while a typed '+' falls to the branch below and becomes "%2B", so a
        // reader can tell the two apart.
        uri += '+';
      } else {
        // Works byte by byte, so a UTF-8 character takes several escapes: "é" is the bytes C3 A9
        // and becomes "%C3%A9". The cast makes the byte a number from 0 to 255 even where char is
        // signed.
        uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
    separator = '&';
  }
  return uri;
}

http::Response vault_register_route(ClientScannerServer& server, http::Exchange& exchange) {
  RegisterRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  // The trimmed form is used from here on, both in the record and in the verifier.
  const std::string email(common::trim_space(request.email));
  if (email.empty() || request.password.size() < kMinPasswordBytes) {
    return client_error(400, "email and password with at least 8 characters are required");
  }
  if (!request.password_confirm.empty() && request.password_confirm != request.password) {
    return client_error(400, "password confirmation mismatch");
  }
  // A fresh random salt for each vault, so equal passwords in two vaults do not lead to the same
  // key.
  std::array<std::uint8_t, kVaultSaltSize> salt{};
  common::os_random().fill(salt);
  const common::SecretBytes key = derive_vault_key(request.password.view(), salt);
  VaultFile vault;
  vault.email = email;
  vault.network = server.network();
  vault.salt_b64 = common::Base64::standard().encode(salt);
  // The record keeps the salt and this verifier, not the password or the key. The email goes into
  // the verifier as stored, letter case included, so editing it in the record would change what
  // the verifier is computed from.
  vault.verifier_b64 = common::Base64::standard().encode(vault_verifier(key, email));
  vault.created_at = vault_time(server.clock());
  vault.version = kVaultVersion;
  vault.marker = kVaultMarker;
  if (auto created = create_vault(vault, server.clock()); !created) {
    // An email that already has a vault is a conflict the client can act on, hence 409; other
    // failures to create the file are answered with 500.
    return client_error(created.error().is(kVaultExistsError) ? 409 : 500, created.error().message());
  }
  // A new vault is active and unlocked at once, so no login has to follow registration.
  mark_unlocked(server, vault, key);
  return client_json(200, {{"ok", true},
                           {"email", email},
                           {"network", server.network()},
                           {"addresses", common::RawJson{"[]"}},
                           {"wallet_count", 0},
                           {"marker", kVaultMarker},
                           {"secret_boundary", "TARVEL_CR5T19_DASHBOARD_NO_SEED_CUSTODY=1"}});
}

http::Response vault_login_route(ClientScannerServer& server, http::Exchange& exchange) {
  UnlockRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  // Covers loading and proving, up to the return, so the record cannot be replaced by another
  // holder of the lock in between.
  const VaultFileLock lock;
  auto vault = load_vault(request.email);
  if (!vault) return load_failure(vault.error());
  auto key = unlock(server, *vault, request);
  if (!key) return std::move(key.error());
  Answer answer{{"ok", true},
                {"email", vault->email},
                {"totp_enabled", vault->totp_enabled},
                {"marker", kVaultMarker},
                {std::string(kMultiVaultMarkerKey), kMultiVaultMarker}};
  // The list is tidied for the answer only: login saves nothing, so a plain second-factor secret
  // also stays as it is until a route that saves.
  add_wallet_members(answer, *vault);
  // Read after the tidying above, which may have taken it from the first wallet.
  answer.insert_or_assign("address", vault->address);
  mark_unlocked(server, *vault, *key);
  return client_json(200, answer);
}

http::Response vault_import_mnemonic_route(ClientScannerServer& server, http::Exchange& exchange) {
  UnlockRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  const common::SecretString words = joined_words(request.mnemonic.view());
  // Counted before the vault is opened, so a phrase of the wrong length costs neither a password
  // check nor a guess.
  if (const std::size_t count = common::fields(words.view()).size(); count != kMnemonicWords) {
    return client_error(400, fmt::format("expected 24 mnemonic words, got {}", count));
  }
  const VaultFileLock lock;
  auto vault = load_vault(request.email);
  if (!vault) return load_failure(vault.error());
  auto key = unlock(server, *vault, request);
  if (!key) return std::move(key.error());
  // Comes after the unlock, so only a client that has proved the vault learns whether its words
  // are accepted.
  auto config = derive_client_config(words.view());
  if (!config) return client_error(400, config.error().message());
  const SealedText sealed = seal_mnemonic(*key, words.view());
  // If the derived address is already listed, that wallet is updated in place: it keeps its id and
  // creation time but takes the import label and the newly sealed words.
  add_or_update_vault_wallet(*vault, kImportLabel, config->address, sealed.nonce_b64, sealed.sealed_b64,
                             vault_time(server.clock()));
  // On failure the changed record is dropped with this request, and the vault is not marked
  // unlocked.
  if (auto saved = seal_and_save(server, *vault, *key); !saved) return client_error(500, saved.error().message());
  mark_unlocked(server, *vault, *key);
  Answer answer{{"ok", true},
                {"address", config->address},
                {"address_class", "murok-v3-mlkem"},
                {"local_encrypted", true},
                {"marker", kVaultMarker},
                {std::string(kMultiVaultMarkerKey), kMultiVaultMarker}};
  add_wallet_members(answer, *vault);
  return client_json(200, answer);
}

http::Response vault_create_wallet_route(ClientScannerServer& server, http::Exchange& exchange) {
  UnlockRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  std::string email(common::trim_space(request.email));
  // Without an email the wallet goes into the active vault. Its password is still asked for, as
  // the remembered key is not used here.
  if (email.empty()) email = read_active_vault();
  // Trimmed only to detect a blank password; unlock receives it exactly as typed.
  if (email.empty() || common::trim_space(request.password.view()).empty()) {
    return client_error(400, "active vault email and password are required to encrypt the new 24-word wallet locally");
  }
  const VaultFileLock lock;
  auto vault = load_vault(email);
  if (!vault) return load_failure(vault.error());
  auto key = unlock(server, *vault, request);
  if (!key) return std::move(key.error());
  auto chain_params = params::active(params::process_env());
  if (!chain_params) return client_error(500, chain_params.error().message());
  auto config = wallet::generate_ring_wallet_config(&*chain_params);
  if (!config) return client_error(500, config.error().message());
  // Declared before the answer, which holds views of it, so it is destroyed after the answer and
  // must not change until the body is written.
  const common::SecretString words = joined_words(wallet::secret_text(config->mnemonic));
  const SealedText sealed = seal_mnemonic(*key, words.view());
  // An empty label is allowed here and becomes a numbered one: with two wallets listed, the new
  // one is "錢包 3".
  add_or_update_vault_wallet(*vault, request.label, config->address, sealed.nonce_b64, sealed.sealed_b64,
                             vault_time(server.clock()));
  // The words are shown only after the sealed copy is on file. Answering first could hand the
  // client a wallet that the vault does not hold.
  if (auto saved = seal_and_save(server, *vault, *key); !saved) return client_error(500, saved.error().message());
  mark_unlocked(server, *vault, *key);
  // The words reach the answer as views of `words`, so the only other copy is the wiped body.
  Answer answer{{"ok", true},
                {"email", vault->email},
                {"address", config->address},
                {"mnemonic", AnswerValue::nested(words.view())},
                {"mnemonic_words", AnswerValue::nested(common::fields(words.view()))},
                {"mnemonic_display_once", true},
                {"local_encrypted", true},
                {"secret_boundary",
                 "24 words generated and encrypted by local loopback companion; dashboard server receives no "
                 "mnemonic/private key"},
                {"marker", kMultiVaultMarker},
                {"mnemonic_onetime_display_marker", "TARVEL_CR5T19I_MNEMONIC_ONETIME_DISPLAY=1"}};
  add_wallet_members(answer, *vault);
  // Sent as a secret answer because the body carries the mnemonic; client_json is for answers
  // without one.
  return client_secret_json(200, answer);
}

http::Response wallet_address_route(ClientScannerServer&, http::Exchange&) {
  auto vault = load_active();
  if (!vault) return std::move(vault.error());
  // A vault that was just registered has neither wallets nor an address, so it answers 200 with ok
  // false. An address alone is enough for true, as in a record whose legacy wallet lacks its nonce
  // and is therefore not listed.
  Answer answer{{"ok", !vault->wallets.empty() || !vault->address.empty()},
                {"email", vault->email},
                {"address", vault->address},
                {"network", vault->network},
                {"marker", kVaultMarker},
                {std::string(kMultiVaultMarkerKey), kMultiVaultMarker}};
  add_wallet_members(answer, *vault);
  return client_json(200, answer);
}

http::Response wallet_receive_qr_route(ClientScannerServer&, http::Exchange& exchange) {
  ReceiveQrRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  std::string address(common::trim_space(request.address));
  if (address.empty()) {
    // An address in the request is used as it is and needs no vault. With none given, the active
    // vault's top-level address is taken, which is the wallet last added or updated.
    if (const std::string email = read_active_vault(); !email.empty()) {
      const VaultFileLock lock;
      // A load error is not reported as such: the address stays empty and the check below answers
      // 400.
      if (auto vault = load_vault(email)) address = common::trim_space(vault->address);
    }
  }
  if (address.empty()) return client_error(400, "address required");
  const std::string uri = payment_uri(address, request.amount, request.label);
  auto svg = qr_code_svg(uri);
  if (!svg) return client_error(500, svg.error().message());
  return client_json(200, {{"ok", true},
                           {"address", address},
                           {"amount", common::trim_space(request.amount)},
                           {"uri", uri},
                           {"qr_svg", std::move(*svg)},
                           {"marker", "TARVEL_CR5T19D_MASKED_ADDRESS_RECEIVE_QR=1"},
                           {"privacy_boundary",
                            "QR generated by local loopback companion; dashboard server receives no wallet seed or "
                            "private key"}});
}

// Computes no balance: the amounts are fixed zeros, and the source member points the client to the
// scan route, which has the outputs to decrypt.
http::Response wallet_balance_route(ClientScannerServer&, http::Exchange&) {
  Answer answer{{"ok", true},
                {"available", tvl_text(0)},
                {"pending", tvl_text(0)},
                {"available_raw", 0},
                {"pending_raw", 0},
                {"addresses", common::RawJson{"[]"}},
                {"wallet_count", 0},
                {"source",
                 "local companion vault ready; use /v1/wallet/scan-balance with public encrypted output feed for "
                 "decrypted balance"},
                {"marker", kVaultMarker},
                {"cr5t19i_wallet_balance_scan_marker", "TARVEL_CR5T19I_WALLET_BALANCE_SCAN=1"},
                {"cr5t19j_login_balance_without_companion_marker", "TARVEL_CR5T19J_LOGIN_BALANCE_WITHOUT_COMPANION=1"},
                {"cr5t19j_balance_state_classifier_marker", "TARVEL_CR5T19J_BALANCE_STATE_CLASSIFIER=1"}};
  // Having no active vault is not an error here; the empty list and zero count set above then
  // stand. Otherwise both are replaced with those of the vault.
  if (auto vault = load_active()) {
    answer.insert_or_assign("addresses", nested_json(vault_addresses(*vault)));
    answer.insert_or_assign("wallet_count", vault->wallets.size());
  }
  return client_json(200, answer);
}

http::Response wallet_scan_balance_route(ClientScannerServer& server, http::Exchange& exchange) {
  ClientScanRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  auto vault = load_active();
  if (!vault) return std::move(vault.error());
  if (vault->wallets.empty()) return client_error(404, "no wallet address in active vault");
  // Present only if this server has marked the vault unlocked. The active vault's email is stored
  // apart from the key, so a vault can be active while its key is absent, and the client must log
  // in again.
  const auto key = server.unlocked_vault_key(vault->email);
  if (!key) {
    return client_error(401, "vault password not unlocked in local companion memory; login again before balance scan");
  }
  const std::string wanted(common::trim_space(request.address));
  // A blank address means the first wallet listed, which need not be the one last added. The exact
  // comparison works because tidying has trimmed the listed addresses, as was done with the wanted
  // one.
  const auto chosen = wanted.empty() ? vault->wallets.begin()
                                     : std::find_if(vault->wallets.begin(), vault->wallets.end(),
                                                    [&](const VaultWallet& w) { return w.address == wanted; });
  if (chosen == vault->wallets.end()) return client_error(400, "requested address is not in active local vault");
  auto mnemonic = open_mnemonic(*key, SealedText{chosen->nonce_b64, chosen->mnemonic_enc_b64});
  if (!mnemonic) return client_error(401, mnemonic.error().message());
  // These three overwrite whatever the request held, so the scan uses the server's network and a
  // wallet from the vault, while the outputs, tip height and total come from the client.
  request.network = server.network();
  request.address = chosen->address;
  request.mnemonic = std::move(*mnemonic);
  auto scan = scan_client_outputs(request, request.address);
  if (!scan) return client_error(400, scan.error().message());

  std::vector<Answer> received;
  std::uint64_t sum = 0;
  for (const wallet::OwnedOutput& output : scan->owned) {
    received.push_back(Answer{{"gidx", output.gidx},
                              {"height", output.height},
                              {"txid", common::to_hex(output.txid)},
                              {"vout", output.vout},
                              {"amount_raw", output.amount},
                              {"amount", tvl_text(output.amount)},
                              {"is_change", output.is_change},
                              {"murok_v3", output.murok_v3},
                              {"memo", output.memo}});
    // Stops at the largest 64-bit value instead of wrapping, so an overflow cannot show as a small
    // balance. Change outputs count as well, being among the owned ones.
    sum = wallet::saturating_add(sum, output.amount);
  }
  return client_json(
      200, {{"ok", true},
            {"email", vault->email},
            {"address", chosen->address},
            {"available", tvl_text(sum)},
            {"available_raw", sum},
            {"pending", tvl_text(0)},
            {"pending_raw", 0},
            {"owned_outputs", scan->owned.size()},
            {"encrypted_outputs_seen", request.outputs.size()},
            {"tip_height", request.tip_height},
            {"total_outs", request.total_outs},
            {"recent_received", nested_json(received)},
            {"source", "local companion decrypted public encrypted output feed"},
            {"marker", "TARVEL_CR5T19I_WALLET_BALANCE_SCAN=1"},
            {"cr5t19j_login_balance_without_companion_marker", "TARVEL_CR5T19J_LOGIN_BALANCE_WITHOUT_COMPANION=1"},
            {"cr5t19j_balance_state_classifier_marker", "TARVEL_CR5T19J_BALANCE_STATE_CLASSIFIER=1"}});
}

http::Response wallet_history_route(ClientScannerServer&, http::Exchange&) {
  auto vault = load_active();
  if (!vault) return std::move(vault.error());
  // Carries no history entries, only the wallets and a note telling the client where the records
  // come from. It needs an active vault but no remembered key, as nothing is decrypted.
  Answer answer{{"ok", true},
                {"email", vault->email},
                {"note",
                 "wallet-specific receive/spend history is computed locally from encrypted output feeds; public chain "
                 "records are loaded by the dashboard from /api/v1/vorn-chain/summary"},
                {"marker", "TARVEL_CR5T19I_CHAIN_RECORDS_QUERY=1"}};
  add_wallet_members(answer, *vault);
  return client_json(200, answer);
}

}  // namespace tarvel::companion
