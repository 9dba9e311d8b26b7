// Parallel block download scheduler: queueing a large announcement (target: 50,000 hashes in
// under 10 ms) and one full pass of 128 requests to in-memory peers (target: under 1 ms).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarvel/p2p/syncmgr/manager.h"

namespace {

using tarvel::syncmgr::Hash;
using tarvel::syncmgr::Manager;

std::vector<Hash> distinct_hashes(std::size_t count) {
  std::vector<Hash> hashes(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t byte = 0; byte < 8; ++byte) hashes[i][byte] = std::uint8_t(i >> (8 * byte));
    hashes[i][31] = 0x5a;
  }
  return hashes;
}

class InMemoryPeer final : public tarvel::syncmgr::Peer {
 public:
  explicit InMemoryPeer(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  void penalize_slow() override {}
  common::Status send_get_data_blocks(std::span<const Hash> hashes) override {
    benchmark::DoNotOptimize(hashes.data());
    return {};
  }

 private:
  std::string id_;
};

// The manager takes the first 16,384 and drops the rest, as a flood of announcements meets it.
void BM_AddToQueue_50000(benchmark::State& state) {
  const auto hashes = distinct_hashes(50'000);
  common::FakeClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<Manager>(clock);
    state.ResumeTiming();
    manager->add_to_queue(hashes, "203.0.113.9:28444");
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddToQueue_50000)->Unit(benchmark::kMillisecond);

// Eight outbound peers, each having announced every hash, and 128 requests to send.
void BM_FillFullFlight_128(benchmark::State& state) {
  const auto hashes = distinct_hashes(128);
  std::vector<InMemoryPeer> peers;
  for (int i = 0; i < 8; ++i) peers.emplace_back("198.51.100." + std::to_string(i) + ":28444");
  std::vector<tarvel::syncmgr::Peer*> listed;
  for (auto& peer : peers) listed.push_back(&peer);
  common::FakeClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<Manager>(clock);
    for (const auto& peer : peers) manager->add_to_queue(hashes, peer.id());
    state.ResumeTiming();
    manager->fill(listed);
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FillFullFlight_128)->Unit(benchmark::kMicrosecond);

}  // namespace
