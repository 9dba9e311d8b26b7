#pragma once
// The wallet-lite page (web/wallet_lite_page.h) and its public JSON contracts: what the chain looks
// like and which companion the page expects (status), what a companion must answer (companion
// policy), where the companion is downloaded (downloads) and what the local companion's vault offers
// (vault policy). None asks for credentials, and none receives or stores a secret: every wallet
// secret stays in the companion.
//
// The page, at "/wallet" and every path below "/wallet/" (GET: 200 the page as "text/html;
// charset=utf-8"; any other method, HEAD included, 405 {"error": "method not allowed"}; the dashboard
// security headers go on both).
//
// Routes (GET only; any other method, HEAD included, gets 405 "method not allowed"; all else 200):
//   /api/v1/wallet-lite/status            and its twin /wallet-lite/status
//   /api/v1/wallet-lite/companion-policy  (no twin)
//   /api/v1/wallet-lite/downloads         and its twin /wallet-lite/downloads
//   /api/v1/wallet-lite/vault-policy      and its twin /wallet-lite/vault-policy
// A twin calls the same handler, so both answer the same bytes.
//
// The status asks the node for its block count once, within the node client's time-out (and not
// past the client's going away); a failed call changes only ok, block_count and chain_status. The
// downloads contract describes the companion files as they are at the request (companion_downloads.h).

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

void handle_wallet_lite_page(Service& service, common::http::Exchange& exchange);
void handle_wallet_lite_status(Service& service, common::http::Exchange& exchange);
void handle_wallet_lite_companion_policy(Service& service, common::http::Exchange& exchange);
void handle_wallet_lite_downloads(Service& service, common::http::Exchange& exchange);
void handle_wallet_lite_vault_policy(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
