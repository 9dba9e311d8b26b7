/*
 * Probes the seed addresses of a configuration over TCP and scores them, to show which are fit for
 * the manifest. The candidates come through the same collecting and normalising as in the manifest
 * builder and are probed one after another, with up to two dials each, so long lists with dead
 * hosts take time. A report's tier decides whether its address enters the healthy list, and the
 * optional files are written only after the last probe. Rejected candidates alone do not change
 * the exit status, which stays 0.
 */
#include "tarvel/cli/seed_operator_check.h"

#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "common/files.h"
#include "common/net.h"
#include "common/net_addr.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "tarvel/cli/seed_manifest_config.h"

namespace tarvel::cli {

namespace {

// Compared as text with a candidate's port, so 028444 counts as non-default.
constexpr std::string_view kDefaultP2pPort = "28444";
constexpr std::int64_t kCandidateScore = 70;

// healthy_seeds repeats the addresses of the verified reports because the command also writes that
// list on its own.
struct SeedProbeSummary {
  std::string generated_at;
  std::int64_t min_score = 0;
  std::vector<SeedProbeReport> reports{};
  std::vector<std::string> healthy_seeds{};
};

// The rejected count is what remains after the other two tiers, so the three always add up to the
// total.
void write_json(common::JsonWriter& writer, const SeedProbeSummary& summary) {
  std::size_t verified = 0, candidate = 0;
  for (const SeedProbeReport& report : summary.reports) {
    verified += report.tier == "verified";
    candidate += report.tier == "candidate";
  }
  writer.begin_object()
      .field("generated_at", summary.generated_at)
      .field("min_score", summary.min_score)
      .field("total", summary.reports.size())
      .field("verified", verified)
      .field("candidate", candidate)
      .field("rejected", summary.reports.size() - verified - candidate)
      .field("healthy_seeds", summary.healthy_seeds)
      .field("reports", summary.reports)
      .end_object();
}

int fatal(const CommandIo& io, std::string_view text) {
  fmt::print(io.err, "{}\n", text);
  return 2;
}

}  // namespace

// Judges literal addresses only: a host name is not resolved and counts as not private, whatever
// it points to. Brackets are stripped first, so both spellings of an IPv6 address are understood.
bool seed_host_is_private(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  const auto ip = common::net::IpAddress::parse(host);
  if (!ip) return false;
  if (ip->is_unspecified() || ip->is_loopback() || ip->is_link_local_unicast() || ip->is_multicast()) return true;
  if (ip->is_v4()) {
    const auto b = ip->v4_bytes();
    // The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 31 &
    // 0xF0 is 16, while 32 & 0xF0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // The lowest bit is masked out, so first bytes 0xFC and 0xFD both match, which is the unique
  // local range fc00::/7.
  return (ip->bytes()[0] & 0xFE) == 0xFC;
}

// Success means only that a connection could be opened; nothing is sent or read, so it does not
// tell which service answered.
common::Status probe_tcp(std::string_view address, common::Duration timeout) {
  auto split = common::net::split_host_port(address);
  if (!split) return common::fail(split.error());
  // Splitting does not check the port, so text that is no port number is caught here, before any
  // dial.
  const auto port = common::net::parse_port(split->port);
  if (!port) return common::fail("dial tcp {}: invalid port {}", address, common::quote(split->port));
  auto conn = common::net::dial(split->host, *port, timeout);
  if (!conn) return common::fail(conn.error());
  return {};
}

// host and port are left out when empty, as for an address that did not split. ok, score and tier
// appear even when false or zero, so readers can rely on them.
void write_json(common::JsonWriter& writer, const SeedProbeReport& report) {
  writer.begin_object()
      .field("address", report.address)
      .field_omitempty("host", report.host)
      .field_omitempty("port", report.port)
      .field("ok", report.ok)
      .field("score", report.score)
      .field("tier", report.tier)
      .field("reachable", report.reachable)
      .field("public_address", report.public_address)
      .field("rpc_exposed", report.rpc_exposed)
      .field_omitempty("errors", report.errors)
      .field_omitempty("warnings", report.warnings)
      .end_object();
}

// Starts at 100 points and subtracts for each finding, so one report can list several problems.
// Only an address that does not split ends the probe early, as there is no host to dial. The
// command's candidates have passed that test already; the branch serves direct callers.
SeedProbeReport probe_seed_candidate(std::string_view address, common::Duration timeout, std::string_view rpc_port,
                                     std::int64_t min_score) {
  SeedProbeReport report{.address = std::string(address), .score = 100, .tier = "verified"};
  auto split = common::net::split_host_port(address);
  if (!split) {
    report.errors.push_back("invalid host:port");
    report.score = 0;
    report.tier = "rejected";
    return report;
  }
  report.host = split->host;
  report.port = split->port;
  if (report.port != kDefaultP2pPort) {
    report.warnings.push_back("non-default p2p port");
    report.score -= 5;
  }
  // A private host is still dialled below, so the report also tells whether it is reachable, but
  // it can no longer become verified.
  if (seed_host_is_private(report.host)) {
    report.errors.push_back("non-public host");
    report.score -= 60;
  } else {
    report.public_address = true;
  }
  if (auto reached = probe_tcp(address, timeout); !reached) {
    report.errors.push_back("p2p tcp unreachable: " + reached.error().message());
    report.score -= 60;
  } else {
    report.reachable = true;
  }
  // Here a successful dial is the bad outcome. A failed one, timeouts included, leaves rpc_exposed
  // false. The check is skipped for a blank rpc_port and for private hosts.
  if (const std::string_view rpc = common::trim_space(rpc_port); !rpc.empty() && report.public_address) {
    const std::string rpc_address = common::net::join_host_port(report.host, rpc);
    if (probe_tcp(rpc_address, timeout)) {
      report.rpc_exposed = true;
      report.errors.push_back("rpc port appears exposed: " + rpc_address);
      report.score -= 50;
    }
  }
  // Penalties can exceed the starting points: a private, unreachable host gets 100 - 60 - 60 =
  // -20, reported as 0.
  report.score = std::max<std::int64_t>(report.score, 0);
  // Kept apart from the score so that a low min_score cannot admit an unfit address: a public host
  // with an open RPC port still has 50 points, which would pass a minimum of 40.
  const bool fit = report.reachable && report.public_address && !report.rpc_exposed;
  report.ok = fit && report.score >= min_score;
  // A fit address can lose only the 5 points for its port, so it scores 100 or 95. Both reach the
  // default minimum of 85; with a minimum of 98, an address scoring 95 becomes a candidate.
  report.tier = report.ok ? "verified" : fit && report.score >= kCandidateScore ? "candidate" : "rejected";
  return report;
}

int cmd_seed_operator_check(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("seed-operator-check");
  std::string in, out, report_out, rpc_port;
  common::Duration timeout{};
  std::int64_t min_score = 0;
  flags.string_var(&in, "in", "", "JSON config file with operators[] or seeds[]");
  flags.duration_var(&timeout, "timeout", std::chrono::seconds(3), "dial timeout");
  flags.string_var(&out, "out", "", "optional path to write verified host:port array as JSON");
  flags.string_var(&report_out, "report-out", "", "optional path to write detailed probe report JSON");
  flags.int_var(&min_score, "min-score", 85, "minimum score required for verified manifest inclusion");
  flags.string_var(&rpc_port, "rpc-port", "28555", "RPC port to reject if exposed on the public host; set empty to skip");
  if (auto status = parse_flags(flags, args, io)) return *status;

  if (common::trim_space(in).empty()) return fatal(io, "-in is required");
  auto config = read_seed_manifest_config(std::string(common::trim_space(in)));
  if (!config) return fatal(io, config.error().message());
  // Normalising removes repeats, so an address listed both as a seed and under an operator is
  // probed once.
  const std::vector<std::string> candidates = normalize_seed_list(candidate_seeds(*config));

  SeedProbeSummary summary{.generated_at = common::format_rfc3339(common::real_clock().now().utc()),
                           .min_score = min_score};
  for (const std::string& candidate : candidates) {
    SeedProbeReport report = probe_seed_candidate(candidate, timeout, rpc_port, min_score);
    if (report.tier == "verified") {
      fmt::print(io.out, "VERIFIED score={} {}\n", report.score, report.address);
      summary.healthy_seeds.push_back(report.address);
    } else {
      // The candidate tier is printed as REJECTED too, without a reason because it has no errors;
      // the report file tells the two apart.
      fmt::print(io.out, "REJECTED score={} {}", report.score, report.address);
      if (!report.errors.empty()) fmt::print(io.out, " ({})", fmt::join(report.errors, "; "));
      fmt::print(io.out, "\n");
    }
    summary.reports.push_back(std::move(report));
  }
  // A blank path means the file is not wanted and counts as success. The value's type is left open
  // because both the address list and the whole summary are written through here.
  const auto write = [&](std::string_view path, const auto& value) -> common::Status {
    if (common::trim_space(path).empty()) return {};
    const std::string text = *common::to_json(value, common::JsonStyle::indented) + "\n";
    return common::write_file_atomic(std::string(common::trim_space(path)), common::as_bytes(text), 0644);
  };
  // The address list is written even when it is empty. If this fails, the report file is not
  // attempted, although the result lines have already been printed.
  if (auto written = write(out, summary.healthy_seeds); !written) return fatal(io, written.error().message());
  if (auto written = write(report_out, summary); !written) return fatal(io, written.error().message());
  fmt::print(io.out, "verified_seeds={}/{} min_score={}\n", summary.healthy_seeds.size(), candidates.size(), min_score);
  return 0;
}

}  // namespace tarvel::cli
