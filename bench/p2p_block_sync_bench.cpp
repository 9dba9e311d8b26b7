// Block sync over loopback against storing the same blocks directly: a node holding only the
// genesis block dials a node holding the fixture chain and catches up through headers, compact
// blocks and their missing transactions. Target: the network adds under 20 % to the direct store.

#include <benchmark/benchmark.h>

#include <thread>

#include "tarvel/p2p/node_test_support.h"

namespace {

using namespace tarvel;
using namespace tarvel::p2p;

// Each compact block costs its fetcher two received messages; the fake clocks never refill the
// 400-message bucket, so the chain stays below 200 blocks.
constexpr std::size_t kFixtureBlocks = 150;

const std::vector<wire::BlockV1>& fixture_chain() {
  static const std::vector<wire::BlockV1> blocks = p2p::testing::NodeHarness(kFixtureBlocks).chain_blocks;
  return blocks;
}

void BM_StoreFixtureChainDirectly(benchmark::State& state) {
  const auto& blocks = fixture_chain();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<p2p::testing::NodeHarness>(1);
    state.ResumeTiming();
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      if (!fresh->chain().store_block(blocks[i])) state.SkipWithError("refused");
    }
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(double(state.iterations() * (blocks.size() - 1)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreFixtureChainDirectly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatchUpFixtureChainOverLoopback(benchmark::State& state) {
  p2p::testing::NodeHarness served(kFixtureBlocks);
  p2p::testing::past_the_chain(served.clock);
  served.listen = "127.0.0.1:0";
  if (!served.node().start()) {
    state.SkipWithError("no listener");
    return;
  }
  const std::string last = fmt::format("Synced new block: height={},", kFixtureBlocks - 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<p2p::testing::NodeHarness>(1);
    p2p::testing::past_the_chain(fresh->clock);
    Node& node = fresh->node();
    state.ResumeTiming();
    auto conn = dial_tcp(*served.node().listen_address(), std::chrono::seconds(5));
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
  served.node().stop();
}
BENCHMARK(BM_CatchUpFixtureChainOverLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
