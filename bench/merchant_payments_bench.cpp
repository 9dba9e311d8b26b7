// Payment intents and the public output feed: one intent created over an address pool of 100,000
// entries with one webhook endpoint, so each creation also stores its event and queues a delivery
// (target: at least 1,000 per second on 2 cores), and one window of 2,048 outputs relayed from a
// fake node on loopback and answered as JSON (target: under 50 ms).

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/merchant_bench_support.h"
#include "common/http_memory_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/routes/client_scan_feed.h"
#include "tarvel/merchant/routes/payment_test_support.h"
#include "tarvel/merchant/routes/webhooks.h"
#include "tarvel/merchant/store/address_pool.h"
#include "tarvel/merchant/store/merchants.h"

namespace {

using namespace tarvel;
using namespace tarvel::merchant;

constexpr merchant::bench::Setup kSetup{"payments bench"};

void BM_CreatePaymentIntent(benchmark::State& state) {
  constexpr int kPoolEntries = 100'000;
  common::testing::TempDir folder;
  Config config;
  apply_defaults(config);
  auto service = kSetup.service_over(folder.path(), std::move(config));
  auto shop = register_merchant(*service, "Shop");
  if (!shop) kSetup.give_up("register", shop.error().message());
  const std::string& merchant_id = shop->merchant.id;
  const WalletRecord wallet{.id = "wal_bench", .merchant_id = merchant_id, .label = "till",
                            .address = merchant::testing::pool_address(0xffffffffu), .kind = "non_custodial",
                            .state = "waiting_for_unlock", .created_at = service->now(), .updated_at = service->now()};
  if (auto made = create_wallet(service->store(), wallet); !made) kSetup.give_up("wallet", made.error().message());
  if (auto hook = create_webhook(*service, merchant_id, "https://hooks.example/pay", "secret", ""); !hook) {
    kSetup.give_up("webhook", hook.error().message());
  }
  // The store keeps pool addresses as given and decodes none, so compact stand-ins fill the pool;
  // real ring addresses (1,907 characters) would only lengthen the copies of one row.
  for (int batch = 0; batch < kPoolEntries / 1000; ++batch) {
    std::vector<AddressPoolEntry> entries;
    for (int i = 0; i < 1000; ++i) {
      const auto n = static_cast<std::uint64_t>(batch * 1000 + i);
      entries.push_back({.address = fmt::format("tvlr1bench{:08d}", n), .derived_receive_index = n});
    }
    if (auto added = insert_address_pool_rows(service->store(), merchant_id, wallet.id, entries); !added) {
      kSetup.give_up("pool", added.error().message());
    }
  }
  const CreatePaymentIntentRequest request{.amount = 2500, .order_ref = "order"};
  for (auto _ : state) {
    auto intent = create_payment_intent(*service, merchant_id, request);
    if (!intent) kSetup.give_up("create", intent.error().message());
    benchmark::DoNotOptimize(intent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreatePaymentIntent)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);

void BM_ScanFeedWindowOf2048Outputs(benchmark::State& state) {
  // Each encrypted note as large as a lattice note's ciphertext (about 1.2 KB).
  wallet::testing::ScriptedNode node;
  node.answer_results("getwalletsynchint", {R"({"out_count":4096,"tip_height":900,"best_blockhash":"ab"})"});
  node.answer_results("getoutputsrange", {merchant::testing::outputs_range_json(2048, 2048, 4096, 900, 1200)});
  common::testing::TempDir folder;
  auto service = kSetup.service_over(folder.path(), Config{.rpc_url = node.url()});
  const common::http::Handler handler = [&service](common::http::Exchange& exchange) {
    handle_client_scan_outputs(*service, exchange);
  };
  constexpr std::string_view kRequest = "GET /api/v1/client-scan/outputs?start=3000 HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto _ : state) {
    const std::string answer = common::testing::serve_in_memory(handler, kRequest);
    if (answer.find("\"gidx\": 4095") == std::string::npos) kSetup.give_up("window", answer.substr(0, 300));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ScanFeedWindowOf2048Outputs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
