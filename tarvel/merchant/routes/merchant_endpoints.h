#pragma once
// The merchant API's own endpoints: registering a merchant (with the admin token, or publicly when
// the service allows it), the caller's merchant, address checks, and the merchant's wallet records
// (list, create, balance, sync, delete). Each answers through write_json; a failure is
// {"error": text}. Handlers run after the request chain on any number of request tasks.
//
// Session callers need the permission wallet.write to create or delete a wallet, and their
// successful changes are audited (never with a mnemonic or private key); key callers are held to
// their scopes by the merchant guard.

#include <string>

#include "common/error.h"
#include "common/http_server.h"
#include "common/json_view.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The request bodies these handlers read (request_json.h): a wallet creation ("label", "address",
// "kind", "mode", "mnemonic" straight into a zeroing buffer, "pqc_priv_hex" read and dropped,
// "unlock_for_balance"), and an address check ("address"). A value of the wrong kind fails.
[[nodiscard]] common::Status read_create_wallet_request(common::json_view::Value value, CreateWalletRequest& out);
[[nodiscard]] common::Status read_address_check(common::json_view::Value value, std::string& address);

// POST /api/v1/admin/register (405 "method not allowed" first), with the admin token: {"name",
// "wallet_label"} registers a merchant; 201 with its bootstrap (its first key's text shown once);
// 400 "bad json" or the registration's refusal.
void handle_admin_register(Service& service, common::http::Exchange& exchange);
// POST /public/register: the same without a token, when public registration is on (else 403
// "public registration disabled", after the method test).
void handle_public_register(Service& service, common::http::Exchange& exchange);

// /api/v1/me, any method: the caller's merchant.
void handle_me(Service& service, common::http::Exchange& exchange);

// GET or POST /api/v1/address/validate (405 first): inspects the query's "address", or a non-blank
// "address" of a POST body (an empty body is none); 200 with the inspection when the address is a
// usable ring address, else 400 with the same record.
void handle_address_validate(Service& service, common::http::Exchange& exchange);

// /api/v1/wallets, after the guard: GET lists the merchant's records that are not deleted, newest
// first ([] when none); POST creates one (create_wallet) and answers 201 with the record and the
// wallet handed over once (kept in zeroing buffers up to the socket). Other methods 405.
void handle_wallets(Service& service, common::http::Exchange& exchange);

// Below /api/v1/wallets/, after the guard: GET {id} the balance, DELETE {id} the soft delete, POST
// {id}/sync a sync; an operation's refusal 400 with its text; any other shape or method 404 "not
// found".
void handle_wallet_detail(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
