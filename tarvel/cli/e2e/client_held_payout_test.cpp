// A payout from a wallet whose 24 words stay in the merchant's browser, made as a merchant makes it,
// across real processes in a network namespace of the test's own (so the companion's fixed
// 127.0.0.1:28777 is free): node R on a pre-mined chain whose every block pays the shop wallet,
// `tarvel merchantd` on R, the real companion `tarvel client-scannerd`, and the system's Chromium
// driven by scripts/page_check/console_real_payout.js, which restores the wallet from its words in
// the console's Backup tab and pays the customer from the Send tab. Once R pools the payout a miner
// joins R and mines it; a wallet restored from the customer's words then holds the amount.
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
    NodeProcess r(run, "r", run.path() / "r");
    if (!waiter.until("r serves the pre-mined chain", [&] { return serves(r, kPreminedBlocks); })) {
      return {.skip = "", .status = -1, .output = "r did not start; logs in " + run.logs().string()};
    }
    Process companion({"client-scannerd"}, {"HOME=" + home.path().string(), "TARVEL_COMPANION_VAULT_DIR=" + vault.path().string()});
    if (!companion.wait_for("companion listening on http://127.0.0.1:28777")) {
      return {.skip = "", .status = -1, .output = "the companion did not start: " + companion.rest()};
    }
    const std::uint16_t port = free_port();
    Process merchantd({"merchantd", "-http", "127.0.0.1:" + std::to_string(port), "-data-dir",
                       (run.path() / "merchantd").string(), "-rpc", r.rpc_url(), "-rpc-token-file",
                       run.token_file().string(), "-public-register", "-background-sync-interval", "1s"});
    if (!merchantd.wait_for("merchantd listening on") || !connect_when_open(port)) {
      return {.skip = "", .status = -1, .output = "merchantd did not start: " + merchantd.rest()};
    }
    // The miner joins once the payout is pooled: blocks mined sooner than the target spacing grow
    // harder, so none is mined before it is needed.
    std::optional<NodeProcess> m;
    auto controls = common::testing::start_check_controls(
        {{"/fixture", [&](std::string_view) { return fixture; }},
         {"/payout/pooled", [&](std::string_view query) {
            auto txid = rpcclient::parse_hex32(query.starts_with("txid=") ? query.substr(5) : query);
            if (!txid) return txid.error().message();
            auto status = r.rpc().get_tx_status(*txid);
            if (!status) return status.error().error.message();
            if (status->location == "mempool_v21" && !m) {
              m.emplace(run, "m", run.path() / "m",
                        std::vector<std::string>{"-connect", r.p2p_address(), "-mine", "-mine-address", miner,
                                                 "-mine-every", "5s", "-mine-startup-jitter", "0", "-mine-tick-jitter",
                                                 "0", "-require-peers-for-mining=false", "-mine-sync-safe=false"});
            }
            return status->location;
          }}});
    if (!controls) return PageCheckOutcome::skipped("cannot listen inside the namespace");
    PageCheckOutcome ran =
        common::testing::run_page_script("console_real_payout.js", {"http://127.0.0.1:" + std::to_string(port),
                                                                    common::testing::loopback_url(*controls)});
    controls.reset();
    if (auto txid = rpcclient::parse_hex32(printed_txid(ran.output))) {
      auto status = r.rpc().get_tx_status(*txid);
      mined_at = status ? status->location : status.error().error.message();
    }
    if (ran.status == 0) {
      // The customer's wallet, restored from its words, synced through R.
      restore_wallet(run, "customer-restored", customer.words);
      const ProgramRun synced =
          run_logged(run, wallet_args(run, "ringwallet-sync", "customer-restored", r, {"-progress=false"}));
      EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
      received = holdings_of(run.path() / "customer-restored");
    }
    for (Process* process : {&companion, &merchantd}) process->signal(SIGTERM);
    companion.wait();
    merchantd.wait();
    merchantd_output = merchantd.rest();
    std::ofstream(run.logs() / "merchantd.log") << merchantd_output;
    if (m) {
      EXPECT_EQ(m->stop(waiter), 0);
    }
    EXPECT_EQ(r.stop(waiter), 0);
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

}  // namespace
}  // namespace tarvel::cli::testing
