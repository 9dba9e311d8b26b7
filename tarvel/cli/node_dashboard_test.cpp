// The node command's dashboard through the real program: "-http" on a loopback port over the data
// directory's chain (the compiled genesis block), and the refusals and failures around it.
#include <gtest/gtest.h>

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

std::vector<std::string> node_with_dashboard(const std::filesystem::path& datadir, const std::string& http) {
  return {"node",  "-datadir", datadir.string(), "-listen", "127.0.0.1:" + std::to_string(free_port()),
          "-rpc",  "127.0.0.1:" + std::to_string(free_port()), "-nat-map=false", "-db-backend", "filekv",
          "-http", http};
}

TEST(NodeDashboard, ServesThePageAndTheNodeOnceStarted) {
  common::testing::TempDir dir;
  const std::string http = "127.0.0.1:" + std::to_string(free_port());
  Process node(node_with_dashboard(dir.path(), http));
  ASSERT_TRUE(node.wait_for("dashboard listening on http://" + http + "/")) << node.rest();
  ASSERT_TRUE(node.wait_for("node started net=mainnet")) << node.rest();

  common::http::Client client({.timeout = common::testing::kPatience});
  auto get = [&](std::string_view path) {
    auto answer = client.send({.url = "http://" + http + std::string(path)});
    EXPECT_TRUE(answer) << answer.error().message();
    return answer.value_or(common::http::ClientResponse{});
  };
  const auto page = get("/anything");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<title>Tarvel Node Dashboard</title>"), std::string::npos);
  const auto sync = get("/api/sync");
  EXPECT_EQ(sync.status, 200u);
  EXPECT_NE(sync.body.find("\"current_height\":0"), std::string::npos) << sync.body;
  EXPECT_EQ(get("/api/coinbases?n=500").body, "{\n  \"coinbases\": [],\n  \"tip\": 0\n}\n");
  const auto status = get("/api/status").body;
  EXPECT_NE(status.find("\"genesis_missing\": false"), std::string::npos) << status;
  EXPECT_NE(status.find("\"height\": 0"), std::string::npos) << status;
  EXPECT_NE(status.find("\"min_peers\": 8"), std::string::npos) << status;
  EXPECT_NE(get("/api/genesis").body.find("\"net\": \"mainnet\""), std::string::npos);
  const auto submit = client.send({.method = common::http::Method::post, .url = "http://" + http + "/api/tx/submit",
                                   .body = "00"});
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->body, "{\n  \"error\": \"bad tx\"\n}\n");

  node.signal(SIGTERM);
  EXPECT_TRUE(node.wait_for("node stopped")) << node.rest();
  EXPECT_EQ(node.wait(), 0);
}

// A taken dashboard port stops the start as a taken peer or RPC port does: a node running without the
// page its operator asked for would look as if it had none.
TEST(NodeDashboard, ABusyAddressStopsTheStart) {
  common::testing::TempDir dir;
  HeldPort busy;
  ASSERT_TRUE(busy.bound());
  Process node(node_with_dashboard(dir.path(), busy.addr()));
  ASSERT_TRUE(node.wait_for("dashboard error: listen tcp " + busy.addr())) << node.rest();
  const std::string rest = node.rest();  // up to the end of its output, or a silence if it went on
  EXPECT_EQ(rest.find("node started"), std::string::npos) << rest;
  node.signal(SIGKILL);  // a node that went on fails the status check below at once
  EXPECT_EQ(node.wait(), 1);
}

TEST(NodeDashboard, APublicAddressNeedsItsOption) {
  common::testing::TempDir dir;
  const testing::ProgramRun refused =
      testing::run_program(node_with_dashboard(dir.path(), "0.0.0.0:" + std::to_string(free_port())));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("refusing non-loopback -http 0.0.0.0:"), std::string::npos) << refused.out << refused.err;
}

}  // namespace
}  // namespace tarvel::cli
