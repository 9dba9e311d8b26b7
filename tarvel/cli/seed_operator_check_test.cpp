#include "tarvel/cli/seed_operator_check.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/net.h"
#include "common/temp_dir_test_support.h"

namespace tarvel::cli {
namespace {

// `io` is built from the two streams, so they must stay declared before it.
struct Captured {
  std::ostringstream out, err;
  CommandIo io{out, err};
};

// A port nothing listens on: bound once, then released.
std::uint16_t closed_port() {
  // Port 0 lets the system choose a free port. The listener lives until the function returns, so
  // the port is closed only once the caller has the number.
  auto listener = common::net::Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(listener);
  return (*listener)->port();
}

TEST(SeedOperatorCheck, PrivateRanges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.5", true},         {"172.16.0.1", true},     {"172.32.0.1", false},  {"192.168.3.4", true},
      {"127.0.0.1", true},        {"0.0.0.0", true},        {"169.254.1.1", true},  {"224.0.0.251", true},
      {"203.0.113.7", false},     {"fc00::1", true},        {"fd12::1", true},      {"fe80::1", true},
      {"ff02::1", true},          {"::", true},             {"[::1]", true},        {"::ffff:10.0.0.5", true},
      {"::ffff:8.8.8.8", false},  {"2001:db8::1", false},   {"seed.example", false}, {"", false},
  };
  for (const auto& [host, is_private] : cases) EXPECT_EQ(seed_host_is_private(host), is_private) << host;
}

TEST(SeedOperatorCheck, ScoresAndTiers) {
  auto listener = common::net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string rpc = std::to_string(closed_port());

  // Only the first error is pinned, since whether something answers on [::1]:28444 depends on the
  // machine.
  const SeedProbeReport loopback = probe_seed_candidate("[::1]:28444", std::chrono::seconds(2), rpc, 85);
  EXPECT_EQ(loopback.tier, "rejected");
  EXPECT_FALSE(loopback.public_address);
  ASSERT_FALSE(loopback.errors.empty());
  EXPECT_EQ(loopback.errors.front(), "non-public host");

  // Without a port there is nothing to dial, so the format error must stand alone, with no finding
  // from a later probe beside it.
  const SeedProbeReport bad = probe_seed_candidate("no-port", std::chrono::seconds(2), rpc, 85);
  EXPECT_EQ(bad.tier, "rejected");
  EXPECT_EQ(bad.score, 0);
  EXPECT_EQ(bad.errors, std::vector<std::string>{"invalid host:port"});

  // A name counts as public; reachable on a non-default port it scores 95.
  const std::string named = "localhost:" + std::to_string((*listener)->port());
  // 95 misses the minimum of 100, so the seed stays a candidate; the last call asks for 90 and the
  // same name is verified.
  const SeedProbeReport candidate = probe_seed_candidate(named, std::chrono::seconds(2), rpc, 100);
  EXPECT_TRUE(candidate.reachable);
  EXPECT_TRUE(candidate.public_address);
  EXPECT_FALSE(candidate.rpc_exposed);
  EXPECT_EQ(candidate.score, 95);
  EXPECT_EQ(candidate.tier, "candidate");
  EXPECT_FALSE(candidate.ok);
  EXPECT_EQ(probe_seed_candidate(named, std::chrono::seconds(2), "", 90).tier, "verified");

  // An open RPC port on the same host costs 50 and the tier.
  const SeedProbeReport exposed =
      probe_seed_candidate(named, std::chrono::seconds(2), std::to_string((*listener)->port()), 0);
  // The listener's port doubles as the RPC port: 95 - 50 = 45. The minimum is 0 here, so the
  // rejection comes from the exposure and not from the score.
  EXPECT_TRUE(exposed.rpc_exposed);
  EXPECT_EQ(exposed.score, 45);
  EXPECT_EQ(exposed.tier, "rejected");
  EXPECT_EQ(exposed.errors, std::vector<std::string>{"rpc port appears exposed: " + named});
}

TEST(SeedOperatorCheck, CommandPrintsVerdictsAndWritesReports) {
  common::testing::TempDir dir;
  auto listener = common::net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string named = "localhost:" + std::to_string((*listener)->port());
  const auto config = dir.path() / "config.json";
  ASSERT_TRUE(common::write_file_atomic(config, common::as_bytes(R"({"network": "mainnet", "seeds": [")" + named +
                                                                 R"("]})"),
                                        0644));
  Captured run;
  ASSERT_EQ(cmd_seed_operator_check(std::vector<std::string>{"-in", config.string(), "-min-score", "100", "-rpc-port",
                                                             std::to_string(closed_port()), "-report-out",
                                                             (dir.path() / "report.json").string()},
                                    run.io),
            0)
      << run.err.str();
  // The text line says REJECTED for a seed that the JSON report counts as a candidate, and the
  // command still ends with 0.
  EXPECT_EQ(run.out.str(), "REJECTED score=95 " + named + "\nverified_seeds=0/1 min_score=100\n");
  const std::string report = *common::read_file(dir.path() / "report.json", 1 << 20);
  EXPECT_NE(report.find("\"candidate\": 1,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"healthy_seeds\": [],"), std::string::npos) << report;

  // A configuration without seeds is no error: the output file must hold an empty JSON array.
  ASSERT_TRUE(common::write_file_atomic(config, common::as_bytes(std::string(R"({"network": "mainnet"})")), 0644));
  Captured empty;
  const auto out = dir.path() / "seeds.json";
  ASSERT_EQ(cmd_seed_operator_check(std::vector<std::string>{"-in", config.string(), "-out", out.string()}, empty.io),
            0);
  EXPECT_EQ(empty.out.str(), "verified_seeds=0/0 min_score=85\n");
  EXPECT_EQ(*common::read_file(out, 1 << 10), "[]\n");

  Captured missing;
  EXPECT_EQ(cmd_seed_operator_check(std::vector<std::string>{}, missing.io), 2);
  EXPECT_EQ(missing.err.str(), "-in is required\n");
}

}  // namespace
}  // namespace tarvel::cli
