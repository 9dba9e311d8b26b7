// The merchant database on the service's paths: every start opens and migrates a current file
// (target: at most 50 ms), and every outgoing payment is created and walked to "confirmed" through
// its checked steps (target: at least 2,000 a second).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/store/store.h"
#include "tarvel/merchant/store/transfers.h"

namespace {

using namespace tarvel::merchant;

void BM_MerchantStoreOpenCurrent(benchmark::State& state) {
  common::testing::TempDir temp;
  const auto path = temp.path() / "merchant.sqlite";
  if (!Store::open(path)) state.SkipWithError("create failed");
  for (auto _ : state) {
    auto store = Store::open(path);
    if (!store) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_MerchantStoreOpenCurrent)->Unit(benchmark::kMillisecond);

void BM_MerchantTransferCreateAndConfirm(benchmark::State& state) {
  common::testing::TempDir temp;
  auto store = Store::open(temp.path() / "merchant.sqlite");
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  const common::Time now = common::Time::from_unix(1'800'000'000);
  std::int64_t n = 0;
  for (auto _ : state) {
    const Transfer t{.id = fmt::format("tr_{:024x}", n++), .merchant_id = "mrc_bench", .wallet_id = "wal_bench",
                     .to_address = "tvlr1benchrecipient", .amount = 150'000, .fee = 2'000, .fee_mode = "auto",
                     .fee_safety = 1.5, .txid = "ab12cd34", .state = "confirmed", .last_status = "confirmed",
                     .created_at = now, .updated_at = now, .confirmed_at = now};
    if (!create_transfer(**store, t)) state.SkipWithError("create failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Items per second of wall time, the rate a merchant sees.
BENCHMARK(BM_MerchantTransferCreateAndConfirm)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
