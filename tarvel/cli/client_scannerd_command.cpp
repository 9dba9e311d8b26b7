/*
 * Starts the wallet companion from command-line options and one environment setting, then blocks
 * for the life of the process. Failures before serving are logged and become the exit status.
 */
#include "tarvel/cli/client_scannerd_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/flags.h"
#include "tarvel/companion/server.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/murokprod/health.h"

namespace tarvel::cli {

int cmd_client_scannerd(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("client-scannerd");
  companion::CompanionOptions options;
  flags.string_var(&options.listen, "listen", std::string(companion::kDefaultListen),
                   "local browser scanner companion listen address");
  flags.string_var(&options.network, "net", std::string(companion::kDefaultNetwork), "mainnet");
  // A value here means parsing already settled the outcome, such as help or a bad option.
  if (auto status = parse_flags(flags, args, io)) return *status;

  // Checked before listening, so a broken back end never leaves a reachable port behind.
  if (auto mlkem = murokprod::require_murok_mlkem(); !mlkem) {
    return log_fatal(io, fmt::format("client-scannerd requires Murok ML-KEM backend: {}", mlkem.error()));
  }
  options.dashboard_origin = params::process_env()("TARVEL_COMPANION_DASHBOARD_ORIGIN").value_or("");
  auto companion = companion::Companion::start(std::move(options));
  if (!companion) return log_fatal(io, companion.error().message());
  // Logs the bound address instead of the option, since port 0 lets the system choose.
  log_line(io, fmt::format("Tarvel browser-local scanner/signer companion listening on http://{}",
                           (*companion)->address()));
  // The companion serves until the process is ended; it has no shutdown of its own.
  for (;;) ::pause();
}

}  // namespace tarvel::cli
