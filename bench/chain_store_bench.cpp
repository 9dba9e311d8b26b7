// The chain's start-up and synchronisation reads over a stored chain of 2016 blocks (one rolling
// window): opening the chain (which refills the rolling window from the last 2016 canonical
// blocks, as block acceptance will after every reorganisation), the block locator, and a run of
// 2000 headers as a peer asks for them. The store is the node's: lsm.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/dbkeys/keys.h"

namespace {

using tarvel::chain::Chain;
using tarvel::hash::Hash;

// `length` canonical blocks as acceptance stores them (raw block, index record, canonical entry,
// head), each a coinbase with one output; proof of work is not checked by these reads.
struct StoredChain {
  explicit StoredChain(std::int64_t length) {
    auto opened = tarvel::store::open_with_backend(dir.path(), "lsm", 64, "fast");
    if (!opened) std::abort();
    db = std::move(*opened);
    Hash prev{};
    for (std::int64_t height = 0; height < length; ++height) {
      tarvel::wire::BlockV1 block;
      tarvel::wire::TxV1 coinbase;
      coinbase.version = 1;
      tarvel::wire::TxIn in;
      in.previous_out_point.index = 0xFFFFFFFF;
      common::ByteWriter script;
      script.u64le(std::uint64_t(height));
      in.script_sig = script.take();
      coinbase.tx_in.push_back(std::move(in));
      coinbase.tx_out.push_back({5'000'000'000, {0x51}});
      block.txs.push_back(std::move(coinbase));
      block.header.version = 1;
      block.header.prev_hash = prev;
      block.header.merkle_root = block.txs[0].txid();
      block.header.time = params.genesis_time + std::uint32_t(height) * params.target_spacing;
      block.header.bits = params.genesis_bits;
      const Hash hash = block.header.hash_le();
      auto work = tarvel::chain::cum_work_from_prev(db, block.header.bits, prev);
      if (!work) std::abort();
      tarvel::store::Batch batch;
      batch.put(tarvel::dbkeys::raw_block(height, hash), block.serialize());
      batch.put(tarvel::dbkeys::block_index(hash),
                tarvel::chain::encode_bi({hash, prev, height, block.header.bits, block.header.time, *work}));
      batch.put(tarvel::dbkeys::canon(height), hash);
      batch.put(common::as_bytes(tarvel::dbkeys::kHeadKey), hash);
      if (!db.write_batch(batch)) std::abort();
      prev = hash;
    }
  }

  std::unique_ptr<Chain> open() {
    auto chain = Chain::open(db, params);
    if (!chain) std::abort();
    return std::move(*chain);
  }

  tarvel::params::ChainParams params = *tarvel::params::active(tarvel::params::empty_env());
  common::testing::TempDir dir;
  tarvel::store::DB db;
};

void BM_ChainOpenRefillsRollingWindow(benchmark::State& state) {
  StoredChain stored(state.range(0));
  for (auto _ : state) {
    auto chain = stored.open();
    if (chain->rolling_snapshot().blocks_counted != state.range(0)) std::abort();
  }
}
BENCHMARK(BM_ChainOpenRefillsRollingWindow)->Arg(2016)->Unit(benchmark::kMillisecond);

void BM_ChainLocator(benchmark::State& state) {
  StoredChain stored(2016);
  auto chain = stored.open();
  for (auto _ : state) benchmark::DoNotOptimize(chain->locator());
}
BENCHMARK(BM_ChainLocator)->Unit(benchmark::kMicrosecond);

void BM_ChainHeadersAfterGenesis(benchmark::State& state) {
  StoredChain stored(2016);
  auto chain = stored.open();
  for (auto _ : state) {
    auto headers = chain->headers_after_locator({}, state.range(0));
    if (!headers || std::int64_t(headers->size()) != state.range(0)) std::abort();
  }
}
BENCHMARK(BM_ChainHeadersAfterGenesis)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
