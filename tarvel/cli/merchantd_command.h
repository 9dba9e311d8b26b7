#pragma once
// "merchantd": the merchant payment service on one HTTP listener. It turns its options into the
// service's settings (the RPC, admin, scanner and data-key triples resolved by the service; the
// dashboard and SMTP passwords here), builds the service, starts its background loops, prints
// "merchantd listening on http://<-http>" before the listener opens (and "public registration
// enabled at POST /public/register" with -public-register), and serves until SIGINT or SIGTERM.
//
// Stopping: the server stops (listener and idle connections closed, every running request's stop
// token requested) and every running request is let finish, one that still runs after 10 s being
// logged once by its path; then both background loops are joined; the store is closed last, so
// nothing is closed under a request or a pass. A second signal changes nothing.
//
// Its state is private: the -data-dir folder and the wallets folder are made 0700 and the store
// 0600 (merchant::make_private_folder, Store::open); wider modes found at start are narrowed with a
// [WARN] line on standard error.
//
// Statuses: 0 after a clean stop or -help; 2 for an unknown or malformed option; 1, after the line
// "merchantd error: <error>" on standard output, for every failure before or while serving. The
// development switch DEV_RETURN_EMAIL_TOKENS, which hands reset tokens to whoever asks, is refused
// unless -http is a loopback address.

#include <span>
#include <string>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

int cmd_merchantd(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
