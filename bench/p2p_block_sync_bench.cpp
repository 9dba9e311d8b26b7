// Block sync over loopback against storing the same blocks directly: a node holding only the
// genesis block dials a node holding the fixture chain of 1,200 blocks and catches up through
// headers, whole blocks asked for 32 at a time, and compact blocks with their missing transactions
// near the tip. Target: the network adds under 20 % to the direct store on two cores or more.
// Every node stores in the back end a node runs by default (RocksDB), measured twice: with the
// write-ahead log synced on every commit, as a node runs by default, which is what a user pays,
// and with no log at all, which leaves the disk out and shows what the network itself adds.

#include <benchmark/benchmark.h>

#include <thread>

#include "tarvel/p2p/node_test_support.h"

namespace {

using namespace tarvel;
using namespace tarvel::p2p;

// Longer than a page of 500 blocks, a window's many refills and a headers answer's cover: the
// answers to the fetcher's own requests pass its limits, so the fake clocks that never refill a
// bucket bound nothing here.
constexpr std::size_t kFixtureBlocks = 1'200;

std::unique_ptr<p2p::testing::NodeHarness> node_with_chain(std::size_t blocks, std::string_view sync) {
  return std::make_unique<p2p::testing::NodeHarness>(blocks, std::vector<std::string>{},
                                                     store::testing::StoreChoice{"lsm", sync});
}

// Stores blocks[first, last) one by one, as a node's block acceptance does.
void store_blocks(benchmark::State& state, chain::Chain& chain, const std::vector<wire::BlockV1>& blocks,
                  std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    if (!chain.store_block(blocks[i])) state.SkipWithError("refused");
  }
}

const std::vector<wire::BlockV1>& fixture_chain() {
  static const std::vector<wire::BlockV1> blocks = node_with_chain(kFixtureBlocks, "fast")->chain_blocks;
  return blocks;
}

void BM_StoreFixtureChainDirectly(benchmark::State& state, std::string_view sync) {
  const auto& blocks = fixture_chain();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = node_with_chain(1, sync);
    state.ResumeTiming();
    store_blocks(state, fresh->chain(), blocks, 1, blocks.size());
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(double(state.iterations() * (blocks.size() - 1)), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_StoreFixtureChainDirectly, synced, "safe")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StoreFixtureChainDirectly, unsynced, "fast")->UseRealTime()->Unit(benchmark::kMillisecond);

// The last 100 blocks of a chain of 150 and of 2,150 stored one by one, the log left out: what a
// block costs must not grow with the height (the checkpoint check and the rolling window once read
// the whole chain, or the whole window, for every block).
void BM_StoreLastBlocksOfAChain(benchmark::State& state) {
  constexpr std::size_t kTimed = 100;
  const std::size_t length = std::size_t(state.range(0));
  const std::vector<wire::BlockV1> blocks = node_with_chain(length, "fast")->chain_blocks;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = node_with_chain(1, "fast");
    store_blocks(state, fresh->chain(), blocks, 1, length - kTimed);
    state.ResumeTiming();
    store_blocks(state, fresh->chain(), blocks, length - kTimed, length);
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(state.iterations() * kTimed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreLastBlocksOfAChain)->Arg(150)->Arg(2150)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatchUpFixtureChainOverLoopback(benchmark::State& state, std::string_view sync) {
  auto served = node_with_chain(kFixtureBlocks, sync);
  p2p::testing::past_the_chain(served->clock);
  served->listen = "127.0.0.1:0";
  if (!served->node().start()) {
    state.SkipWithError("no listener");
    return;
  }
  const std::string last = fmt::format("Synced new block: height={},", kFixtureBlocks - 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = node_with_chain(1, sync);
    p2p::testing::past_the_chain(fresh->clock);
    Node& node = fresh->node();
    state.ResumeTiming();
    auto conn = dial_tcp(*served->node().listen_address(), std::chrono::seconds(5));
    if (!conn) {
      state.SkipWithError("no loopback connection");
      break;
    }
    std::thread link([&node, conn = *conn] { node.handle_conn(conn, /*inbound=*/false); });
    fresh->log.wait_for(last);
    state.PauseTiming();
    node.stop();
    link.join();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(double(state.iterations() * (kFixtureBlocks - 1)), benchmark::Counter::kIsRate);
  served->node().stop();
}
BENCHMARK_CAPTURE(BM_CatchUpFixtureChainOverLoopback, synced, "safe")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatchUpFixtureChainOverLoopback, unsynced, "fast")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
