#pragma once
// Wallet authorization: a merchant's client that keeps a wallet's mnemonic in a local vault proves
// to the service, for one of the merchant's wallet addresses, that it holds values derived from
// that vault, and gets a short-lived read-only token the status endpoint confirms.
//
// The service issues a challenge bound to merchant, wallet and address (wallet_auth_book.h); the
// client answers with wallet_auth_pub, wallet_auth_verifier and an HMAC-SHA-256 of the challenge's
// canonical text keyed with the verifier's 64 hex characters (as ASCII). The service has never seen
// the verifier, so the check proves only that the answer was made with the verifier sent beside it:
// any credential of the merchant can mint a token for any of its wallets, and the token proves no
// control of a wallet. It is therefore worth nothing as a credential: the status endpoint alone
// reads it, and no guard accepts it (the merchant guard takes only sessions and API keys).
//
// Every handler runs the merchant guard first (key callers need wallet.read) and answers through
// write_json. Times in answers and in the canonical text are RFC 3339 in UTC, whole seconds, "Z".

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_server.h"
#include "common/json_view.h"
#include "common/timestamp.h"
#include "tarvel/merchant/http/request_json.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::chrono::seconds kWalletAuthChallengeLifetime{120};
inline constexpr std::chrono::seconds kWalletAuthTokenLifetime{900};

// The scopes every challenge and token carries.
std::vector<std::string> wallet_auth_scopes();

// The canonical text of a challenge: eight lines joined by "\n" (none after the last), every value
// trimmed: "Tarvel wallet address authorization v1", "merchant_id=…", "wallet_id=…", "address=…",
// "challenge_id=…", "nonce=…", "expires_at=<RFC 3339>", "scopes=<joined by ','>".
std::string wallet_auth_canonical(std::string_view merchant_id, std::string_view wallet_id, std::string_view address,
                                  std::string_view challenge_id, std::string_view nonce,
                                  const common::Time& expires_at, const std::vector<std::string>& scopes);

// The authorize body. The verifier is the HMAC key and stays in a zeroing buffer.
struct WalletAuthAnswer {
  std::string wallet_id;
  std::string address;
  std::string challenge_id;
  std::string wallet_auth_pub;
  common::SecretString wallet_auth_verifier;
  std::string signature;
  std::vector<std::string> scopes;  // read and not used
};
[[nodiscard]] common::Status read_wallet_auth_answer(common::json_view::Value value, WalletAuthAnswer& out);

// GET /api/v1/wallet-auth/challenge?wallet_id=…&address=…: a new challenge for the merchant's
// wallet (the query address, when given, must equal the record's but for letter case). 400
// "wallet_id required", must_merchant_wallet's text, "wallet address mismatch".
void handle_wallet_auth_challenge(Service& service, common::http::Exchange& exchange);

// POST /api/v1/wallet-auth/authorize: checks the answer to a live challenge of the caller's
// merchant and turns the challenge into a token. 400 "bad json", "wallet auth challenge not found
// or expired", "wallet auth challenge mismatch", the 32-byte hex text; 401 "invalid vault-derived
// address authorization signature" (the challenge stays usable until it expires).
void handle_wallet_auth_authorize(Service& service, common::http::Exchange& exchange);

// GET /api/v1/wallet-auth/status?token=…: 200 with the token's wallet, address, expiry, scopes and
// mode while it is the caller's merchant's and not expired; 400 "token required"; 401 "wallet auth
// token invalid or expired" (an expired or foreign token is removed).
void handle_wallet_auth_status(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
