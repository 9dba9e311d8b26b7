// The merchant service's single-transfer reads against the size of the transfer's raw transaction:
// GET /api/v1/transfers/{id} with an API key (the key's checks, the row, the JSON answer) and the
// public chain summary's read of the recent transfers, for a transfer holding 5,859,232 hex
// characters of raw transaction (a payout as merchantd builds it) against one holding 64. Target:
// the large one takes at most 1.2 times as long as the small one, since no answer carries the raw
// transaction.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>

#include "bench/merchant_bench_support.h"
#include "common/http_memory_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/routes/transfer_endpoints.h"
#include "tarvel/merchant/store/transfers.h"

namespace {

using namespace tarvel;
using namespace tarvel::merchant;

constexpr merchant::bench::Setup kSetup{"transfer reads bench"};

constexpr std::array<std::size_t, 2> kRawHexSizes = {64, 5'859'232};

// A service over a store of its own, holding one merchant with its first key and one confirmed
// payout whose raw transaction has `raw_hex_size` hex characters.
struct Shop {
  common::testing::TempDir folder;
  std::unique_ptr<Service> service;
  std::string key;
  std::string transfer_id = "tr_bench_payout";
};

Shop& shop(std::size_t n) {
  static std::array<Shop*, kRawHexSizes.size()> shops{};
  if (shops[n] != nullptr) return *shops[n];
  auto* s = new Shop;
  Config config;
  apply_defaults(config);
  s->service = kSetup.service_over(s->folder.path(), std::move(config));
  auto made = register_merchant(*s->service, "Shop");
  if (!made) kSetup.give_up("register", made.error().message());
  s->key = std::string(made->api_key.plaintext.view());
  const common::Time now = s->service->now();
  const Transfer payout{.id = s->transfer_id,
                        .merchant_id = made->merchant.id,
                        .wallet_id = "wal_till",
                        .to_address = "tvlr1recipient",
                        .amount = 100'000'000,
                        .fee = 20'000,
                        .fee_mode = "auto",
                        .txid = std::string(64, 'e'),
                        .raw_tx_hex = std::string(kRawHexSizes[n], 'a'),
                        .vweight = 2'929'616,
                        .state = "confirmed",
                        .last_status = "chain",
                        .created_at = now,
                        .updated_at = now,
                        .confirmed_at = now};
  if (auto stored = create_transfer(s->service->store(), payout); !stored) {
    kSetup.give_up("transfer", stored.error().message());
  }
  shops[n] = s;
  return *s;
}

// Arg: the index into kRawHexSizes.
void BM_TransferGetByRawSize(benchmark::State& state) {
  Shop& s = shop(static_cast<std::size_t>(state.range(0)));
  Service& service = *s.service;
  const common::http::Handler handler = [&service](common::http::Exchange& exchange) {
    handle_transfer_detail(service, exchange);
  };
  const std::string request =
      fmt::format("GET /api/v1/transfers/{} HTTP/1.1\r\nHost: x\r\nX-API-Key: {}\r\n\r\n", s.transfer_id, s.key);
  for (auto _ : state) {
    const std::string answer = common::testing::serve_in_memory(handler, request);
    if (!answer.starts_with("HTTP/1.1 200") || answer.find(s.transfer_id) == std::string::npos) {
      kSetup.give_up("get", answer.substr(0, 300));
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(fmt::format("{} hex characters of raw transaction", kRawHexSizes[state.range(0)]));
}
BENCHMARK(BM_TransferGetByRawSize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the index into kRawHexSizes.
void BM_PublicTransfersReadByRawSize(benchmark::State& state) {
  Shop& s = shop(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto transfers = list_recent_public_transfers(s.service->store(), kDefaultPublicTransfers);
    if (!transfers || transfers->size() != 1) {
      kSetup.give_up("public transfers", transfers ? "not the one transfer" : transfers.error().message());
    }
    benchmark::DoNotOptimize(transfers);
  }
  state.SetLabel(fmt::format("{} hex characters of raw transaction", kRawHexSizes[state.range(0)]));
}
BENCHMARK(BM_PublicTransfersReadByRawSize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
