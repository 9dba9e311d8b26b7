// Header sync over loopback: a client pulls 2,000 headers from a serving node per "getheaders" and
// does what a syncing node does with them: decodes the answer, parses and hashes each header and
// looks it up in its own chain. Target: at least 50,000 headers per second.
//
// The serving node runs on a fake clock that the benchmark moves one second per request, so the
// peer's request buckets refill and the figure is the cost of the pull itself.

#include <benchmark/benchmark.h>

#include "tarvel/p2p/node_test_support.h"
#include "tarvel/protocol/pow/header.h"

namespace {

using namespace tarvel;
using namespace tarvel::p2p;

constexpr std::size_t kServedBlocks = 2'001;

// Reads frames until one named `command`.
common::Result<Frame> read_until(Conn& conn, std::string_view command) {
  for (;;) {
    auto frame = read_frame_capped(conn, 16'000'000);
    if (!frame || frame->command_text() == command) return frame;
  }
}

void BM_PullHeadersOverLoopback(benchmark::State& state) {
  p2p::testing::NodeHarness served(kServedBlocks);
  served.listen = "127.0.0.1:0";
  if (!served.node().start()) {
    state.SkipWithError("no listener");
    return;
  }
  p2p::testing::NodeHarness puller(1);  // its chain: the genesis block alone
  auto conn = dial_tcp(*served.node().listen_address(), std::chrono::seconds(5));
  if (!conn) {
    state.SkipWithError("no loopback connection");
    return;
  }
  Conn& peer = **conn;
  const std::uint32_t magic = served.params().magic;
  (void)write_frame(peer, magic, cmd::kVersion, encode_version(served.params()).value());
  if (!read_until(peer, cmd::kVerack)) {
    state.SkipWithError("no handshake");
    return;
  }
  (void)write_frame(peer, magic, cmd::kVerack, {});
  const common::Bytes request = encode_get_headers({served.chain_blocks[0].header.hash_le()}, Hash{});

  std::size_t headers = 0;
  for (auto _ : state) {
    served.clock.advance(std::chrono::seconds(1));
    (void)write_frame(peer, magic, cmd::kGetHeaders, request);
    auto answer = read_until(peer, cmd::kHeaders);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    const auto decoded = decode_headers(answer->payload);
    if (!decoded || decoded->empty()) {
      state.SkipWithError("bad headers answer");
      break;
    }
    const auto read = puller.chain().read();
    for (const Header80& header : *decoded) {
      benchmark::DoNotOptimize(read->get_bi(pow::HeaderV1::parse(header).hash_le()));
    }
    headers += decoded->size();
  }
  state.counters["headers/s"] = benchmark::Counter(double(headers), benchmark::Counter::kIsRate);
  peer.close();
  served.node().stop();
}
BENCHMARK(BM_PullHeadersOverLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
