/*
 * Turns the flags into one p2p::probe_nat call and prints what it returns. The network it reaches
 * comes in as an argument, so the live command and the tests differ only there.
 */
#include "tarvel/cli/nat_probe_command.h"

#include <fmt/ostream.h>

#include "common/json_writer.h"

namespace tarvel::cli {

int cmd_nat_probe(std::span<const std::string> args, const CommandIo& io) {
  return run_nat_probe(args, io, p2p::NatEnvironment::system());
}

int run_nat_probe(std::span<const std::string> args, const CommandIo& io, const p2p::NatEnvironment& env) {
  common::FlagSet flags("nat-probe");
  std::string listen;
  common::Duration ttl{};
  flags.string_var(&listen, "listen", "0.0.0.0:28444", "listen addr to map");
  flags.duration_var(&ttl, "ttl", p2p::kNatLease, "requested mapping ttl");
  if (auto status = parse_flags(flags, args, io)) return *status;
  const p2p::NatProbeResult result = p2p::probe_nat(listen, ttl, env);
  fmt::print(io.out, "{}\n", *common::to_json(result, common::JsonStyle::indented));
  // A failed probe has still printed its JSON, error included.
  return result.success ? 0 : 1;
}

}  // namespace tarvel::cli
