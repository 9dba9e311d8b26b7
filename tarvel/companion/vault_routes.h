#pragma once
// The companion's vault service: a user registers a vault under an e-mail and a password, unlocks
// it by logging in, imports 24-word wallets or creates new ones (sealed into the vault file; a new
// wallet's words leave the machine once, in the creation answer), reads the active vault's
// addresses, asks for a receive QR code, and has the companion scan public outputs with a vault
// wallet's keys. Files and seals are vault_store.h's and vault_crypto.h's.
//
// Every handler that changes a vault holds the VaultFileLock from its load to its save; a key is
// remembered and the vault made active only after the route's own work, its save included, has
// succeeded. Where the vault's second factor is enabled, login, import and wallet creation also need
// a current code in "code" (401 "invalid TOTP code" without one, nothing remembered or written).
// Those three routes limit guesses per vault (guess_limit.h): after 5 wrong passwords or codes in a
// row, a try within the pause is answered 429 "too many attempts; try again in N s" (with
// Retry-After) without its password being checked.
// Re-registering an e-mail whose vault file exists answers 409 "vault already exists".
//
// Thread-safe: the handlers share only the server record and the vault files.

#include <string>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/companion/server.h"

namespace tarvel::companion {

common::http::Response vault_register_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response vault_login_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response vault_import_mnemonic_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response vault_create_wallet_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response wallet_address_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response wallet_receive_qr_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response wallet_balance_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response wallet_scan_balance_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response wallet_history_route(ClientScannerServer& server, common::http::Exchange& exchange);

// "tarvel:" + address, then "?" and the HTML-form query of the non-empty trimmed amount and label
// (keys in order; letters, digits and - _ . ~ kept, a blank as "+", any other byte as %XX).
std::string payment_uri(std::string_view address, std::string_view amount, std::string_view label);

// Base units as TVL text: the quotient by 10^8, ".", the remainder in 8 digits.
std::string tvl_text(std::uint64_t base_units);

}  // namespace tarvel::companion
