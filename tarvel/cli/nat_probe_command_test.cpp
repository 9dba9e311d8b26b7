#include "tarvel/cli/nat_probe_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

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
  EXPECT_NE(router.soap_calls().back().body.find("<NewLeaseDuration>600</NewLeaseDuration>"), std::string::npos);

  router.add_mapping_status = 500;
  router.nat_pmp_result = 1;
  std::ostringstream failed_out, failed_err;
  EXPECT_EQ(run_nat_probe(std::vector<std::string>{}, CommandIo{failed_out, failed_err}, router.environment()), 1);
  EXPECT_TRUE(failed_out.str().ends_with("\"error\": \"nat-pmp map failed\"\n}\n")) << failed_out.str();
}

// The real program with the live system, inside a network namespace of its own that holds only a
// loopback interface: no private address, so nothing is sent anywhere.
TEST(NatProbeCommand, EmptyNetworkNamespaceHasNoPrivateAddress) {
  common::testing::TempDir streams;
  const std::string out_path = (streams.path() / "out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> text{"unshare", "--map-root-user", "--net", TARVEL_PROGRAM, "nat-probe"};
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) GTEST_SKIP() << "no unshare program: cannot make a network namespace";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string out = testing::read_all(out_path);
  if (out.empty()) GTEST_SKIP() << "a network namespace cannot be made here (unshare exited " << status << ")";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out,
            "{\n  \"listen_port\": 28444,\n  \"success\": false,\n  \"mapping\": {\n    \"external_port\": 0,\n"
            "    \"internal_port\": 0,\n    \"protocol\": \"\",\n    \"expires_at\": \"0001-01-01T00:00:00Z\"\n  },\n"
            "  \"error\": \"no private IPv4 interface detected\"\n}\n");
}

}  // namespace
}  // namespace tarvel::cli
