#pragma once
// The routes that hand out the client companion (downloads/companion_downloads.h) and the wallet
// apps (downloads/wallet_apps.h).
//
// Routes (GET only; any other method, HEAD included, gets 405 "method not allowed" before any
// credential is looked at):
//   /api/v1/client-companion/manifest?platform=   merchant; 200 the manifest, 404 {"error"}
//   /downloads/tarvel-companion/<platform>/<file>   merchant; the companion or its library
//   /downloads/tarvel-wallet-companion/<platform>/<file>   public; the same files
//   /downloads/tarvel-wallet-companion/windows-amd64/tarvel_wallet_companion_windows_amd64.zip
//                                                   public; the ZIP (companion_zip.h)
//   /api/v1/wallet-apps/manifest                    merchant; 200, also when no package is installed
//                                                   (each item says so)
//   four wallet-app package paths (routes.cpp)      merchant; matched by wallet_app_for_path, 404 for
//                                                   a path of none
// The merchant library route needs the Windows companion installed too; the public one does not.
// Every download answer carries the SHA-256 of the bytes it sends, taken from the file it serves.
//
// Threading: every handler may run on any number of request tasks at once.

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

void handle_client_companion_manifest(Service& service, common::http::Exchange& exchange);
void handle_client_companion_download(Service& service, common::http::Exchange& exchange);
void handle_public_companion_download(Service& service, common::http::Exchange& exchange);
void handle_public_companion_zip(Service& service, common::http::Exchange& exchange);
void handle_wallet_apps_manifest(Service& service, common::http::Exchange& exchange);
void handle_wallet_apps_download(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
