// The merchant console in the system's headless Chromium against the real local companion: the
// built program's `client-scannerd` on its fixed 127.0.0.1:28777 and the merchant service served in
// process, both inside a network namespace of the test's own (common/page_check_test_support.h), so
// the fixed port is free and a companion on the developer's machine never answers. The browser
// checks elsewhere run against a scripted stand-in (scripts/page_check/fake_companion.js); this one
// keeps the stand-in honest where the console depends on it most: the version the console expects,
// and a wallet made by the companion and restored from its words (console_real_companion.js). The
// encrypted 24-word backup runs against both programs as processes (console_recovery_backup.js).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "common/http_server.h"
#include "common/page_check_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/process_test_support.h"
#include "tarvel/merchant/payments/merchant_wallets.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/store.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::cli {
namespace {

using common::testing::PageCheckOutcome;

TEST(ConsoleWithRealCompanion, ExpectsItsVersionAndRestoresTheWalletItCreates) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  common::testing::TempDir home, vault, merchant;
  std::string companion_output;
  const PageCheckOutcome outcome = common::testing::in_own_network_namespace([&]() -> PageCheckOutcome {
    // The console is served from http://127.0.0.1:<port>, an origin the companion admits as loopback;
    // the dashboard origin it admits besides must be https, which this console is not.
    testing::Process companion({"client-scannerd"},
                               {"HOME=" + home.path().string(), "TARVEL_COMPANION_VAULT_DIR=" + vault.path().string()});
    if (!companion.wait_for("companion listening on http://127.0.0.1:28777")) {
      return {.skip = "", .status = -1, .output = "the companion did not start: " + companion.rest()};
    }
    auto store = merchant::Store::open(merchant.path() / "merchant.sqlite", {});
    if (!store) return {.skip = "", .status = -1, .output = store.error().message()};
    merchant::Config config;
    config.public_registration = true;
    config.wallets_root = (merchant.path() / "wallets").string();
    merchant::Service service(std::move(config), std::move(*store));
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, merchant::service_handler(service));
    if (!server) return {.skip = "", .status = -1, .output = server.error().message()};
    PageCheckOutcome ran = common::testing::run_page_script("console_real_companion.js",
                                                            {common::testing::loopback_url(**server)});
    companion.signal(SIGTERM);
    companion.wait();
    companion_output = companion.rest();
    return ran;
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output << "\ncompanion:\n" << companion_output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
  // The words stayed in the browser: the companion logged nothing but its start line and kept nothing.
  EXPECT_EQ(std::count(companion_output.begin(), companion_output.end(), '\n'), 1) << companion_output;
  EXPECT_TRUE(std::filesystem::is_empty(vault.path()));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// The console's encrypted 24-word backup against `tarvel merchantd` and the companion, each a process
// of the built program: the export behind a fresh second-factor code, the import into another
// browser profile that gets the wallet's words back. Neither program logs the words or the recovery
// passphrase.
TEST(ConsoleWithRealCompanion, BacksUpTheWordsBehindAFreshCodeAndRestoresThemInAnotherProfile) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto wallet =
      wallet::create_ring_wallet_config_from_entropy(&merchant::merchant_chain_params(), common::Bytes(32, 7));
  ASSERT_TRUE(wallet) << wallet.error().message();
  const std::string words(reinterpret_cast<const char*>(wallet->mnemonic.data()), wallet->mnemonic.size());
  const std::string passphrase = "recovery passphrase 3";
  const std::string page_wallet = boost::json::serialize(
      boost::json::object{{"mnemonic", words}, {"address", wallet->address}, {"passphrase", passphrase}});
  common::testing::TempDir home, vault, merchant;
  std::string companion_output, merchantd_output;
  const PageCheckOutcome outcome = common::testing::in_own_network_namespace([&]() -> PageCheckOutcome {
    testing::Process companion({"client-scannerd"},
                               {"HOME=" + home.path().string(), "TARVEL_COMPANION_VAULT_DIR=" + vault.path().string()});
    if (!companion.wait_for("companion listening on http://127.0.0.1:28777")) {
      return {.skip = "", .status = -1, .output = "the companion did not start: " + companion.rest()};
    }
    const std::uint16_t port = testing::free_port();
    testing::Process merchantd({"merchantd", "-http", "127.0.0.1:" + std::to_string(port), "-data-dir",
                                merchant.path().string(), "-public-register"});
    if (!merchantd.wait_for("merchantd listening on") || !testing::connect_when_open(port)) {
      return {.skip = "", .status = -1, .output = "merchantd did not start: " + merchantd.rest()};
    }
    PageCheckOutcome ran = common::testing::run_page_script("console_recovery_backup.js",
                                                            {"http://127.0.0.1:" + std::to_string(port), page_wallet});
    for (testing::Process* process : {&companion, &merchantd}) {
      process->signal(SIGTERM);
      process->wait();
    }
    companion_output = companion.rest();
    merchantd_output = merchantd.rest();
    return ran;
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output << "\nmerchantd:\n" << merchantd_output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
  const std::string first_words = words.substr(0, words.find(' ', words.find(' ') + 1));
  for (const std::string& output : {companion_output, merchantd_output}) {
    EXPECT_EQ(output.find(passphrase), std::string::npos) << output;
    EXPECT_EQ(output.find(first_words), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace tarvel::cli
