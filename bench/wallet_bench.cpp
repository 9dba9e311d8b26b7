// The wallet database and the key derivation on a user's path: a sync stores every owned output it
// finds (with its secrets sealed), every send lists the spendable outputs (opening them), and a
// restore turns 24 words into keys.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "common/temp_dir_test_support.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/keys/mnemonic.h"
#include "tarvel/wallet/keys/protection.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace {

using namespace tarvel::wallet;

constexpr int kOutputs = 10'000;

std::vector<OwnedOutput> discovered_outputs(std::uint64_t first_gidx) {
  std::vector<OwnedOutput> outputs(kOutputs);
  for (int i = 0; i < kOutputs; ++i) {
    OwnedOutput& o = outputs[static_cast<std::size_t>(i)];
    o.gidx = first_gidx + static_cast<std::uint64_t>(i);
    o.txid.fill(static_cast<std::uint8_t>(i));
    o.height = static_cast<std::uint64_t>(i / 10);
    o.amount = 1000;
    o.shared_secret.fill(0x5A);
    o.key_image.assign(32, 0);
    common::store_le64(o.key_image.data(), o.gidx);
    o.murok_v3 = true;
    o.murok_raw_commitment.assign(2069, 0x22);
    o.murok_spend_secret.assign(2064, 0x33);
    o.murok_same_witness_seed.assign(32, 0x44);
    o.murok_masking_seed.assign(32, 0x55);
    o.murok_encrypted_note.assign(3500, 0x66);
  }
  return outputs;
}

std::unique_ptr<SQLiteStore> open_store(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 1;
  return std::move(*SQLiteStore::open(path, std::make_shared<const SecretProtection>(key), "tvlr1bench"));
}

// 10,000 new outputs in one call (target: under 1 s).
void BM_WalletPutDiscovered10k(benchmark::State& state) {
  common::testing::TempDir temp;
  auto store = open_store(temp.path() / "ringwallet.sqlite");
  std::uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto outputs = discovered_outputs(next);
    next += kOutputs;
    state.ResumeTiming();
    if (!store->put_discovered(outputs)) state.SkipWithError("put_discovered failed");
  }
}
BENCHMARK(BM_WalletPutDiscovered10k)->Unit(benchmark::kMillisecond);

// 10,000 spendable rows with sealed secrets (target: under 0.5 s).
void BM_WalletListSpendable10kSealed(benchmark::State& state) {
  common::testing::TempDir temp;
  auto store = open_store(temp.path() / "ringwallet.sqlite");
  if (!store->put_discovered(discovered_outputs(0))) state.SkipWithError("put_discovered failed");
  for (auto _ : state) {
    auto listed = store->list_spendable();
    if (!listed || listed->size() != kOutputs) state.SkipWithError("list_spendable failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_WalletListSpendable10kSealed)->Unit(benchmark::kMillisecond);

// 24 words to both key pairs and the address (target: under 5 ms).
void BM_WalletWordsToKeys(benchmark::State& state) {
  const auto params = *tarvel::params::active(tarvel::params::empty_env());
  const auto words = *entropy_to_mnemonic(common::Bytes(32, 7));
  for (auto _ : state) {
    auto config = ring_wallet_config_from_mnemonic(&params, secret_text(words));
    if (!config) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_WalletWordsToKeys)->Unit(benchmark::kMillisecond);

}  // namespace
