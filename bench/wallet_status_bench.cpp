// The wallet status report, which the balance command, every autosync pass, every send and the
// merchant service read: a wallet of 10,000 unspent outputs with sealed spend material, all of them
// spendable by the v3 path (target: under 100 ms a report on one core).

#include <benchmark/benchmark.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/status/status.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace {

using namespace tarvel::wallet;

constexpr int kStatusOutputs = 10'000;

void BM_WalletStatusReport(benchmark::State& state) {
  common::testing::TempDir dir;
  const tarvel::params::ChainParams params = *tarvel::params::active(tarvel::params::empty_env());
  if (!create_ring_wallet_from_entropy(dir.path(), &params, common::Bytes(32, 7))) {
    state.SkipWithError("wallet not created");
    return;
  }
  {
    std::vector<OwnedOutput> outputs(kStatusOutputs);
    for (int i = 0; i < kStatusOutputs; ++i) {
      OwnedOutput& o = outputs[static_cast<std::size_t>(i)];
      o.gidx = static_cast<std::uint64_t>(i);
      o.txid.fill(static_cast<std::uint8_t>(i));
      o.height = static_cast<std::uint64_t>(i / 10);
      o.amount = 1000;
      o.memo = i % 3 == 0 ? "memo" : "";
      o.murok_v3 = true;
      o.murok_raw_commitment.assign(1819, 0x22);
      o.murok_spend_secret.assign(2064, 0x33);
      o.murok_same_witness_seed.assign(32, 0x44);
      o.murok_masking_seed.assign(32, 0x55);
    }
    auto opened = open_ring_sqlite(dir.path());
    if (!opened || !opened->store->put_discovered(outputs)) {
      state.SkipWithError("outputs not stored");
      return;
    }
  }
  for (auto _ : state) {
    auto report = ring_wallet_status(dir.path(), {}, tarvel::params::empty_env());
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_WalletStatusReport)->Unit(benchmark::kMillisecond);

}  // namespace
