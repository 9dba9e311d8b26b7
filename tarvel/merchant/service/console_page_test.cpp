// The dashboard console: how the served page is composed, what a signed-in browser gets over HTTP,
// and the page itself in the system's headless Chromium, driven by scripts/page_check/console_page.js
// against the whole service over a fake node and the scripted fake companion, inside a network
// namespace of its own (common/page_check_test_support.h).
#include "tarvel/merchant/service/console_page.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/clock_test_support.h"
#include "common/deployed_page_test_support.h"
#include "common/hex.h"
#include "common/json_writer.h"
#include "common/page_check_test_support.h"
#include "tarvel/merchant/service/dashboard_test_support.h"
#include "tarvel/merchant/service/merchant_wallets.h"
#include "tarvel/merchant/service/routes.h"
#include "tarvel/node/rpc/wire.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/fee_test_support.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::merchant::testing {
namespace {

using common::testing::occurrences;

TEST(ComposeDashboardApp, RewritesEveryOldBaseAndInsertsTheScriptOnceBeforeTheFirstBodyEnd) {
  struct Case {
    std::string_view document;
    std::string_view expected;
  };
  const Case cases[] = {
      {"<body>a</body>", "<body>a<s></body>"},
      {"x /dashboard/w /dashboard/logout</body></body>", "x /tarveladmin/w /tarveladmin/logout<s></body></body>"},
      {"/dashboard/", "/tarveladmin/<s>"},                   // no body end: at the end
      {"/dashboard /dashboardx/ </BODY>", "/dashboard /dashboardx/ </BODY><s>"},  // only the exact forms
      {"", "<s>"},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_dashboard_app(c.document, "<s>"), c.expected) << c.document;
}

TEST(ComposeDashboardApp, TheServedConsoleHasNoOldBaseAndOneSecurityCenter) {
  const std::string_view page = render_dashboard_app();
  EXPECT_EQ(page.find("/dashboard/"), std::string_view::npos);
  EXPECT_EQ(occurrences(page, "section.id = \"security-center\""), 1u);
  EXPECT_EQ(occurrences(page, "</body>"), 1u);
  EXPECT_LT(page.find("section.id = \"security-center\""), page.find("</body>"));
  EXPECT_EQ(render_dashboard_app().data(), page.data());  // composed once
}

class ConsoleOverHttp : public DashboardTest {};

TEST_F(ConsoleOverHttp, ASignedInBrowserGetsTheSameConsoleBytesOnEveryRequest) {
  const std::string cookie = sign_up("ann@shop.example");
  const PageAnswer first = send("GET", "/tarveladmin", {{"Cookie", cookie}});
  const PageAnswer second = send("GET", "/tarveladmin", {{"Cookie", cookie}});
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.body, std::string(render_dashboard_app()));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(first.body.find("/dashboard/"), std::string::npos);
}

// A node that serves the public output feed's two calls over a chain of `total` outputs at `tip`,
// every window from its aligned start, plus the block count the health check reads. Its first relay
// of a transaction is refused as a key-image conflict; later relays are accepted, and wait in its
// pool until mine() puts them into a block. REQUIRES:
// construct it on the thread (and so in the network namespace) whose servers should reach it.
class FeedNode {
 public:
  FeedNode(std::uint64_t total, std::uint64_t tip) : total_(total), tip_(tip) {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) { serve(exchange); });
    EXPECT_TRUE(server) << server.error().message();
    if (server) server_ = std::move(*server);
  }
  std::string url() const { return server_ ? common::testing::loopback_url(*server_) : ""; }
  void mine() { mined_ = true; }

 private:
  void serve(common::http::Exchange& exchange) const {
    const std::string body = exchange.read_body(1 << 20).value_or("");
    auto request = rpc::decode_request(body);
    std::string result;
    if (request && request->method == "getoutputsrange") {
      std::uint64_t start = 0;
      if (request->params.kind == common::json_view::Kind::array) {
        const auto params = common::json_view::elements(request->params);
        if (!params.empty()) (void)common::json_view::decode(params[0], start);
      }
      std::string outputs;
      const std::string hash(64, 'a');
      for (std::uint64_t gidx = start; gidx < std::min(total_, start + 2048); ++gidx) {
        outputs += fmt::format(R"({}{{"gidx":{},"height":1,"txid":"{}","vout":0,"one_time_pub":"{}","commitment":"{}","ecdh_info":"00"}})",
                               outputs.empty() ? "" : ",", gidx, hash, hash, hash);
      }
      result = fmt::format(R"({{"start":{},"limit":2048,"total_outs":{},"tip_height":{},"outputs":[{}]}})", start,
                           total_, tip_, outputs);
    } else if (request && request->method == "getwalletsynchint") {
      result = fmt::format(R"({{"out_count":{},"tip_height":{},"best_blockhash":"{}"}})", total_, tip_, std::string(64, 'b'));
    } else if (request && request->method == "getblockcount") {
      result = std::to_string(tip_);
    } else if (request && request->method == "getbestblockhash") {
      result = "\"" + std::string(64, 'b') + "\"";
    } else if (request && request->method == "sendrawmuroknativetransaction") {
      if (relays_.fetch_add(1) == 0) {
        (void)exchange.respond({.status = 200, .body = wallet::testing::ScriptedNode::refusal("key image already spent")});
        return;
      }
      result = R"({"accepted":true,"state":"accepted"})";
    } else if (request && request->method == "gettxstatus") {
      result = mined_ ? fmt::format(R"({{"state":"confirmed","location":"chain","height":{},"confirmations":1}})", tip_ + 1)
                      : R"({"state":"accepted","location":"mempool_v21"})";
    }
    (void)exchange.respond({.status = 200,
                            .body = result.empty() ? wallet::testing::ScriptedNode::refusal("method not found")
                                                   : wallet::testing::ScriptedNode::answer(result)});
  }

  std::uint64_t total_;
  std::uint64_t tip_;
  mutable std::atomic<int> relays_{0};
  std::atomic<bool> mined_{false};
  std::unique_ptr<common::http::Server> server_;
};

// Three wallets of fixed entropy, as the fake companion learns them: [{"mnemonic", "address"}].
std::string known_wallets() {
  std::string list;
  for (std::uint8_t fill : {1, 2, 3}) {
    auto config = wallet::create_ring_wallet_config_from_entropy(&merchant_chain_params(), common::Bytes(32, fill));
    EXPECT_TRUE(config.has_value()) << config.error().message();
    if (!config) return "[]";
    const std::string_view words(reinterpret_cast<const char*>(config->mnemonic.data()), config->mnemonic.size());
    list += fmt::format(R"({}{{"mnemonic":{},"address":{}}})", list.empty() ? "" : ",",
                        common::to_json(words).value(), common::to_json(config->address).value());
  }
  return "[" + list + "]";
}

// Two signed transactions the fake companion hands out as its builds: [{"raw_tx_hex", "txid"}].
std::string signed_builds() {
  std::string list;
  for (std::uint32_t lock_time : {1u, 2u}) {
    const auto tx = wallet::testing::tx_of_weight(600, 1, 64, 2, lock_time);
    list += fmt::format(R"({}{{"raw_tx_hex":"{}","txid":"{}"}})", list.empty() ? "" : ",",
                        common::to_hex(muroknative::serialize_full(tx)), common::to_hex(muroknative::tx_id(tx)));
  }
  return "[" + list + "]";
}

class ConsolePage : public ServiceTest {
 protected:
  // The service over a store on real time the check can move ahead: the event stream sleeps on it
  // between polls.
  void start_on_real_clock(Config config) {
    service_.reset();
    auto store = Store::open(temp_.path() / "merchant.sqlite", {.clock = &shifted_clock_, .log = &log_});
    ASSERT_TRUE(store.has_value()) << store.error().message();
    service_ = std::make_unique<Service>(std::move(config), std::move(*store));
  }

  // What the check may ask of the test: the node mines the pooled transactions; the service's clock
  // moves ahead by ?seconds=N.
  common::testing::CheckActions world_actions(FeedNode& node) {
    return {{"/node/mine", [&node](std::string_view) { node.mine(); return std::string("mined"); }},
            {"/clock/advance", [this](std::string_view query) {
               std::int64_t seconds = 0;
               if (query.starts_with("seconds=")) (void)std::from_chars(query.data() + 8, query.data() + query.size(), seconds);
               shifted_clock_.shift_by(std::chrono::seconds(std::max<std::int64_t>(seconds, 0)));
               return std::to_string(seconds);
             }}};
  }

  // The service goes before the clock its store holds.
  void TearDown() override { service_.reset(); }

  common::testing::ShiftedRealClock shifted_clock_;
};

TEST_F(ConsolePage, WalletsSecurityCenterLaunchLinkAndLayoutInChromium) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string wallets = known_wallets();
  const std::string builds = signed_builds();
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    FeedNode node(2050, 12);
    const auto config = [&node] {
      Config config;
      config.public_registration = true;
      config.rpc_url = node.url();
      return config;
    };
    start_on_real_clock(config());
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, service_handler(*service_));
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    const std::string base = common::testing::loopback_url(**server);
    common::testing::CheckActions actions = world_actions(node);
    // The service stops (its open streams end) and starts anew over the same store on the same port.
    actions["/service/restart"] = [&, port = (*server)->port()](std::string_view) {
      server->reset();
      start_on_real_clock(config());
      auto again = common::http::Server::start({.listen = "127.0.0.1:" + std::to_string(port)}, service_handler(*service_));
      if (!again) return "restart failed: " + again.error().message();
      *server = std::move(*again);
      return std::string("restarted");
    };
    auto controls = common::testing::start_check_controls(std::move(actions));
    if (!controls) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    return common::testing::run_page_script("console_page.js",
                                            {base, wallets, builds, common::testing::loopback_url(*controls)});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

// As deployed: over HTTPS and plain HTTP on a public address, the companion on loopback.
TEST_F(ConsolePage, AsDeployedTheWalletConnectsOnlyOverHttpsWithLocalNetworkAccess) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string wallets = known_wallets();
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    FeedNode node(2050, 12);
    Config config;
    config.public_registration = true;
    config.rpc_url = node.url();
    start_on_real_clock(std::move(config));
    common::testing::DeployedServers deployed;
    if (std::string why = deployed.start(service_handler(*service_)); !why.empty()) return {.skip = "", .status = -1, .output = why};
    return common::testing::run_page_script("console_deployed.js", {deployed.https_url(), deployed.http_url(), wallets});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::merchant::testing
