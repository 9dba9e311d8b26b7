/*
 * Issues a challenge for a merchant's wallet, turns a correctly signed answer into a token, and
 * reports on a token. The handlers keep nothing themselves: challenges and tokens pass from one
 * request to the next only through the service's WalletAuthBook. The challenge handler sends the
 * client the text to sign, and authorize builds that text again from the stored challenge instead
 * of taking it from the client, so both must go through wallet_auth_canonical. Each handler
 * settles the caller first, then the HTTP method, then the input, and returns at the first check
 * that fails.
 */
#include "tarvel/merchant/routes/wallet_auth.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/form_input.h"
#include "common/hex.h"
#include "common/secret.h"
#include "common/strings.h"
#include "primitives/constant_time.h"
#include "primitives/mac.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/routes/wallet_auth_book.h"
#include "tarvel/merchant/service/json_object.h"

namespace tarvel::merchant {
namespace {

using common::http::Exchange;
using common::trim_space;

constexpr std::string_view kVersion = "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1";
constexpr std::string_view kAuthorizationMode = "vault-derived-read-only";
// Two hex digits per byte, so 64 characters spell 32 bytes, the size of a SHA-256 digest.
constexpr std::size_t kHex32Chars = 64;

// Whole seconds in UTC, zone "Z".
std::string utc_text(const common::Time& time) { return common::format_rfc3339(time.utc()); }

// An absent parameter and a blank one both come back as "", so callers need only test for empty.
std::string query(const Exchange& exchange, std::string_view name) {
  return std::string(trim_space(common::query_value(exchange.request().query, name).value_or("")));
}

// False means the 405 answer is already written: the caller must return without writing another.
bool require_method(Exchange& exchange, std::string_view method) {
  if (exchange.request().method == method) return true;
  write_method_not_allowed(exchange);
  return false;
}

// `text` trimmed and lower-cased into `out` when it is then exactly 64 hex digits.
bool lower_hex32(std::string_view text, std::span<char> out) {
  // REQUIRES: `out` has room for 64 characters. It is filled digit by digit, so after a false
  // return it may hold the start of a bad value and must not be used.
  text = trim_space(text);
  if (text.size() != kHex32Chars) return false;
  for (std::size_t i = 0; i < kHex32Chars; ++i) {
    const char c = text[i];
    // Only A to F are folded: 'C' becomes 'c', while 'G' stays as it is and fails the range test
    // below.
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return false;
    out[i] = lower;
  }
  return true;
}

// Looks the challenge up, checks that the answer belongs to it, then the hex format, then the
// HMAC, and only then redeems it. Nothing before the redemption uses the challenge up, so a client
// can correct a refused answer and send it again. The lookup hands back a copy, which stays usable
// even if another request redeems the challenge meanwhile.
void authorize(const Service& service, Exchange& exchange, const std::string& merchant_id, WalletAuthAnswer& answer) {
  const std::string challenge_id(trim_space(answer.challenge_id));
  const auto challenge = service.feature_state<WalletAuthBook>().find_challenge(challenge_id, service.now());
  if (!challenge) {
    write_err(exchange, 400, "wallet auth challenge not found or expired");
    return;
  }
  // Ids must match exactly, but the address may differ in ASCII letter case: "TVLR1TILLADDRESS"
  // answers a challenge for "tvlr1TillAddress". Everything after this uses the challenge's
  // spelling.
  if (challenge->merchant_id != merchant_id || trim_space(answer.wallet_id) != challenge->wallet_id ||
      !common::equal_fold_ascii(trim_space(answer.address), trim_space(challenge->address))) {
    write_err(exchange, 400, "wallet auth challenge mismatch");
    return;
  }
  std::string pub(kHex32Chars, '\0');
  std::string signature(kHex32Chars, '\0');
  // The normalized verifier is key material too, so it goes straight into a secret buffer through
  // a char span, not through an ordinary string.
  common::SecretBytes verifier(kHex32Chars);
  const std::span<char> verifier_chars(reinterpret_cast<char*>(verifier.data()), verifier.size());
  // Lower-casing is more than tidiness: the verifier's characters are the HMAC key, so "AB" and
  // "ab" would give different MACs, and the signature is compared as text.
  if (!lower_hex32(answer.wallet_auth_pub, pub) || !lower_hex32(answer.wallet_auth_verifier.view(), verifier_chars) ||
      !lower_hex32(answer.signature, signature)) {
    write_err(exchange, 400, "wallet_auth_pub, wallet_auth_verifier and signature must be 32-byte hex strings");
    return;
  }
  // Built from the stored challenge, so the scopes and address spelling in the answer have no
  // effect on what must have been signed.
  const std::string canonical = wallet_auth_canonical(challenge->merchant_id, challenge->wallet_id,
                                                      challenge->address, challenge_id, challenge->nonce,
                                                      challenge->expires_at, challenge->scopes);
  const std::string expected =
      common::to_hex(primitives::hmac_sha256(verifier.span(), common::as_bytes(canonical)));
  // Both sides are 64 lower-case digits by now, so letter case in the client's signature cannot
  // cause a mismatch.
  if (!primitives::ct::equal(common::as_bytes(expected), common::as_bytes(signature))) {
    write_err(exchange, 401, "invalid vault-derived address authorization signature");
    return;
  }
  // One clock reading serves both token times and the book's pruning, so expiry is exactly 900 s
  // after issue: 08:00:00 gives 08:15:00.
  const common::Time now = service.now();
  const std::string token_id = new_id("wauth");
  WalletAuthToken token{.merchant_id = merchant_id,
                        .wallet_id = challenge->wallet_id,
                        .address = challenge->address,
                        .wallet_auth_pub = pub,
                        .challenge_id = challenge_id,
                        .issued_at = now,
                        .expires_at = now + kWalletAuthTokenLifetime,
                        .scopes = challenge->scopes};
  // The answer is filled in before the redemption because the token is moved into the book there
  // and its fields cannot be read afterwards. It is sent only if the redemption succeeds.
  JsonObject body;
  body.set("ok", true)
      .set("version", kVersion)
      .set("wallet_auth_token", token_id)
      .set("wallet_id", token.wallet_id)
      .set("address", token.address)
      .set("wallet_auth_pub", token.wallet_auth_pub)
      .set("issued_at", utc_text(token.issued_at))
      .set("expires_at", utc_text(token.expires_at))
      .set("scopes", token.scopes)
      .set("authorization_mode", kAuthorizationMode)
      .set("secret_boundary",
           "server received address/verifier/signature only; no mnemonic/scanner/spend key; token permits "
           "encrypted-note/address-data reads only");
  // A racing answer to the same challenge may have taken it meanwhile: one challenge, one token.
  if (!service.feature_state<WalletAuthBook>().redeem_challenge(challenge_id, token_id, std::move(token), now)) {
    // The loser of the race gets the same text as a client whose challenge was never found.
    write_err(exchange, 400, "wallet auth challenge not found or expired");
    return;
  }
  write_json(exchange, 200, body);
}

}  // namespace

// The order matters: the list is joined into the signed text as it stands. Each challenge stores
// its own copy, which authorize uses when it rebuilds the text.
std::vector<std::string> wallet_auth_scopes() {
  return {"wallet.read_encrypted_notes", "wallet.read_address_metadata"};
}

// Clients sign these exact bytes, so a change to a label, a separator or the trimming changes
// every signature.
std::string wallet_auth_canonical(std::string_view merchant_id, std::string_view wallet_id, std::string_view address,
                                  std::string_view challenge_id, std::string_view nonce,
                                  const common::Time& expires_at, const std::vector<std::string>& scopes) {
  std::string joined;
  for (const std::string& scope : scopes) {
    // The comma goes in front of a scope once something has been joined: {"a", "b"} gives "a,b",
    // and a blank first scope leaves no leading comma.
    if (!joined.empty()) joined += ',';
    joined += trim_space(scope);
  }
  return fmt::format(
      "Tarvel wallet address authorization v1\nmerchant_id={}\nwallet_id={}\naddress={}\nchallenge_id={}\nnonce={}\n"
      "expires_at={}\nscopes={}",
      trim_space(merchant_id), trim_space(wallet_id), trim_space(address), trim_space(challenge_id),
      trim_space(nonce), utc_text(expires_at), trim_space(joined));
}

// A field of the wrong type fails the whole read: {"challenge_id": 7} is answered with "bad json".
common::Status read_wallet_auth_answer(common::json_view::Value value, WalletAuthAnswer& out) {
  return common::json_view::Fields::of(value, "WalletAuthAuthorizeRequest")
      .field("wallet_id", out.wallet_id)
      .field("address", out.address)
      .field("challenge_id", out.challenge_id)
      .field("wallet_auth_pub", out.wallet_auth_pub)
      .field("wallet_auth_verifier", out.wallet_auth_verifier)
      .field("signature", out.signature)
      .field("scopes", out.scopes)
      .finish();
}

void handle_wallet_auth_challenge(Service& service, Exchange& exchange) {
  // The guard runs before the method check, so a caller without credentials is refused as such
  // even when the method is wrong too.
  const auto caller = require_merchant(service, exchange);
  if (!caller || !require_method(exchange, "GET")) return;
  const std::string wallet_id = query(exchange, "wallet_id");
  if (wallet_id.empty()) {
    write_err(exchange, 400, "wallet_id required");
    return;
  }
  auto wallet = must_merchant_wallet(service, caller->merchant.id, wallet_id);
  if (!wallet) {
    write_err(exchange, 400, wallet.error().message());
    return;
  }
  // A view into `wallet`, which must outlive it unchanged.
  const std::string_view record_address = trim_space(wallet->address);
  std::string address = query(exchange, "address");
  if (address.empty()) address = record_address;
  // Without the empty test, a record with a blank address and a query without one would compare
  // equal and get a challenge.
  if (address.empty() || !common::equal_fold_ascii(address, record_address)) {
    write_err(exchange, 400, "wallet address mismatch");
    return;
  }
  const common::Time now = service.now();
  const std::string challenge_id = new_id("wchal");
  // Takes the record's address, not the query's, so the client's letter case never reaches the
  // signed text. The fresh nonce and id tie a signature to this one challenge.
  WalletAuthChallenge challenge{.merchant_id = caller->merchant.id,
                                .wallet_id = wallet->id,
                                .address = wallet->address,
                                .nonce = new_secret(),
                                .issued_at = now,
                                .expires_at = now + kWalletAuthChallengeLifetime,
                                .scopes = wallet_auth_scopes()};
  JsonObject body;
  body.set("ok", true)
      .set("version", kVersion)
      .set("challenge_id", challenge_id)
      .set("nonce", challenge.nonce)
      .set("wallet_id", challenge.wallet_id)
      .set("address", challenge.address)
      .set("merchant_id", challenge.merchant_id)
      .set("issued_at", utc_text(challenge.issued_at))
      .set("expires_at", utc_text(challenge.expires_at))
      .set("scopes", challenge.scopes)
      .set("canonical",
           wallet_auth_canonical(challenge.merchant_id, challenge.wallet_id, challenge.address, challenge_id,
                                 challenge.nonce, challenge.expires_at, challenge.scopes))
      .set("domain", "Tarvel wallet address authorization")
      .set("authorization_mode", kAuthorizationMode)
      .set("secret_boundary",
           "server challenge contains no mnemonic; client signs locally from decrypted vault material");
  // Stored after the body has read its fields, since it is moved from here, and before the answer
  // goes out, since the client may reply at once.
  service.feature_state<WalletAuthBook>().add_challenge(challenge_id, std::move(challenge), now);
  write_json(exchange, 200, body);
}

void handle_wallet_auth_authorize(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller || !require_method(exchange, "POST")) return;
  WalletAuthAnswer answer;
  // False means the body was refused and answered already.
  if (!decode_json_body(exchange,
                        [&](common::json_view::Value value) { return read_wallet_auth_answer(value, answer); })) {
    return;
  }
  authorize(service, exchange, caller->merchant.id, answer);
}

void handle_wallet_auth_status(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller || !require_method(exchange, "GET")) return;
  const std::string token_id = query(exchange, "token");
  if (token_id.empty()) {
    write_err(exchange, 400, "token required");
    return;
  }
  // Unknown, expired and foreign tokens all come back empty and get the same 401, so the answer
  // does not tell them apart.
  const auto token = service.feature_state<WalletAuthBook>().valid_token(token_id, caller->merchant.id, service.now());
  if (!token) {
    write_err(exchange, 401, "wallet auth token invalid or expired");
    return;
  }
  JsonObject body;
  body.set("ok", true)
      .set("wallet_id", token->wallet_id)
      .set("address", token->address)
      .set("expires_at", utc_text(token->expires_at))
      .set("scopes", token->scopes)
      .set("authorization_mode", kAuthorizationMode);
  write_json(exchange, 200, body);
}

}  // namespace tarvel::merchant
