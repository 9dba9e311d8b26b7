// The merchant store's per-request and per-pass costs: the rate-limit token every API request
// takes (target: at least 5,000 a second), a wallet lease taken and released around empty work
// (target: at least 1,000 a second), and a "/metrics" scrape over loopback of a database holding
// 10,000 transfers (target: at most 20 ms).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/routes/metrics.h"
#include "tarvel/merchant/store/rate_limits.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/wallet_locks.h"

namespace {

using namespace tarvel::merchant;

// Prints the failed step and its message, then ends the whole process. Because it never returns,
// callers can use a result right after the check without another branch.
[[noreturn]] void give_up(const char* what, const common::Error& error) {
  std::fprintf(stderr, "merchant workflow bench: %s: %s\n", what, error.message().c_str());
  std::abort();
}

// The database file lies inside the caller's temporary folder, so the folder has to outlive the
// store. The benchmarks declare the folder first, and reverse destruction order then closes the
// store before the folder goes.
std::unique_ptr<Store> open_store(const common::testing::TempDir& folder) {
  auto store = Store::open(folder.path() / "merchant.sqlite");
  if (!store) give_up("open", store.error());
  return std::move(*store);
}

// Requests of 64 clients spread over four paths, as the web API keys them.
void BM_MerchantRateLimitTake(benchmark::State& state) {
  common::testing::TempDir folder;
  auto store = open_store(folder);
  std::vector<std::string> keys;
  for (int client = 0; client < 64; ++client) {
    for (const char* path : {"/api/v1/wallets", "/api/v1/transfers", "/metrics", "/dashboard"}) {
      keys.push_back(fmt::format("203.0.113.{}|{}|GET", client, path));
    }
  }
  std::size_t n = 0;
  std::int64_t refused = 0;
  for (auto _ : state) {
    // The index wraps after 256 takes, so call 257 uses the first key again. Refusals are only
    // counted here and judged after the loop, which keeps error handling out of the timed work.
    refused += !take_rate_limit_token(*store, keys[n++ % keys.size()], 1'000'000, std::chrono::seconds(60));
  }
  if (refused > 0) state.SkipWithError("a take was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerchantRateLimitTake)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MerchantWalletLeaseTakeAndRelease(benchmark::State& state) {
  common::testing::TempDir folder;
  auto store = open_store(folder);
  WalletLocks locks(*store);
  // The empty callback leaves the lease handling as the only cost measured.
  const WalletWorkflow nothing = [](std::string_view) { return WorkflowResult{}; };
  for (auto _ : state) {
    auto result = locks.with_wallet_workflow_lock("wal_bench", "send", "tr_bench", nothing);
    if (result.error) give_up("lease", *result.error);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerchantWalletLeaseTakeAndRelease)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MerchantMetricsScrape10kTransfers(benchmark::State& state) {
  common::testing::TempDir folder;
  // The service takes over the store, while the folder stays with this function and is destroyed
  // after it.
  Service service(Config{}, open_store(folder));
  {
    // All rows go into one transaction, committed before the server starts, so a scrape sees the
    // full set. The block also ends the transaction's life before any request is handled.
    auto tx = service.store().begin();
    if (!tx) give_up("begin", tx.error());
    const common::Time now = service.now();
    constexpr const char* kStates[] = {"confirmed", "pending", "failed", "preparing", "queued"};
    for (int i = 0; i < 10'000; ++i) {
      // The five states take turns, giving 2,000 transfers each. Every 97th row from 0 to 9,991
      // carries an error text, 104 in all, whatever its state. The padded counter makes each id
      // and txid unique.
      const Transfer t{.id = fmt::format("tr_{:06}", i),
                       .merchant_id = "mrc_bench",
                       .wallet_id = "wal_bench",
                       .to_address = "tvlr1benchrecipient",
                       .amount = 150'000,
                       .fee_mode = "auto",
                       .txid = fmt::format("{:064x}", i),
                       .state = kStates[i % 5],
                       .last_error = i % 97 == 0 ? "duplicate key image" : "",
                       .created_at = now,
                       .updated_at = now};
      if (auto made = create_transfer(*tx, t); !made) give_up("transfer", made.error());
    }
    if (auto committed = tx->commit(); !committed) give_up("commit", committed.error());
  }
  // The handler holds the service by reference. The server is declared later and so destroyed
  // first, which keeps that reference valid for as long as requests can arrive.
  auto server = common::http::Server::start(
      {}, [&service](common::http::Exchange& exchange) { handle_metrics(service, exchange); });
  if (!server) give_up("serve", server.error());
  common::http::Client client;
  const std::string url = fmt::format("http://127.0.0.1:{}/metrics", (*server)->port());
  for (auto _ : state) {
    auto answer = client.send({.url = url});
    if (!answer || answer->status != 200) state.SkipWithError("scrape failed");
    benchmark::DoNotOptimize(answer);
  }
}
// Wall-clock time is needed because the server's share of a scrape is not in the benchmark
// thread's CPU time.
BENCHMARK(BM_MerchantMetricsScrape10kTransfers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
