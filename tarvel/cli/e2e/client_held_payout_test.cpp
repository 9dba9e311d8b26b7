// A payout from a wallet whose 24 words stay in the merchant's browser, made as a merchant makes it,
// across real processes in a network namespace of the test's own (so the companion's fixed
// 127.0.0.1:28777 is free): node R on a pre-mined chain whose every block pays the shop wallet,
// `tarvel merchantd` on R, the real companion `tarvel client-scannerd`, and the system's Chromium
// driven by scripts/page_check/console_real_payout.js, which restores the wallet from its words in
// the console's Backup tab and pays the customer from the Send tab. Once R pools the payout a miner
// joins R and mines it; a wallet restored from the customer's words then holds the amount. And a
// payout whose submit's answer is lost, with R restarted before Confirm again.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>
#include <optional>

#include <boost/json.hpp>

#include "common/hex.h"
#include "common/page_check_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::cli::testing {
namespace {

using common::testing::PageCheckOutcome;

constexpr int kPreminedBlocks = 70;  // more outputs than one ring of 64 members needs
constexpr std::uint64_t kAmount = 58'000'000;
constexpr std::string_view kAmountTvl = "0.58";

// The payout's txid as the check printed it ("submit answer: ..., txid <hex>"); empty when it did not.
std::string printed_txid(std::string_view output) {
  const std::size_t line = output.find("submit answer: ");
  const std::size_t at = line == std::string_view::npos ? line : output.find(", txid ", line);
  return at == std::string_view::npos ? "" : std::string(output.substr(at + 7, 64));
}

// The shop wallet: its words, known to the test, and its address.
struct Shop {
  std::string words;
  std::string address;
};
Shop shop_wallet() {
  const auto chain_params = params::active(params::empty_env()).value();
  const std::array<std::uint8_t, 32> entropy{0x5a, 0x11};
  const auto config = wallet::create_ring_wallet_config_from_entropy(&chain_params, entropy).value();
  return {std::string(reinterpret_cast<const char*>(config.mnemonic.data()), config.mnemonic.size()), config.address};
}

// The processes of one run, started inside the test's namespace: R on the pre-mined chain, the real
// companion with its home and vault, and merchantd on R; `failed()` says what did not start.
class ShopProcesses {
 public:
  ShopProcesses(const RunDir& run, StepWaiter& waiter, const std::filesystem::path& home, const std::filesystem::path& vault)
      : r_(run, "r", run.path() / "r") {
    if (!waiter.until("r serves the pre-mined chain", [&] { return serves(r_, kPreminedBlocks); })) {
      failed_ = "r did not start; logs in " + run.logs().string();
      return;
    }
    companion_.emplace(std::vector<std::string>{"client-scannerd"},
                       std::vector<std::string>{"HOME=" + home.string(), "TARVEL_COMPANION_VAULT_DIR=" + vault.string()});
    if (!companion_->wait_for("companion listening on http://127.0.0.1:28777")) {
      failed_ = "the companion did not start: " + companion_->rest();
      return;
    }
    port_ = free_port();
    merchantd_.emplace(std::vector<std::string>{"merchantd", "-http", "127.0.0.1:" + std::to_string(port_), "-data-dir",
                                                (run.path() / "merchantd").string(), "-rpc", r_.rpc_url(), "-rpc-token-file",
                                                run.token_file().string(), "-public-register", "-background-sync-interval", "1s"});
    if (!merchantd_->wait_for("merchantd listening on") || !connect_when_open(port_)) {
      failed_ = "merchantd did not start: " + merchantd_->rest();
    }
  }

  const std::string& failed() const { return failed_; }
  NodeProcess& r() { return r_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Where R holds `query`'s txid ("txid=<hex>" or the hex), or why it cannot tell.
  std::string where(std::string_view query) {
    auto txid = rpcclient::parse_hex32(query.starts_with("txid=") ? query.substr(5) : query);
    if (!txid) return txid.error().message();
    auto status = r_.rpc().get_tx_status(*txid);
    return status ? status->location : status.error().error.message();
  }
  // Ends the companion and merchantd, keeping merchantd's output in logs/merchantd.log, and stops R;
  // merchantd's output.
  std::string stop(const RunDir& run, StepWaiter& waiter) {
    for (std::optional<Process>* process : {&companion_, &merchantd_}) {
      if (*process) (*process)->signal(SIGTERM);
    }
    if (companion_) companion_->wait();
    std::string merchantd_output;
    if (merchantd_) {
      merchantd_->wait();
      merchantd_output = merchantd_->rest();
    }
    std::ofstream(run.logs() / "merchantd.log") << merchantd_output;
    EXPECT_EQ(r_.stop(waiter), 0);
    return merchantd_output;
  }

 private:
  NodeProcess r_;
  std::optional<Process> companion_;
  std::optional<Process> merchantd_;
  std::uint16_t port_ = 0;
  std::string failed_;
};

TEST(ClientHeldPayout, FromTheSendTabWithTheRealCompanionIsMinedAndReachesTheCustomer) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  RunDir run;
  const Shop shop = shop_wallet();
  const NewWallet customer = init_wallet_with_words(run, "customer");
  const std::string miner = init_wallet(run, "miner");
  ASSERT_FALSE(customer.address.empty() || miner.empty());
  auto premined = premine({run.path() / "r", shop.address, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  const std::string fixture = boost::json::serialize(
      boost::json::object{{"words", shop.words}, {"customer", customer.address}, {"amount_tvl", kAmountTvl}});

  common::testing::TempDir home, vault;
  std::string merchantd_output;
  std::optional<Holdings> received;
  std::string mined_at;  // where R holds the payout after the check
  const PageCheckOutcome outcome = common::testing::in_own_network_namespace([&]() -> PageCheckOutcome {
    StepWaiter waiter;
    ShopProcesses rig(run, waiter, home.path(), vault.path());
    if (!rig.failed().empty()) return {.skip = "", .status = -1, .output = rig.failed()};
    NodeProcess& r = rig.r();
    // The miner joins once the payout is pooled: blocks mined sooner than the target spacing grow
    // harder, so none is mined before it is needed.
    std::optional<NodeProcess> m;
    auto controls = common::testing::start_check_controls(
        {{"/fixture", [&](std::string_view) { return fixture; }},
         {"/payout/pooled", [&](std::string_view query) {
            const std::string location = rig.where(query);
            if (location == "mempool_v21" && !m) {
              m.emplace(run, "m", run.path() / "m",
                        std::vector<std::string>{"-connect", r.p2p_address(), "-mine", "-mine-address", miner,
                                                 "-mine-every", "5s", "-mine-startup-jitter", "0", "-mine-tick-jitter",
                                                 "0", "-require-peers-for-mining=false", "-mine-sync-safe=false"});
            }
            return location;
          }}});
    if (!controls) return PageCheckOutcome::skipped("cannot listen inside the namespace");
    PageCheckOutcome ran = common::testing::run_page_script(
        "console_real_payout.js", {rig.base_url(), common::testing::loopback_url(*controls), "mined"});
    controls.reset();
    mined_at = rig.where(printed_txid(ran.output));
    if (ran.status == 0) {
      // The customer's wallet, restored from its words, synced through R.
      restore_wallet(run, "customer-restored", customer.words);
      const ProgramRun synced =
          run_logged(run, wallet_args(run, "ringwallet-sync", "customer-restored", r, {"-progress=false"}));
      EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
      received = holdings_of(run.path() / "customer-restored");
    }
    if (m) {
      EXPECT_EQ(m->stop(waiter), 0);
    }
    merchantd_output = rig.stop(run, waiter);
    return ran;
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  ASSERT_EQ(outcome.status, 0) << outcome.output << "\nlogs in " << run.logs();
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->unspent, kAmount) << ::testing::PrintToString(received->rows);
  EXPECT_EQ(received->rows.size(), 1u) << ::testing::PrintToString(received->rows);
  EXPECT_EQ(mined_at, "chain_muroknative");
  // merchantd said what it relayed.
  EXPECT_NE(merchantd_output.find("[INFO] merchant client-signed transfer relayed: txid " + printed_txid(outcome.output) +
                                  " (wallet wal_"),
            std::string::npos)
      << merchantd_output;
  std::cout << outcome.output;
}

// A submit whose answer is lost after merchantd relayed and recorded it, and R restarted before
// Confirm again, which empties R's pool: Confirm again sends the same transaction, R pools it once
// more, and one payout row names it. A record of its txid instead would leave a payout no node holds.
TEST(ClientHeldPayout, ConfirmAgainAfterALostAnswerAndANodeRestartSendsTheSameTransaction) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  RunDir run;
  const Shop shop = shop_wallet();
  const std::string customer = init_wallet(run, "customer");
  ASSERT_FALSE(customer.empty());
  auto premined = premine({run.path() / "r", shop.address, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();
  const std::string fixture = boost::json::serialize(
      boost::json::object{{"words", shop.words}, {"customer", customer}, {"amount_tvl", kAmountTvl}});

  common::testing::TempDir home, vault;
  std::string pooled_at;  // where R holds the payout after the check
  const PageCheckOutcome outcome = common::testing::in_own_network_namespace([&]() -> PageCheckOutcome {
    StepWaiter waiter;
    ShopProcesses rig(run, waiter, home.path(), vault.path());
    if (!rig.failed().empty()) return {.skip = "", .status = -1, .output = rig.failed()};
    auto controls = common::testing::start_check_controls(
        {{"/fixture", [&](std::string_view) { return fixture; }},
         {"/payout/pooled", [&](std::string_view query) { return rig.where(query); }},
         {"/node/restart", [&](std::string_view query) {
            if (rig.r().stop(waiter) != 0) return std::string("r did not stop");
            rig.r().restart();
            if (!waiter.until("r serves again", [&] { return serves(rig.r(), kPreminedBlocks); })) {
              return std::string("r did not start again");
            }
            return rig.where(query);
          }}});
    if (!controls) return PageCheckOutcome::skipped("cannot listen inside the namespace");
    PageCheckOutcome ran = common::testing::run_page_script(
        "console_real_payout.js", {rig.base_url(), common::testing::loopback_url(*controls), "lost-answer"});
    controls.reset();
    pooled_at = rig.where(printed_txid(ran.output));
    (void)rig.stop(run, waiter);
    return ran;
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output << "\nlogs in " << run.logs();
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
  EXPECT_EQ(pooled_at, "mempool_v21");
  std::cout << outcome.output;
}

}  // namespace
}  // namespace tarvel::cli::testing
