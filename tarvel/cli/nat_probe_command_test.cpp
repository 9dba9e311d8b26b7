/*
 * Checks the command's JSON and exit status, first in-process against a fake router, then by
 * running the built program where no mapping can succeed.
 */
#include "tarvel/cli/nat_probe_command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/process.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/p2p/nat_test_support.h"

namespace tarvel::cli {
namespace {

TEST(NatProbeCommand, MapsThroughTheFakeRouter) {
  common::FakeClock clock;
  p2p::testing::FakeRouter router(clock);
  std::ostringstream out, err;
  EXPECT_EQ(run_nat_probe(std::vector<std::string>{"-listen", "0.0.0.0:28444", "-ttl", "10m"}, CommandIo{out, err},
                          router.environment()),
            0)
      << err.str();
  EXPECT_NE(out.str().find("\"method\": \"upnp\""), std::string::npos) << out.str();
  // The 10m given as -ttl must reach the router in seconds: 10 * 60 = 600.
  EXPECT_NE(router.soap_calls().back().body.find("<NewLeaseDuration>600</NewLeaseDuration>"), std::string::npos);

  // Both methods have to fail for status 1, so the UPnP mapping gets a 500 and NAT-PMP a non-zero
  // result; the error printed is the NAT-PMP one.
  router.add_mapping_status = 500;
  router.nat_pmp_result = 1;
  std::ostringstream failed_out, failed_err;
  EXPECT_EQ(run_nat_probe(std::vector<std::string>{}, CommandIo{failed_out, failed_err}, router.environment()), 1);
  EXPECT_TRUE(failed_out.str().ends_with("\"error\": \"nat-pmp map failed\"\n}\n")) << failed_out.str();
}

// The real program with the live system, inside a network namespace of its own that holds only a
// loopback interface: no private address, so nothing is sent anywhere.
TEST(NatProbeCommand, EmptyNetworkNamespaceHasNoPrivateAddress) {
  // Mapping the caller to root inside a new user namespace lets unshare create the network
  // namespace without real root rights.
  const common::process::Outcome run = common::process::run_command(
      {.program = "unshare", .arguments = {"--map-root-user", "--net", TARVEL_PROGRAM, "nat-probe"}, .search_path = true},
      {});
  const std::string ending = run.error ? run.error->message() : "exit status 0";
  if (!run.exit_status && !run.term_signal) GTEST_SKIP() << "cannot make a network namespace: " << ending;
  // The probe prints JSON even when it fails, so empty output is taken to mean that unshare gave
  // up before running it.
  if (run.output.empty()) GTEST_SKIP() << "a network namespace cannot be made here (unshare: " << ending << ")";
  EXPECT_EQ(run.exit_status, 1);
  // Port 28444 comes from the default -listen.
  EXPECT_EQ(run.output,
            "{\n  \"listen_port\": 28444,\n  \"success\": false,\n  \"mapping\": {\n    \"external_port\": 0,\n"
            "    \"internal_port\": 0,\n    \"protocol\": \"\",\n    \"expires_at\": \"0001-01-01T00:00:00Z\"\n  },\n"
            "  \"error\": \"no private IPv4 interface detected\"\n}\n");
}

}  // namespace
}  // namespace tarvel::cli
