#pragma once
// "seed-operator-check": probes the candidate seeds of a manifest configuration over TCP, scores
// each (public address, reachable, RPC port closed, default port) and writes those fit for a
// manifest. The TCP probe and the private-range test serve the rollout check too.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/cli/command.h"

namespace tarvel::cli {

// Whether `host` (square brackets stripped) is a literal address that is unspecified, loopback,
// private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local unicast or multicast; IPv4-mapped
// IPv6 literals by their IPv4 address. Host names are not private.
bool seed_host_is_private(std::string_view host);

// Opens a TCP connection to "host:port" within `timeout` and closes it at once.
common::Status probe_tcp(std::string_view address, common::Duration timeout);

struct SeedProbeReport {
  std::string address{};
  std::string host{};
  std::string port{};
  bool ok = false;
  std::int64_t score = 0;
  std::string tier{};  // "verified", "candidate" or "rejected"
  bool reachable = false;
  bool public_address = false;
  bool rpc_exposed = false;
  std::vector<std::string> errors{};
  std::vector<std::string> warnings{};
};
void write_json(common::JsonWriter& writer, const SeedProbeReport& report);

// One candidate's report; never fails. An empty `rpc_port` skips the RPC probe.
SeedProbeReport probe_seed_candidate(std::string_view address, common::Duration timeout, std::string_view rpc_port,
                                     std::int64_t min_score);

int cmd_seed_operator_check(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
