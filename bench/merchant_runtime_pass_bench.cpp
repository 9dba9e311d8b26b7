// One runtime pass of the merchant service over 100 merchants with 500 client-held wallets, 10,000
// settled and 1,000 pending transfers, against a fake node on loopback that keeps every pending
// transaction in its pool (target: at most 3 s on 2 cores). Each pass syncs every wallet (each
// waits for its keys), skips the settled transfers and asks the node about every pending one. The
// first pass after a start also reports each wallet's status once; it runs before the measured ones,
// which are the passes that repeat every interval.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "bench/merchant_bench_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/service/payment_test_support.h"
#include "tarvel/merchant/service/runtime_pass.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/transfers.h"

namespace {

using namespace tarvel;
using namespace tarvel::merchant;

constexpr merchant::bench::Setup kRuntimeSetup{"runtime pass bench"};

constexpr int kMerchants = 100;
constexpr int kWalletsPerMerchant = 5;
constexpr int kSettledPerMerchant = 100;
constexpr int kPendingPerMerchant = 10;

// The merchant's wallets, each a folder without wallet files, and its transfers spread over them.
void fill_merchant(Service& service, const std::filesystem::path& wallets_root, int m, std::uint32_t& next_txid) {
  const common::Time now = service.now();
  const Merchant merchant{.id = fmt::format("mrc_{:03d}", m), .name = fmt::format("Shop {}", m), .state = "active",
                          .created_at = now, .updated_at = now};
  if (auto made = create_merchant(service.store(), merchant); !made) kRuntimeSetup.give_up("merchant", made.error().message());
  for (int w = 0; w < kWalletsPerMerchant; ++w) {
    const std::string id = fmt::format("wal_{:03d}_{}", m, w);
    std::filesystem::create_directories(wallets_root / id);
    const WalletRecord wallet{.id = id, .merchant_id = merchant.id, .label = "till",
                              .wallet_dir = (wallets_root / id).string(),
                              .address = merchant::testing::pool_address(next_txid), .kind = "payment_intent",
                              .state = "waiting_for_unlock", .created_at = now, .updated_at = now};
    if (auto made = create_wallet(service.store(), wallet); !made) kRuntimeSetup.give_up("wallet", made.error().message());
  }
  for (int t = 0; t < kSettledPerMerchant + kPendingPerMerchant; ++t) {
    const bool settled = t < kSettledPerMerchant;
    const Transfer transfer{.id = fmt::format("tr_{:03d}_{:03d}", m, t), .merchant_id = merchant.id,
                            .wallet_id = fmt::format("wal_{:03d}_{}", m, t % kWalletsPerMerchant),
                            .to_address = "tvlr1recipient", .amount = 100'000'000, .fee_mode = "auto",
                            .txid = merchant::testing::txid_hex(next_txid++),
                            .state = settled ? (t % 10 == 0 ? "failed" : "confirmed") : "pending",
                            .created_at = now, .updated_at = now};
    if (auto made = create_transfer(service.store(), transfer); !made) {
      kRuntimeSetup.give_up("transfer", made.error().message());
    }
  }
}

void BM_RuntimePass(benchmark::State& state) {
  wallet::testing::ScriptedNode node;
  node.answer_results("gettxstatus", {R"({"state":"pending","location":"mempool_v21","txid":"","reason":""})"});
  common::testing::TempDir folder;
  Config config{.rpc_url = node.url()};
  apply_defaults(config);
  auto service = kRuntimeSetup.service_over(folder.path(), std::move(config));
  std::uint32_t next_txid = 1;
  for (int m = 0; m < kMerchants; ++m) fill_merchant(*service, folder.path() / "wallets", m, next_txid);

  process_runtime_pass(*service);
  for (auto _ : state) {
    process_runtime_pass(*service);
    const RuntimeState outcome = service->snapshot_runtime();
    if (!outcome.last_error.empty()) kRuntimeSetup.give_up("pass", outcome.last_error);
    if (outcome.wallets_synced != kMerchants * kWalletsPerMerchant ||
        outcome.transfers_refreshed != kMerchants * kPendingPerMerchant) {
      kRuntimeSetup.give_up("pass", fmt::format("synced {} wallets and refreshed {} transfers",
                                                outcome.wallets_synced, outcome.transfers_refreshed));
    }
  }
}
BENCHMARK(BM_RuntimePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
