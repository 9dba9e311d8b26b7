/*
 * Runs the "peers" and "mempool" commands as whole programs and checks their exit status, output
 * and error text. Most tests put a fake node behind -rpc: each sets the answer for a method, runs
 * the program and, where the request matters, looks at what the node received. An answer stays in
 * force for later runs until the test sets another for the same method. One fixture uses the
 * node's real methods instead, and the last test hands reply bodies straight to decode_rpc_reply,
 * with no program or server.
 */
#include "tarvel/cli/node_query.h"

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/fake_rpc_node_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"

namespace tarvel::cli {
namespace {

using testing::FakeRpcNode;
using testing::run_program;

// "2006/01/02 15:04:05 " and the text: the fatal logger line.
bool is_fatal_line(const std::string& err, const std::string& text) {
  // Matched by shape only, since the time differs on every run; static, so that the pattern is
  // compiled once.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The stamp takes 10 + 1 + 8 + 1 = 20 characters, so the text starts at index 20. Comparing all
  // the rest with its newline also proves that nothing else was written to standard error.
  return std::regex_search(err, prefix) && err.size() > 20 && err.substr(20) == text + "\n";
}

TEST(PeersCommand, PrintsOneLinePerPeerInTheNodesOrder) {
  FakeRpcNode node;
  node.answer_result("getpeers", "[]");
  const auto none = run_program({"peers", "-rpc", node.address()});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "(no peers)\n");

  // The two rows differ in each flag: "inbound" picks "in" or "out", and "ratelimited" is added
  // only when the limit is on. The second row's "extra" key must be ignored, and its empty trigger
  // still prints "trigger=".
  node.answer_result("getpeers",
                     R"([{"addr":"127.0.0.1:5001","inbound":true,"ban_score":7,"last_cmd":"tx","last_ban_trigger":"spam",)"
                     R"("tx_rate_limited":true},{"addr":"127.0.0.1:5002","inbound":false,"ban_score":0,"last_cmd":"ping",)"
                     R"("last_ban_trigger":"","tx_rate_limited":false,"extra":1}])");
  const auto two = run_program({"peers", "-rpc", node.address()});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out,
            "127.0.0.1:5001\tban=7\tlast=tx\ttrigger=spam\t[in,ratelimited]\n"
            "127.0.0.1:5002\tban=0\tlast=ping\ttrigger=\t[out]\n");
  // One POST of the JSON-RPC envelope, without a token.
  const auto seen = node.seen();
  // back() on an empty list is undefined, so this has to stop the test and not merely note a
  // failure.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().request.method, "POST");
  // Compared as text, so the key order and the empty "params" array are fixed as well as the
  // values.
  EXPECT_EQ(seen.back().body, R"({"id":1,"jsonrpc":"2.0","method":"getpeers","params":[]})");
  EXPECT_EQ(seen.back().request.headers.get("Content-Type").value_or(""), "application/json");
  // With no token the header must be absent altogether, not sent as a bare "Bearer".
  EXPECT_FALSE(seen.back().request.headers.get("Authorization").has_value());
}

TEST(PeersCommand, TokenComesFromValueFileOrVariable) {
  FakeRpcNode node;
  node.answer_result("getpeers", "[]");
  common::testing::TempDir dir;
  // The file's leading spaces and newline must not reach the header: "  from-file\n" is sent as
  // "from-file".
  const auto token_file = dir.path() / "token";
  { std::ofstream(token_file) << "  from-file\n"; }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string sent;
  };
  // The second row gives a value and a file together, and its padded " value " shows that a token
  // given directly is trimmed too.
  const Case cases[] = {
      {{"-rpc-token-file", token_file.string()}, {}, "Bearer from-file"},
      {{"-rpc-token", " value ", "-rpc-token-file", token_file.string()}, {}, "Bearer value"},  // the value wins
      {{"-rpc-token-env", "TARVEL_TEST_PEERS_TOKEN"}, {"TARVEL_TEST_PEERS_TOKEN=from-env"}, "Bearer from-env"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"peers", "-rpc", node.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_program(args, c.env);
    EXPECT_EQ(run.status, 0) << run.err;
    // Each run adds its request at the end of the list, so the last entry belongs to the row being
    // checked.
    EXPECT_EQ(node.seen().back().request.headers.get("Authorization").value_or(""), c.sent);
  }
  // A token file that cannot be read ends the command with status 1; it does not go on as if no
  // token had been asked for.
  const auto missing = run_program({"peers", "-rpc", node.address(), "-rpc-token-file", (dir.path() / "nope").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("read secret file"), std::string::npos) << missing.err;
}

TEST(PeersCommand, FailuresAreFatalLines) {
  FakeRpcNode node;
  // The HTTP status is 200 here, so the failure can only come from the error object in the body.
  // Its code, -32601, is not part of the printed line.
  node.answer("getpeers", {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"});
  const auto refused = run_program({"peers", "-rpc", node.address()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(is_fatal_line(refused.err, "method not found")) << refused.err;
  // Standard output stays empty on failure, so a caller that reads it cannot take an error for a
  // peer table.
  EXPECT_EQ(refused.out, "");

  // The node's refusal of a token comes with an empty body, whatever its status.
  node.answer("getpeers", {401, ""});
  const auto empty = run_program({"peers", "-rpc", node.address()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(is_fatal_line(empty.err, "unexpected end of JSON input")) << empty.err;

  // A scheme in -rpc makes a URL with two schemes.
  const auto scheme = run_program({"peers", "-rpc", node.url()});
  EXPECT_EQ(scheme.status, 1);
  EXPECT_NE(scheme.err.find("http://http://127.0.0.1:"), std::string::npos) << scheme.err;

  // A wrong option gives status 2 and the option list, which sets it apart from the status 1 of a
  // failed call.
  const auto bad_option = run_program({"peers", "-bogus"});
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_NE(bad_option.err.find("  -rpc string\n    \tJSON-RPC addr (default \"127.0.0.1:28555\")"), std::string::npos)
      << bad_option.err;
}

TEST(MempoolCommand, PrintsTheFourCounters) {
  FakeRpcNode node;
  // 18446744073709551615 is the largest 64-bit unsigned value; reading it through a signed integer
  // or a double would change it. The answer has no "mempool_v21", so the ring pool's counters stay
  // 0 and adding them leaves the numbers as they are.
  node.answer_result("getmempool",
                     R"({"txs":3,"bytes":4096,"evicted_total":18446744073709551615,"rejected_lowfee_total":2})");
  const auto run = run_program({"mempool", "-rpc", node.address(), "-timeout", "3m"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "txs=3 bytes=4096 evicted_total=18446744073709551615 rejected_lowfee_total=2\n");

  // A member of the wrong type fails the whole call, unlike a missing one, which would read as 0.
  node.answer_result("getmempool", R"({"txs":"three"})");
  const auto mistyped = run_program({"mempool", "-rpc", node.address()});
  EXPECT_EQ(mistyped.status, 1);
  EXPECT_NE(mistyped.err.find("json: cannot unmarshal string"), std::string::npos) << mistyped.err;
}

// The node's own methods, with a ring transfer in its pool: the command counts it, as
// "getrawmempool" lists it; a wrong token is told as such.
class MempoolOfANode : public ::testing::Test, protected rpc::testing::NodeHarness {
 protected:
  MempoolOfANode() { serve(services()); }
  // Host and port without a scheme, as -rpc takes them; the port is asked of the running server,
  // not fixed here.
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
};

TEST_F(MempoolOfANode, CountsTheRingTransfersInThePool) {
  const common::Bytes raw = rpc::testing::v3_tx_bytes(1, 1000);
  // Stops the test if the pool does not accept the transfer, since the counts below would then say
  // nothing.
  ASSERT_NE(ask("sendrawmuroknativetransaction", R"([")" + common::to_hex(raw) + R"("])").find(R"("accepted":true)"),
            std::string::npos);
  const auto run = run_program({"mempool", "-rpc", address(), "-rpc-token", "tok"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The one transaction sent is a ring transfer, so these totals come out right only if the
  // command adds the ring pool's counters to the transparent pool's. "bytes" is the length of the
  // raw transaction, not of its hex form.
  EXPECT_EQ(run.out, fmt::format("txs=1 bytes={} evicted_total=0 rejected_lowfee_total=0\n", raw.size()));

  const auto refused = run_program({"mempool", "-rpc", address(), "-rpc-token", "wrong"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(is_fatal_line(refused.err, "unauthorized")) << refused.err;
}

TEST(RpcReplies, MissingAndNullMembersStayZero) {
  // Covers the ways a member can be left out: null for an optional and for a list, a missing key,
  // and an object holding one of its members. The unknown key holds an array, which must be
  // skipped whole.
  auto status = decode_rpc_reply<StatusResultRPC>(
      R"({"result":{"status":"online","height":12,"peer_verify_budget":null,"adoption":{"blocks_counted":2},)"
      R"("deployments":null,"unknown":[1,2]}})");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, "online");
  EXPECT_EQ(status->height, 12);
  EXPECT_FALSE(status->peer_verify_budget);
  // An object that is present sets the optional even when most of its members are missing; those
  // keep their defaults, as tx_total does below.
  ASSERT_TRUE(status->adoption);
  EXPECT_EQ(status->adoption->blocks_counted, 2);
  EXPECT_EQ(status->adoption->tx_total, 0);
  EXPECT_TRUE(status->deployments.empty());
  EXPECT_FALSE(status->shadow_ring_verify);

  // The node's error object fails the call with its message alone.
  auto failed = decode_rpc_reply<MempoolStatsRPC>(R"({"result":null,"error":{"code":-32000,"message":"busy"}})");
  // The null "result" beside the error must not pass for an answer of zero counters.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "busy");
}

}  // namespace
}  // namespace tarvel::cli
