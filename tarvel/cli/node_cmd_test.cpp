// The node command through the real program: processes on 127.0.0.1 with ports picked here, each
// with its own data directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock_test_support.h"
#include "common/http_client.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "common/testdata_dir_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/node/tunnel/tunnel_test_support.h"
#include "tarvel/protocol/addr/address_test_support.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/relay/gateway.h"
#include "tarvel/relay/gateway_server.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::cli {
namespace {

using namespace std::chrono_literals;
using testing::free_port;
using testing::HeldPort;
using testing::Process;
using testing::program;
using testing::kPatience;

// The options every test node gets: loopback ports, its own data directory (and no seeds, as built).
std::vector<std::string> node_args(const std::filesystem::path& datadir, std::uint16_t p2p, std::uint16_t rpc,
                                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"node",           "-datadir", datadir.string(), "-listen",
                                "127.0.0.1:" + std::to_string(p2p), "-rpc", "127.0.0.1:" + std::to_string(rpc),
                                "-nat-map=false", "-db-sync", "normal"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string rpc_call(std::uint16_t port, std::string_view method) {
  common::http::Client client({.timeout = common::testing::kPatience});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":[]})";
  common::http::ClientRequest request;
  request.method = common::http::Method::post;
  request.url = url;
  request.body = body;
  auto answer = client.send(request);
  return answer ? answer->body : "error: " + answer.error().message();
}

TEST(NodeCommand, StartsServesAndStopsCleanlyOnSigterm) {
  common::testing::TempDir dir;
  const std::uint16_t p2p = free_port(), rpc = free_port();
  {
    // The prune watchdog runs beside the node (a fresh chain leaves it nothing to prune) and is
    // joined at the stop.
    Process node(node_args(dir.path(), p2p, rpc, {"-prune"}));
    ASSERT_TRUE(node.wait_for("rpc started addr=127.0.0.1:" + std::to_string(rpc) +
                              " mode=read-only (set -rpc-token to enable auth)"))
        << node.rest();
    ASSERT_TRUE(node.wait_for("node started net=mainnet listen=127.0.0.1:" + std::to_string(p2p))) << node.rest();
    ASSERT_TRUE(node.wait_for("Ctrl-C stops the node")) << node.rest();
    // The genesis step stored the compiled genesis block and described it beside the store.
    EXPECT_NE(rpc_call(rpc, "getblockcount").find("\"result\":0"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "mainnet" / "genesis.json"));
    // The node's pools and peer table answer through the RPC server too.
    EXPECT_NE(rpc_call(rpc, "getpeers").find("\"result\":[]"), std::string::npos);
    EXPECT_NE(rpc_call(rpc, "getrawmempool").find("\"txids\":[]"), std::string::npos);

    // A second node on the same data directory meets the lock and ends with status 1.
    Process second(node_args(dir.path(), free_port(), free_port()));
    EXPECT_TRUE(second.wait_for("datadir is locked: " + dir.path().string())) << second.rest();
    EXPECT_EQ(second.wait(), 1);

    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait_for("node stopped")) << node.rest();
    EXPECT_EQ(node.wait(), 0);
  }
  // The store was closed: the next node opens it at once, without a stale lock to wait out.
  Process again(node_args(dir.path(), p2p, rpc));
  ASSERT_TRUE(again.wait_for("node started")) << again.rest();
  again.signal(SIGINT);
  EXPECT_TRUE(again.wait_for("node stopped")) << again.rest();
  EXPECT_EQ(again.wait(), 0);
}

// A node that ends without closing its store (killed) leaves its lock file behind, but the kernel
// drops its flock: the next start takes the lock over at once, naming the pid it found, rather than
// refusing the data directory for minutes.
TEST(NodeCommand, RestartsAtOnceAfterEndingWithoutClosingItsStore) {
  common::testing::TempDir dir;
  const std::uint16_t rpc = free_port();
  Process node(node_args(dir.path(), free_port(), rpc));
  ASSERT_TRUE(node.wait_for("node started")) << node.rest();
  node.signal(SIGKILL);
  EXPECT_EQ(node.wait(), 128 + SIGKILL);

  Process again(node_args(dir.path(), free_port(), rpc));
  EXPECT_TRUE(again.wait_for(fmt::format("stale lock from pid {} taken over", node.pid()))) << again.rest();
  ASSERT_TRUE(again.wait_for("node started")) << again.rest();
  EXPECT_NE(rpc_call(rpc, "getblockcount").find("\"result\":0"), std::string::npos);
  again.signal(SIGINT);
  EXPECT_TRUE(again.wait_for("node stopped")) << again.rest();
  EXPECT_EQ(again.wait(), 0);
}

// Two stop signals taken together (two quick Ctrl-C): the second changes nothing, so the node still
// stops cleanly, says so and closes its store; the next start finds no lock left behind.
TEST(NodeCommand, ASecondStopSignalChangesNothing) {
  common::testing::TempDir dir;
  const std::uint16_t rpc = free_port();
  Process node(node_args(dir.path(), free_port(), rpc));
  ASSERT_TRUE(node.wait_for("node started")) << node.rest();
  node.signal(SIGSTOP);  // held, so that both signals are pending when it goes on
  node.signal(SIGINT);
  node.signal(SIGTERM);
  node.signal(SIGCONT);
  EXPECT_TRUE(node.wait_for("node stopped")) << node.rest();
  EXPECT_EQ(node.wait(), 0);

  Process again(node_args(dir.path(), free_port(), rpc));
  ASSERT_TRUE(again.wait_for("node started")) << again.rest();
  again.signal(SIGINT);
  EXPECT_TRUE(again.wait_for("node stopped")) << again.rest();
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(again.rest().find("stale lock"), std::string::npos) << again.rest();
}

// A store whose write-ahead log was damaged in the middle has lost the blocks stored after the
// damage: the node says so, and that its peers give them again, and starts on the older tip. A last
// record cut short (a crash inside a write) is no damage: the node starts quietly on the same tip.
TEST(NodeCommand, SaysWhenItsStoreLostBlocksToADamagedLog) {
  common::testing::TempDir dir;
  Process wallet({"ringwallet-init", "-walletdir", (dir.path() / "wallet").string()});
  const auto address_line = wallet.wait_for_line("address: ");
  ASSERT_TRUE(address_line) << wallet.rest();
  ASSERT_EQ(wallet.wait(), 0);
  const std::filesystem::path mined = dir.path() / "mined";
  constexpr int kBlocks = 20;
  Process premine({"-datadir", mined.string(), "-address", address_line->substr(address_line->find("tvlr1")), "-blocks",
                   std::to_string(kBlocks)},
                  {}, (program().parent_path() / "tarvel_premine").string());
  ASSERT_TRUE(premine.wait_for(fmt::format("premined heights 1..{}", kBlocks))) << premine.rest();
  ASSERT_EQ(premine.wait(), 0);

  const struct {
    const char* name;
    void (*damage)(std::string& log);
    bool lost;
  } cases[] = {
      {"64 bytes flipped in the middle",
       [](std::string& log) {
         for (std::size_t i = log.size() / 2; i < log.size() / 2 + 64; ++i) log[i] = char(~log[i]);
       },
       true},
      {"the last record cut short", [](std::string& log) { log.resize(log.size() - 10); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path copy = dir.path() / c.name;
    std::filesystem::copy(mined, copy, std::filesystem::copy_options::recursive);
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(copy / "mainnet" / "db" / "lsm")) {
      if (entry.path().extension() == ".log") logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1u) << "the mined blocks live in one write-ahead log";
    std::string log = testing::read_all(logs[0]);
    c.damage(log);
    std::ofstream(logs[0], std::ios::binary | std::ios::trunc) << log;

    const std::uint16_t rpc = free_port();
    Process node(node_args(copy, free_port(), rpc));
    ASSERT_TRUE(node.wait_for("node started")) << node.rest();
    const std::string answer = rpc_call(rpc, "getblockcount");
    const std::size_t at = answer.find("\"result\":");
    ASSERT_NE(at, std::string::npos) << answer;
    const int height = std::atoi(answer.c_str() + at + 9);
    node.signal(SIGINT);
    EXPECT_TRUE(node.wait_for("node stopped")) << node.rest();
    EXPECT_EQ(node.wait(), 0);
    const std::string output = node.rest();
    const std::string said = "store " + (copy / "mainnet" / "db" / "lsm").string() + ": write-ahead log damaged (";
    if (c.lost) {
      EXPECT_NE(output.find(said), std::string::npos) << output;
      EXPECT_NE(output.find("the writes it had acknowledged after that are lost (a node fetches the missing blocks "
                            "again from its peers)"),
                std::string::npos)
          << output;
      EXPECT_GT(height, 0);
      EXPECT_LT(height, kBlocks);
    } else {
      EXPECT_EQ(output.find("write-ahead log damaged"), std::string::npos) << output;
      EXPECT_EQ(height, kBlocks);
    }
  }
}

TEST(NodeCommand, PortsMoveWithOffsetAndAutoPorts) {
  common::testing::TempDir dir;
  {
    // Both ports held: -auto-ports starts one above each.
    // Two held ports apart from each other, so that one above each is free for the node.
    HeldPort p2p;
    std::optional<HeldPort> rpc_holder;
    for (int tries = 0; tries < 20 && !rpc_holder; ++tries) {
      rpc_holder.emplace();
      if (rpc_holder->port() <= p2p.port() + 2 && rpc_holder->port() + 2 >= p2p.port()) rpc_holder.reset();
    }
    ASSERT_TRUE(rpc_holder && p2p.bound() && rpc_holder->bound());
    HeldPort& rpc = *rpc_holder;
    HeldPort next_p2p_probe(p2p.port() + 1), next_rpc_probe(rpc.port() + 1);
    if (!next_p2p_probe.bound() || !next_rpc_probe.bound()) GTEST_SKIP() << "the ports above are in use";
    next_p2p_probe.release();
    next_rpc_probe.release();
    Process node(node_args(dir.path(), p2p.port(), rpc.port(), {"-auto-ports"}));
    EXPECT_TRUE(node.wait_for("rpc started addr=127.0.0.1:" + std::to_string(rpc.port() + 1))) << node.rest();
    EXPECT_TRUE(node.wait_for("listen=127.0.0.1:" + std::to_string(p2p.port() + 1))) << node.rest();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(), 0);
  }
  {
    const std::uint16_t p2p = free_port(), rpc = free_port();
    HeldPort p2p_probe(p2p + 10), rpc_probe(rpc + 10);
    if (!p2p_probe.bound() || !rpc_probe.bound()) GTEST_SKIP() << "the offset ports are in use";
    p2p_probe.release();
    rpc_probe.release();
    Process node(node_args(dir.path(), p2p, rpc, {"-port-offset", "10"}));
    EXPECT_TRUE(node.wait_for("rpc started addr=127.0.0.1:" + std::to_string(rpc + 10))) << node.rest();
    EXPECT_TRUE(node.wait_for("listen=127.0.0.1:" + std::to_string(p2p + 10))) << node.rest();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(), 0);
  }
}

TEST(NodeCommand, ConnectRetriesEveryTwoSecondsUntilTheStartSucceeds) {
  common::testing::TempDir dir, peer_dir;
  HeldPort listen;
  const std::uint16_t listen_port = listen.port(), peer_port = free_port();
  Process node(node_args(dir.path(), listen_port, free_port(), {"-connect", "127.0.0.1:" + std::to_string(peer_port)}));
  // A start that cannot bind its listener is retried like one whose peer is down.
  ASSERT_TRUE(node.wait_for("node start failed: ")) << node.rest();
  ASSERT_TRUE(node.wait_for("; retrying in 2s...")) << node.rest();
  listen.release();
  ASSERT_TRUE(node.wait_for("connect dial failed addr=127.0.0.1:" + std::to_string(peer_port))) << node.rest();
  ASSERT_TRUE(node.wait_for("; retrying in 2s...")) << node.rest();

  Process peer(node_args(peer_dir.path(), peer_port, free_port()));
  ASSERT_TRUE(peer.wait_for("node started")) << peer.rest();
  EXPECT_TRUE(node.wait_for("node started net=mainnet listen=127.0.0.1:" + std::to_string(listen_port))) << node.rest();
  node.signal(SIGTERM);
  EXPECT_TRUE(node.wait_for("node stopped"));
  EXPECT_EQ(node.wait(), 0);
  peer.signal(SIGTERM);
  EXPECT_EQ(peer.wait(), 0);
}

TEST(NodeCommand, RefusalsEndWithStatusOne) {
  common::testing::TempDir dir;
  const std::filesystem::path empty_token = dir.path() / "empty-token";
  std::ofstream(empty_token) << "\n";
  struct Row {
    std::vector<std::string> extra;
    std::string line;
  };
  for (const Row& row : std::vector<Row>{
           {{"-ringquotapct", "101"}, "invalid -ringquotapct: 101 (must be 0..100)"},
           {{"-port-offset", "65535"}, "invalid -port-offset: 65535 (port out of range: "},
           {{"-port-offset", "-65535"}, "invalid -port-offset: -65535 (port out of range: "},
           {{"-prune-check-every", "0s"}, "invalid -prune-check-every: 0s (must be above 0)"},
           {{"-verify-threads", "65"}, "invalid -verify-threads: 65 (must be 0..64)"},
           {{"-tunnel-expose-http"}, "-tunnel-expose-http is refused: the node dashboard has no login"},
           {{"-http", "0.0.0.0:0"}, "refusing non-loopback -http 0.0.0.0:0: the dashboard has no login"},
           {{"-net", "testnet"}, "config error: invalid chain.network: \"testnet\""},
           {{"-rpc-token-file", empty_token.string()}, "rpc token error: secret file " + empty_token.string() + " is empty"},
           {{"-rpc", "10.1.2.3:1"}, "node start failed: refusing to start read-only RPC on non-loopback address"},
           {{"-db-path", empty_token.string()}, "openChain error: "},
       }) {
    Process node(node_args(dir.path() / "d", free_port(), free_port(), row.extra));
    EXPECT_TRUE(node.wait_for(row.line)) << row.line << "\n" << node.rest();
    EXPECT_EQ(node.wait(), 1) << row.line;
  }
}

TEST(NodeCommand, HelpListsTheOptionsInTheirOrder) {
  Process help({"node", "-help"});
  const std::string text = help.rest();
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(text.rfind("Usage of node:\n  -config string\n", 0), 0u) << text;
  const std::size_t listen = text.find("  -listen string"), tunnel_var = text.find("  -tunnel-token-var string");
  ASSERT_NE(listen, std::string::npos);
  ASSERT_NE(tunnel_var, std::string::npos);
  EXPECT_LT(listen, tunnel_var);
  EXPECT_NE(text.find("  -sync-parallel-timeout duration\n    \tper-block request timeout for -sync-parallel (default 30s)\n"),
            std::string::npos);
  EXPECT_EQ(text.find("cloudflare"), std::string::npos);
  // 0 is no "off": the miner then waits a target spacing between attempts.
  EXPECT_NE(text.find("  -mine-every duration\n    \tpause between in-node mining attempts (e.g. 500ms, 2s); 0 pauses "
                      "for the chain's target spacing, 8m0s\n"),
            std::string::npos)
      << text;
}

TEST(NodeCommand, RunsWithoutARelayIdentityItCannotCreateAndSaysWhy) {
  common::testing::TempDir dir;
  std::ofstream(dir.path() / "mainnet") << "a file where the network's folder belongs\n";
  Process node(node_args(dir.path(), free_port(), free_port(), {"-db-path", (dir.path() / "db").string()}));
  EXPECT_TRUE(node.wait_for("relay identity unavailable: ")) << node.rest();
  EXPECT_TRUE(node.wait_for("node started")) << node.rest();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
}

TEST(NodeCommand, FastSyncOnMainnetIsForcedToNormal) {
  common::testing::TempDir dir;
  Process node(node_args(dir.path(), free_port(), free_port(), {"-db-sync", "fast"}));
  EXPECT_TRUE(node.wait_for("[WARN] Mainnet detected: forcing db-sync to normal (fast is forbidden on mainnet)"))
      << node.rest();
  EXPECT_TRUE(node.wait_for("node started")) << node.rest();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
}

TEST(NodeCommand, MetricsListsTheEighteenGauges) {
  common::testing::TempDir dir;
  const std::uint16_t metrics = free_port();
  Process node(node_args(dir.path(), free_port(), free_port(),
                         {"-metrics", "-metrics-listen", "127.0.0.1:" + std::to_string(metrics)}));
  ASSERT_TRUE(node.wait_for("node started")) << node.rest();
  common::http::Client client({.timeout = common::testing::kPatience});
  const std::string url = "http://127.0.0.1:" + std::to_string(metrics) + "/metrics";
  common::http::ClientRequest request;
  request.url = url;
  auto answer = client.send(request);
  ASSERT_TRUE(answer) << answer.error().message();
  int values = 0;
  std::size_t at = 0;
  while ((at = answer->body.find("\ntarvel_", at)) != std::string::npos) {
    ++values;
    ++at;
  }
  EXPECT_EQ(values + (answer->body.rfind("tarvel_", 0) == 0 ? 1 : 0), 18) << answer->body;
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
}

// The README's main command: a user with a fresh home directory runs scripts/run.sh.
TEST(NodeCommand, RunScriptStartsANodeUnderTheUsersDataDirectoryAndStopsOnCtrlC) {
  common::testing::TempDir home;
  const std::filesystem::path root = std::filesystem::path(TESTDATA_DIR).parent_path().parent_path().parent_path();
  const std::filesystem::path build = program().parent_path().parent_path();
  const std::uint16_t rpc = free_port();
  Process script({(root / "scripts" / "run.sh").string(), "-listen", "127.0.0.1:" + std::to_string(free_port()), "-rpc",
                  "127.0.0.1:" + std::to_string(rpc)},
                 {"HOME=" + home.path().string(), "XDG_DATA_HOME=", "TARVEL_BUILD_DIR=" + build.string(),
                  "TARVEL_HTTP_PORT=" + std::to_string(free_port())},
                 "bash");
  const std::filesystem::path data = home.path() / ".local" / "share" / "tarvel";
  ASSERT_TRUE(script.wait_for("data dir: " + data.string())) << script.rest();
  ASSERT_TRUE(script.wait_for("rpc started addr=127.0.0.1:" + std::to_string(rpc))) << script.rest();
  ASSERT_TRUE(script.wait_for("node started net=mainnet")) << script.rest();
  ASSERT_TRUE(script.wait_for("Ctrl-C stops the node")) << script.rest();
  script.signal(SIGINT);
  EXPECT_TRUE(script.wait_for("node stopped")) << script.rest();
  EXPECT_EQ(script.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(data / "mainnet" / "db"));
}

// Asked for help, the script prints the node's options and nothing of a node that is not started.
TEST(NodeCommand, RunScriptHelpPrintsTheOptionsOnly) {
  const std::filesystem::path root = std::filesystem::path(TESTDATA_DIR).parent_path().parent_path().parent_path();
  const std::filesystem::path build = program().parent_path().parent_path();
  Process script({(root / "scripts" / "run.sh").string(), "-help"}, {"TARVEL_BUILD_DIR=" + build.string()}, "bash");
  EXPECT_TRUE(script.wait_for("Usage of node:")) << script.rest();
  EXPECT_EQ(script.wait(), 0);
  const std::string output = script.rest();
  const std::size_t help = output.find("Usage of node:\n");
  ASSERT_NE(help, std::string::npos) << output;
  EXPECT_EQ(output.substr(0, help).find("dashboard"), std::string::npos) << output;
  EXPECT_NE(output.find("  -http string\n", help), std::string::npos) << output;
}

// A gateway given with -relay: the node links to it in its first maintenance round and the gateway
// counts it as registered; the store still closes cleanly with the link up.
TEST(NodeCommand, LinksToTheRelayGatewayItIsGiven) {
  auto mainnet = params::from_string("mainnet", [](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(mainnet);
  relay::Gateway gateway(relay::gateway_command_defaults(mainnet->magic));
  relay::GatewayListenOptions listen;
  listen.listen_address = "127.0.0.1:0";
  auto served = relay::GatewayServer::start(gateway, listen);
  ASSERT_TRUE(served) << served.error().message();
  const std::string url = "ws://127.0.0.1:" + std::to_string((*served)->port()) + "/ws";

  common::testing::TempDir dir;
  Process node(node_args(dir.path(), free_port(), free_port(), {"-relay", url}));
  ASSERT_TRUE(node.wait_for("node started")) << node.rest();
  ASSERT_TRUE(node.wait_for("relay connected url=" + url)) << node.rest();
  EXPECT_TRUE(common::testing::eventually([&] { return gateway.mesh_snapshot().size() == 1; }));
  node.signal(SIGTERM);
  EXPECT_TRUE(node.wait_for("node stopped")) << node.rest();
  EXPECT_EQ(node.wait(), 0);
  (*served)->stop();
}

TEST(NodeCommand, TunnelTokenFromFileReachesOnlyTheChildsEnvironment) {
  common::testing::TempDir dir;
  tunnel::testing::StubProgram stub;
  stub.hold_and_report();
  const std::filesystem::path token_file = dir.path() / "tunnel-token";
  std::ofstream(token_file) << "tok-from-file-77\n";
  const std::uint16_t p2p = free_port();
  Process node(node_args(dir.path(), p2p, free_port(),
                         {"-tunnel", "external", "-tunnel-bin", stub.path(), "-tunnel-token-file", token_file.string(),
                          "-tunnel-token-var", "OUR_TUNNEL_TOKEN", "-tunnel-expose-p2p"}));
  ASSERT_TRUE(node.wait_for("node started")) << node.rest();
  ASSERT_TRUE(stub.wait_recorded(kPatience));

  const std::string args = stub.args();
  EXPECT_EQ(args.rfind("tunnel\n--no-autoupdate\n--config\n", 0), 0u) << args;
  EXPECT_EQ(args.substr(args.size() - 4), "run\n");
  EXPECT_EQ(args.find("tok-from-file-77"), std::string::npos);
  EXPECT_NE(("\n" + stub.env()).find("\nOUR_TUNNEL_TOKEN=tok-from-file-77\n"), std::string::npos);
  EXPECT_EQ(stub.config(), "ingress:\n  - hostname: p2p.local\n    service: tcp://127.0.0.1:" + std::to_string(p2p) +
                               "\n  - service: http_status:404\n");
  const std::string config_line = args.substr(args.find("--config\n") + 9);
  const std::filesystem::path config_dir = std::filesystem::path(config_line.substr(0, config_line.find('\n'))).parent_path();
  EXPECT_TRUE(std::filesystem::exists(config_dir));

  node.signal(SIGTERM);
  EXPECT_TRUE(node.wait_for("node stopped")) << node.rest();
  EXPECT_EQ(node.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(config_dir));
  EXPECT_NE(::kill(stub.pid(), 0), 0);  // the tunnel program ended with the node
}

// In-node mining: the gate holds the miner while no peer is connected; without that requirement the
// node mines every 2 s, and a stop request ends it cleanly between or during nonce searches. The
// sync-safe gate is off because the node starts at genesis, where it waits for a remote tip.
TEST(NodeCommand, MinesOnItsIntervalAndStopsOnSigterm) {
  const params::ChainParams mainnet = *params::active(params::empty_env());
  const std::string payout = addr::testing::segwit_text(mainnet.bech32_hrp, 0, common::Bytes(20, 0x3C));
  const std::vector<std::string> mine{"-mine", "-mine-every", "2s", "-mine-startup-jitter", "0s",
                                      "-mine-tick-jitter", "0s", "-mine-sync-safe=false", "-mine-address", payout};
  const std::vector<std::string> legacy{"TARVEL_ALLOW_LEGACY_MINE=1"};
  common::testing::TempDir dir;
  {
    Process gated(node_args(dir.path(), free_port(), free_port(), mine), legacy);
    ASSERT_TRUE(gated.wait_for("[Mine] enabled address=" + payout + " interval=2s requirePeers=true syncSafe=false "
                               "maxLag=0 startupJitter=0s tickJitter=0s marker=TARVEL_CR5T17_MINER_HOTPLUG_FAILOVER=1"))
        << gated.rest();
    ASSERT_TRUE(gated.wait_for("[Mine][CR5T17] skipped: no peers connected marker=")) << gated.rest();
    gated.signal(SIGTERM);
    EXPECT_EQ(gated.wait(), 0);
  }
  std::vector<std::string> alone = mine;
  alone.push_back("-require-peers-for-mining=false");
  Process node(node_args(dir.path(), free_port(), free_port(), alone), legacy);
  for (int height = 1; height <= 3; ++height) {
    ASSERT_TRUE(node.wait_for("[Mine] mined height=" + std::to_string(height) + " hash(le)=")) << node.rest();
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
  EXPECT_TRUE(node.wait_for("node stopped")) << node.rest();
}

// Two nodes: A mines to a ring address every 2 s once B is connected, B follows block by block and
// applies every ring payload, and a stop request ends A while it waits or searches.
TEST(NodeCommand, APeerFollowsTheMinedBlocksWithTheirRingPayloads) {
  const params::ChainParams mainnet = *params::active(params::empty_env());
  auto wallet = wallet::create_ring_wallet_config_from_entropy(&mainnet, common::Bytes(32, 0x61));
  ASSERT_TRUE(wallet);
  common::testing::TempDir a_dir, b_dir;
  const std::uint16_t a_p2p = free_port();
  Process a(node_args(a_dir.path(), a_p2p, free_port(),
                      {"-mine", "-mine-every", "2s", "-mine-startup-jitter", "0s", "-mine-tick-jitter", "0s",
                       "-mine-sync-safe=false", "-mine-address", wallet->address}));
  ASSERT_TRUE(a.wait_for("[Mine] enabled address=")) << a.rest();
  {
    Process b(node_args(b_dir.path(), free_port(), free_port(), {"-connect", "127.0.0.1:" + std::to_string(a_p2p)}));
    for (int height = 1; height <= 3; ++height) {
      ASSERT_TRUE(a.wait_for("[Mine] mined height=" + std::to_string(height) + " hash(le)=")) << a.rest();
    }
    ASSERT_TRUE(b.wait_for("Synced new block: height=3, hash=")) << b.rest();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(), 0);
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0);
  }
  StoreOptions b_store;
  b_store.datadir = b_dir.path().string();
  auto opened = open_chain(b_store, params::empty_env());
  ASSERT_TRUE(opened) << opened.error().error.message();
  for (int height = 1; height <= 3; ++height) {
    const auto hash = opened->chain->read()->canon_hash(height);
    ASSERT_TRUE(hash && *hash) << height;
    EXPECT_TRUE(*chain::murok_native_block_payload_applied(*opened->db, **hash)) << height;
  }
}

// -mine without any address leaves the node running without a miner.
TEST(NodeCommand, MineWithoutAnAddressRunsWithoutAMiner) {
  common::testing::TempDir dir;
  Process node(node_args(dir.path(), free_port(), free_port(), {"-mine"}));
  EXPECT_TRUE(node.wait_for("[Mine] -mine requested but -mine-address is empty; disabling in-node mining"))
      << node.rest();
  EXPECT_TRUE(node.wait_for("node started")) << node.rest();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0);
}

}  // namespace
}  // namespace tarvel::cli
