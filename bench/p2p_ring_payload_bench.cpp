// Blocks that carry ring payloads, each block followed by its payload as peers relay them, through a
// node's handlers (a "block" frame, then a "blockmurokna" frame) into its chain and ring pool: the
// last 50 blocks of a chain of 150 and of 2,150. What a block costs must not grow with the height:
// every applied transaction once wrote a delete of a key that was never written, and every block
// then walked those deletes looking for transactions to put back into the pool. For scale,
// BM_StoreLastBlocksOfAChain shows what the store alone adds between the two heights.
//
// The chain: the genesis block, 64 blocks whose mints make one ring, then blocks carrying a mint
// alone (as a node's own blocks do while its pool is empty), or a mint and a transfer over that
// ring, each transfer pooled before its block comes. The store is RocksDB, as a node runs by
// default, without its log, which leaves the disk out.

#include <benchmark/benchmark.h>

#include "tarvel/p2p/node_test_support.h"

namespace {

using namespace tarvel;
using chain::testing::RingBlock;
using chain::testing::RingBlockFactory;
using muroknative::MurokNativeTxV1;

constexpr std::size_t kTimed = 50;

// Blocks 1 .. length-1 on `genesis`: the mint ring first, then a transfer in every block when
// `transfers`, or mints alone.
std::vector<RingBlock> payload_chain(RingBlockFactory& factory, const wire::BlockV1& genesis, std::size_t length,
                                     bool transfers) {
  std::vector<RingBlock> blocks = factory.mint_chain(genesis, chain::testing::kMintRingSize);
  for (std::uint32_t tag = 0; blocks.size() + 1 < length; ++tag) {
    std::vector<MurokNativeTxV1> carried;
    if (transfers) carried.push_back(RingBlockFactory::transfer(930'000 + tag));
    blocks.push_back(factory.child(blocks.back().block, std::move(carried)));
  }
  return blocks;
}

void BM_RelayRingPayloadBlocks(benchmark::State& state, bool transfers) {
  const std::size_t length = std::size_t(state.range(0));
  RingBlockFactory factory(chain::testing::easy_params());
  const params::ChainParams& params = factory.blocks().params();
  const wire::BlockV1 genesis = factory.genesis();
  const std::vector<RingBlock> blocks = payload_chain(factory, genesis, length, transfers);
  const std::size_t first_timed = blocks.size() - kTimed;

  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<p2p::testing::PayloadNode>(
        params, p2p::testing::PayloadNodeOptions{"lsm", /*ring_pool=*/true});
    if (!(*node->chain)->store_block(genesis)) state.SkipWithError("genesis refused");
    for (std::size_t i = 0; i < first_timed; ++i) {
      if (!chain::testing::accept(**node->chain, node->db, blocks[i])) state.SkipWithError("block refused");
    }
    // The headers first, so that the node asks for the blocks: its answers pass the peer's limits.
    std::vector<p2p::Header80> headers;
    for (std::size_t i = first_timed; i < blocks.size(); ++i) headers.push_back(blocks[i].block.header.serialize());
    common::Bytes frames =
        p2p::testing::concat({node->handshake(), node->frame(p2p::cmd::kHeaders, p2p::encode_headers(headers))});
    for (std::size_t i = first_timed; i < blocks.size(); ++i) {
      const RingBlock& made = blocks[i];
      if (transfers && !node->pool->add_tx(std::int64_t(i), made.payload.back())) state.SkipWithError("refused");
      frames = p2p::testing::concat(
          {frames, node->frame(p2p::cmd::kBlock, made.block.serialize()),
           node->frame(p2p::cmd::kBlockMurokNative,
                       p2p::encode_murok_native_block_sidecar(made.block.header.hash_le(), made.payload))});
    }
    state.ResumeTiming();
    p2p::testing::run_scripted(*node->node, std::move(frames));
    state.PauseTiming();
    if (node->pool->info().txs != 0 || !node->applied(blocks.back().block.header.hash_le())) {
      state.SkipWithError("the blocks were not taken");
    }
    node.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(state.iterations() * kTimed), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_RelayRingPayloadBlocks, mints, false)
    ->Arg(150)
    ->Arg(2150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayRingPayloadBlocks, transfers, true)
    ->Arg(150)
    ->Arg(2150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
