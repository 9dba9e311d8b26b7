// Decoy selection over the local chain's whole output set: 63 decoys drawn from 100,000 outputs in
// the lsm store, each draw one point read of an output and its metadata. Target: under 20 ms per
// selection. The outputs are a real coinbase mint's output (about the size of every private output),
// 1,000 per block over 100 blocks below a tip of height 100, so the age mixture refuses some draws
// as it would on a live chain.

#include <benchmark/benchmark.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/send/chain_lookup.h"
#include "tarvel/wallet/send/coinbase_tx.h"

namespace {

using namespace tarvel;

constexpr std::uint32_t kBlocks = 100;
constexpr std::size_t kOutputsPerBlock = 1000;

void BM_ChainDecoys63Of100000(benchmark::State& state) {
  const params::ChainParams params = chain::testing::easy_params();
  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path(), "lsm");
  auto chain = chain::Chain::open(db, params);
  auto stranger = wallet::create_ring_wallet_config_from_entropy(&params, common::Bytes(32, 0x66));
  auto mint = wallet::build_ring_coinbase_mint_tx(params, stranger->address, 1);
  if (!chain || !mint) {
    state.SkipWithError("fixture not built");
    return;
  }
  for (std::uint32_t block = 1; block <= kBlocks; ++block) {
    muroknative::MurokNativeTxV1 tx;
    tx.version = 3;
    tx.lock_time = block;  // distinct transaction ids
    tx.vout.assign(kOutputsPerBlock, mint->vout.at(0));
    if (!(*chain)->ring_state().connect_block(block, std::span(&tx, 1), muroknative::Hash32{std::uint8_t(block), 0xD0})) {
      state.SkipWithError("outputs not connected");
      return;
    }
  }
  // A tip at height kBlocks for the age mixture.
  chain::testing::BlockFactory factory(params);
  chain::testing::store_canonical_chain(db, factory.chain(kBlocks + 1));
  wallet::OutsetSelector selector(chain->get());
  const std::uint64_t own = 4242;
  for (auto _ : state) {
    auto decoys = selector.select_decoys(63, std::span(&own, 1));
    if (!decoys) state.SkipWithError(decoys.error().message().c_str());
    benchmark::DoNotOptimize(decoys);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * 63));
}
BENCHMARK(BM_ChainDecoys63Of100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
