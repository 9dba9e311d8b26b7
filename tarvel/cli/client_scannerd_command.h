#pragma once
// "client-scannerd": runs the browser wallet companion (tarvel/companion) on its loopback address
// until the process ends. Options: -listen (default "127.0.0.1:28777"), -net (default "mainnet").
// The public dashboard origin whose pages may read its answers comes from
// TARVEL_COMPANION_DASHBOARD_ORIGIN (an https origin; unset admits none).
//
// Statuses: 2 for a bad option, 0 after -h; 1, with a dated log line on io.err, when the ML-KEM
// back end of the library does not work, the address is not loopback, the origin setting is not an
// https origin, or the address cannot be listened on. Once serving it logs the address it is bound
// to and never returns.

#include <span>
#include <string>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

int cmd_client_scannerd(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
