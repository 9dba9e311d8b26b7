// The gateway and relay commands through the real program, on loopback ports picked here.
#include "tarvel/cli/gateway_cmd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/http_client.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/cli/program_test_support.h"

namespace tarvel::cli {
namespace {

using testing::free_port;
using testing::HeldPort;
using testing::Process;

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// The port range holds two ports, the lower held by the test and the upper probed as free, so the
// start-up line must name the upper one. An -rpc address is passed although the node is off, which
// gives the last check its point: without the embedded node the option must start no server.
TEST(GatewayCommand, PicksTheNextFreePortWritesItsStateAndStopsOnSigterm) {
  common::testing::TempDir dir;
  HeldPort taken;
  ASSERT_TRUE(taken.bound());
  const std::uint16_t next = taken.port() + 1;
  // The probe is a temporary that ends with the condition, so the gateway can bind the port
  // afterwards. The port could still be in use by another process, which says nothing about the
  // gateway, hence a skip and not a failure.
  if (!HeldPort(next).bound()) GTEST_SKIP() << "the port after a free one is in use";
  Process gateway({"gateway", "-node=false", "-datadir", dir.path().string(), "-listen-host", "127.0.0.1",
                   "-listen-port-min", port_text(taken.port()), "-listen-port-max", port_text(next), "-rpc",
                   "127.0.0.1:" + port_text(free_port())});
  const std::string listen = "127.0.0.1:" + port_text(next);
  // Everything below needs a running gateway, so the test stops here if the line never comes. It
  // also marks the point from which the state file and the HTTP port can be relied on. The listen
  // host is a concrete address, so the advertised URL repeats it.
  ASSERT_TRUE(gateway.wait_for("gateway started net=mainnet listen=" + listen + " path=/ws tls=false advertise=ws://" +
                               listen + "/ws"))
      << gateway.rest();

  const std::string state = testing::read_all(dir.path() / "gateway_state.json");
  // The start time differs from run to run, so only the text around it is compared. The search
  // from position 0 matches at the very start of the file or not at all, and the expected text
  // stops at the opening quote of the time.
  EXPECT_EQ(state.rfind("{\n  \"listen_addr\": \"" + listen + "\",\n  \"advertise_url\": \"ws://" + listen +
                            "/ws\",\n  \"ws_path\": \"/ws\",\n  \"started_at\": \"",
                        0),
            0u)
      << state;
  // The file must end at the closing brace, without a line feed.
  EXPECT_TRUE(state.ends_with("\"\n}")) << state;

  // The timeout turns a gateway that accepts but never answers into a failure instead of a hang.
  common::http::Client client({.timeout = common::testing::kPatience});
  auto mesh = client.send({.url = "http://" + listen + "/api/mesh"});
  ASSERT_TRUE(mesh) << mesh.error().message();
  EXPECT_EQ(mesh->status, 200u);
  EXPECT_NE(mesh->body.find("\"nodes\":[]"), std::string::npos) << mesh->body;

  gateway.signal(SIGTERM);
  EXPECT_TRUE(gateway.wait_for("gateway stopped")) << gateway.rest();
  EXPECT_EQ(gateway.wait(), 0);
  // Taken after wait(), when the process can print no more, so a late "rpc started" would not be
  // missed.
  const std::string rest = gateway.rest();
  EXPECT_EQ(rest.find("rpc started"), std::string::npos) << "-node=false starts no RPC server\n" << rest;
}

// Each row adds its options to the same base arguments and names a fragment to be found in the
// error output. Fragments suffice because the full text may carry a system reason, so the deny
// list row asks just for the path. The held port stays bound through the loop, which makes both
// the range row and the fixed -listen row fail. With port 5000 held, for example, the range is
// 5000-5000 and its single attempt uses it up.
TEST(GatewayCommand, StartFailuresStopWithTheirTextAndStatusTwo) {
  common::testing::TempDir dir;
  HeldPort taken;
  ASSERT_TRUE(taken.bound());
  const std::string only = port_text(taken.port());
  const std::filesystem::path missing = dir.path() / "no-such-list";
  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  for (const Row& row : std::vector<Row>{
           {{"-ringquotapct", "101"}, "ringquotapct must be in 0..100"},
           {{"-listen-port-min", only, "-listen-port-max", only},
            "no free gateway ports on 127.0.0.1 in range " + only + "-" + only},
           {{"-denylist", missing.string()}, missing.string()},
           {{"-listen", "127.0.0.1:" + only}, "listen tcp 127.0.0.1:" + only},
       }) {
    // The node is off and the data directory is the test's own, so a failure comes from the row's
    // options and not from a store or a node port.
    std::vector<std::string> args{"gateway", "-node=false", "-datadir", dir.path().string(), "-listen-host", "127.0.0.1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const testing::ProgramRun run = testing::run_program(args);
    EXPECT_EQ(run.status, 2) << row.line << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(row.line), std::string::npos) << run.err;
  }
  // An option that does not parse shares status 2 with the start-up failures, while asking for
  // help counts as success.
  const testing::ProgramRun bad_option = testing::run_program({"gateway", "-no-such-option"});
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_EQ(testing::run_program({"relay", "-help"}).status, 0);
}

// Calls the translation directly, without starting a process. The result has a fixed order that
// does not follow the input: -allowlist is given first but comes out near the end. Options not
// given appear with the relay's defaults, and the blank -seeds value is left out, although an
// empty -rpc-token is still passed on. The -powbits value goes through as typed.
TEST(RelayCommand, HandsEveryOptionToTheGatewayWordForWord) {
  std::ostringstream out, err;
  const CommandIo io{out, err};
  const std::vector<std::string> args{"-allowlist", "F", "-require-auth=false", "-ringquotapct", "5", "-seeds", " ",
                                      "-powbits", "264"};
  const RelayArguments relay = relay_to_gateway_args(args, io);
  ASSERT_FALSE(relay.status) << err.str();
  const std::vector<std::string> expected{
      "-node=true",        "-net",           "mainnet",       "-datadir",         "./relaydata",  "-node-listen",
      "0.0.0.0:28444",     "-listen-host",   "0.0.0.0",       "-listen-port-min", "8440",         "-listen-port-max",
      "8450",              "-ws-path",       "/ws",           "-minpeers",        "32",           "-db-backend",
      "lsm",               "-db-cache-mb",   "512",           "-db-sync",         "safe",         "-rpc",
      "127.0.0.1:28555",   "-rpc-token",     "",              "-max-streams",     "64",           "-max-sess-per-ip",
      "16",                "-max-sess-per-node", "2",         "-rate-bps-ip",     "2097152",      "-rate-bps-node",
      "1048576",           "-require-auth=false", "-powbits", "264",              "-allowlist",   "F",
      "-ringquotapct",     "5"};
  EXPECT_EQ(relay.gateway_args, expected);
  // The relay has no -node option, since its node is always on, so trying to turn it off is an
  // option error that sets the status.
  const RelayArguments refused = relay_to_gateway_args(std::vector<std::string>{"-node=false"}, io);
  EXPECT_EQ(refused.status, 2);
}

// Runs the relay twice on one data directory and one RPC port. The second start succeeds only if
// the first released both. The runs also differ in the token, which decides the RPC mode, and in
// the signal that stops them.
TEST(RelayCommand, RunsTheEmbeddedNodeWithAnAuthenticatedRpcAndStopsCleanly) {
  common::testing::TempDir dir;
  const std::uint16_t rpc = free_port();
  const std::filesystem::path allow = dir.path() / "allow.txt";
  // The stream is a temporary, so the file is flushed and closed before a relay reads it.
  std::ofstream(allow) << std::string(64, 'a') << "\n";
  // The gateway port is both bounds of the range, so the relay has no other port to move to. The
  // node port is picked anew for each call, while the RPC port is captured and stays the same.
  auto relay_args = [&](std::uint16_t gateway_port) {
    return std::vector<std::string>{"relay",        "-datadir",     dir.path().string(),
                                    "-node-listen", "127.0.0.1:" + port_text(free_port()),
                                    "-rpc",         "127.0.0.1:" + port_text(rpc),
                                    "-db-backend",  "filekv",
                                    "-listen-host", "127.0.0.1",
                                    "-listen-port-min", port_text(gateway_port),
                                    "-listen-port-max", port_text(gateway_port),
                                    "-allowlist",   allow.string(),
                                    "-require-auth=false"};
  };
  {
    // The token comes from the environment and not from an option, and its presence must give the
    // auth-required mode. The enclosing block ends this process object before the second run
    // begins.
    Process relay(relay_args(free_port()), {"TARVEL_RPC_TOKEN=relay-secret"});
    ASSERT_TRUE(relay.wait_for("embedded node started net=mainnet")) << relay.rest();
    ASSERT_TRUE(relay.wait_for("rpc started addr=127.0.0.1:" + port_text(rpc) + " mode=auth-required")) << relay.rest();
    ASSERT_TRUE(relay.wait_for("gateway started net=mainnet")) << relay.rest();
    relay.signal(SIGTERM);
    EXPECT_TRUE(relay.wait_for("gateway stopped")) << relay.rest();
    EXPECT_EQ(relay.wait(), 0);
  }
  // The store was closed: the same data directory opens again at once.
  Process again(relay_args(free_port()));
  // This run is given no token, so the same RPC address must now report read-only.
  ASSERT_TRUE(again.wait_for("rpc started addr=127.0.0.1:" + port_text(rpc) + " mode=read-only")) << again.rest();
  again.signal(SIGINT);
  EXPECT_TRUE(again.wait_for("gateway stopped")) << again.rest();
  EXPECT_EQ(again.wait(), 0);
}

}  // namespace
}  // namespace tarvel::cli
