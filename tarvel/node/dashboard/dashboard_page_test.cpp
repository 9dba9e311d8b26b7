// The node page in the system's headless Chromium, driven by scripts/page_check/dashboard_page.js,
// against two in-process dashboards (an empty store and a chain), inside a network namespace of
// their own (common/page_check_test_support.h).
#include <gtest/gtest.h>

#include "common/page_check_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/dashboard/dashboard.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::dashboard {
namespace {

// The order of the fields matters: the database lives inside `dir` and the chain reads from the
// database, so destruction in reverse order closes the chain first and removes the directory last.
struct Store {
  explicit Store(std::size_t blocks) {
    // Blocks are stored before the chain is opened over them; with 0 the store stays empty.
    if (blocks > 0) chain::testing::store_canonical_chain(db, factory.chain(blocks));
    chain = chain::Chain::open(db, factory.params()).value();
  }
  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path() / "db");
  chain::testing::BlockFactory factory{chain::testing::easy_params()};
  std::unique_ptr<chain::Chain> chain;
};

TEST(DashboardPage, StatusFillsInAndGenesisSetupShowsOnlyOnAnEmptyStore) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Store empty(0), chained(4);
  // Both servers start inside the callback, because loopback in the new namespace is separate from
  // the one outside.
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    // A null node stands for one that is not ready yet.
    auto no_node = [] { return std::shared_ptr<DashboardNode>(); };
    auto empty_server = common::http::Server::start(
        {.listen = "127.0.0.1:0"}, new_dashboard_server(*empty.chain, no_node, nullptr, {.datadir = empty.dir.path().string()}));
    auto chain_server = common::http::Server::start(
        {.listen = "127.0.0.1:0"},
        new_dashboard_server(*chained.chain, no_node, nullptr, {.datadir = chained.dir.path().string()}));
    if (!empty_server || !chain_server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    // The last argument equals the top height of the four-block chain, whose heights run from 0 to
    // 3.
    return common::testing::run_page_script(
        "dashboard_page.js", {"http://127.0.0.1:" + std::to_string((*empty_server)->port()) + "/",
                              "http://127.0.0.1:" + std::to_string((*chain_server)->port()) + "/", "3"});
  });
  // A skip is looked at before the status, so a machine that cannot run the check does not count
  // as a failure.
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  // The text is required as well as status 0, so a script that ends early without reporting still
  // fails.
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::dashboard
