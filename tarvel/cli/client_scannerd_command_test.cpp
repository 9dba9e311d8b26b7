// The companion command as the program runs it: its options, its refusals and start-up failures
// with their statuses and dated log lines, and a serving companion reached over HTTP.
#include "tarvel/cli/client_scannerd_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/http_client.h"
#include "common/json_view.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/cli/program_test_support.h"

namespace tarvel::cli {
namespace {

using testing::HeldPort;
using testing::Process;
using testing::run_program;

// The standard logger's heading: local date and time.
const std::regex kDatedLine(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(ClientScannerd, OptionFaultsHelpAndStartUpFailuresEndWithTheirStatus) {
  HeldPort busy;
  ASSERT_TRUE(busy.bound());
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string said;
    bool dated;
  } cases[] = {
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus", false},
      {{"-listen"}, {}, 2, "flag needs an argument: -listen", false},
      {{"-h"}, {}, 0, "local browser scanner companion listen address (default \"127.0.0.1:28777\")", false},
      {{"-listen", "0.0.0.0:0"}, {}, 1, "refusing non-loopback listen address 0.0.0.0:0", true},
      {{"-listen", busy.addr()}, {}, 1, "listen tcp " + busy.addr(), true},
      {{"-listen", "127.0.0.1:0"}, {"TARVEL_COMPANION_DASHBOARD_ORIGIN=http://wallet.example"}, 1,
       "dashboard origin must be an https origin", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"client-scannerd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_program(args, c.env);
    EXPECT_EQ(run.status, c.status) << c.args.front() << ": " << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(std::regex_search(run.err, kDatedLine), c.dated) << run.err;
  }
}

// A companion on a free port: the start line names the port it bound, the report names the
// network it was started for and its own process, and a page of another origin, or one that posts
// plain text as forms may, changes nothing on disk.
TEST(ClientScannerd, ServesFromTheBoundPortAndRefusesRequestsThatCouldActForOtherPages) {
  common::testing::TempDir vault, home;
  Process companion({"client-scannerd", "-listen", "127.0.0.1:0", "-net", "testnet"},
                    {"TARVEL_COMPANION_VAULT_DIR=" + vault.path().string(), "HOME=" + home.path().string()});
  const auto started = companion.wait_for_line("Tarvel browser-local scanner/signer companion listening on http://127.0.0.1:");
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::regex_search(*started, kDatedLine)) << *started;
  const std::string base = started->substr(started->find("http://"));
  ASSERT_NE(base, "http://127.0.0.1:0");

  common::http::Client client;
  const auto health = [&] {
    auto answer = client.send({.url = base + "/health"});
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? answer->body : "";
  };
  const std::string report = health();
  EXPECT_EQ(health(), report);
  const auto parsed = common::json_view::parse(report);
  ASSERT_TRUE(parsed) << report;
  std::string network;
  std::int64_t pid = 0;
  ASSERT_TRUE(common::json_view::Fields::of(*parsed, "report").field("network", network).field("pid", pid).finish());
  EXPECT_EQ(network, "testnet");
  EXPECT_EQ(pid, companion.pid());

  const std::string words = R"({"email":"a@b.example","password":"secret password","mnemonic":"ban ban ban"})";
  const struct {
    std::string_view origin;
    std::string_view content_type;
    unsigned status;
  } refused[] = {
      {"https://evil.example", "text/plain", 403},
      {"https://evil.example", "application/json", 403},
      {"", "text/plain", 415},
  };
  for (const auto& r : refused) {
    common::http::ClientRequest request{.method = common::http::Method::post};
    const std::string url = base + "/v1/vault/import-mnemonic";
    request.url = url;
    request.body = words;
    request.headers.set("Content-Type", r.content_type);
    if (!r.origin.empty()) request.headers.set("Origin", r.origin);
    auto answer = client.send(request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, r.status) << r.origin << " " << r.content_type;
  }
  EXPECT_TRUE(std::filesystem::is_empty(vault.path()));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));

  companion.signal(SIGKILL);
  companion.wait();
  const std::string output = companion.rest();
  EXPECT_EQ(output.find("ban ban"), std::string::npos) << output;
  EXPECT_EQ(output.find("secret password"), std::string::npos) << output;
}

}  // namespace
}  // namespace tarvel::cli
