// Connecting a block to the UTXO set: lookups of the spent outputs, the bookkeeping, the batch and,
// for signed spends, the Dilithium2 script checks. The store is the node's: lsm.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/temp_dir_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/script/witness_test_support.h"
#include "tarvel/state/utxo/chain_state.h"
#include "tarvel/state/utxo/subsidy.h"

namespace {

using tarvel::wire::TxV1;
namespace testing = tarvel::script::testing;

constexpr std::int64_t kHeight = 1'000;
constexpr std::int64_t kValue = 100'000;

tarvel::hash::Hash funding_txid(std::uint64_t n) {
  tarvel::hash::Hash h{};
  common::store_be64(h.data(), n);
  h[31] = 0xF0;
  return h;
}

// A block of a coinbase and `txs` transactions, each spending `inputs` outputs stored beforehand
// under `script` (signed when `key` is given) and paying two outputs.
struct Fixture {
  Fixture(std::int64_t txs, std::int64_t inputs, const testing::WitnessKey* key) {
    auto opened = tarvel::store::open_with_backend(dir.path(), "lsm", 64, "normal");
    if (!opened) std::abort();
    db = std::move(*opened);
    const common::Bytes script = key != nullptr ? key->script : common::Bytes{0x51};
    tarvel::store::Batch funding;
    TxV1 coinbase;
    coinbase.tx_in.resize(1);
    coinbase.tx_in[0].previous_out_point.index = 0xFFFFFFFF;
    coinbase.tx_out.push_back({0, {0x51}});
    block.push_back(coinbase);
    std::uint64_t next = 0;
    for (std::int64_t t = 0; t < txs; ++t) {
      TxV1 tx;
      tx.version = 2;
      for (std::int64_t i = 0; i < inputs; ++i, ++next) {
        tarvel::wire::TxIn in;
        in.previous_out_point = {funding_txid(next), 0};
        tx.tx_in.push_back(in);
        funding.put(tarvel::dbkeys::utxo(funding_txid(next), 0),
                    tarvel::utxo::encode_entry({{kValue, script}, 1, false}));
      }
      tx.tx_out = {{kValue * inputs / 2, {0x51}}, {kValue * inputs / 2 - 1'000, {0x51}}};
      if (key != nullptr) {
        for (std::size_t i = 0; i < tx.tx_in.size(); ++i) testing::sign_input(tx, i, *key, kValue);
      }
      block.push_back(std::move(tx));
    }
    if (!db.write_batch(funding)) std::abort();
  }

  common::testing::TempDir dir;
  tarvel::store::DB db;
  std::vector<TxV1> block;
};

void run(benchmark::State& state, const testing::WitnessKey* key) {
  Fixture fixture(state.range(0), state.range(1), key);
  const tarvel::utxo::ChainState chain_state(fixture.db, testing::mainnet());
  tarvel::hash::Hash block_hash{};
  for (auto _ : state) {
    auto built = chain_state.build_connect_batch(kHeight, fixture.block, block_hash);
    if (!built) state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));  // inputs
}

// Args: transactions, inputs per transaction. Anyone-can-spend outputs: no signatures.
void BM_UtxoConnectBlock(benchmark::State& state) { run(state, nullptr); }
BENCHMARK(BM_UtxoConnectBlock)->Args({100, 2})->Args({2'000, 2})->Unit(benchmark::kMillisecond);

// Pay-to-witness-key-hash outputs, each input with its Dilithium2 witness.
void BM_UtxoConnectBlockSigned(benchmark::State& state) {
  static const testing::WitnessKey key = testing::witness_key(5);
  run(state, &key);
}
BENCHMARK(BM_UtxoConnectBlockSigned)->Args({100, 2})->Unit(benchmark::kMillisecond);

}  // namespace
