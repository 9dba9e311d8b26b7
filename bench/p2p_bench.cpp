// Peer-to-peer hot paths: frames over a loopback connection (set against one SHA-256 pass over the
// same payload, since each side hashes it once), decoding the largest inventory, and metering one
// received message.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "primitives/digest.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/messages.h"
#include "tarvel/p2p/peer_policy.h"
#include "tarvel/p2p/tcp.h"
#include "tarvel/protocol/params/chain_params.h"

namespace {

using namespace tarvel::p2p;

constexpr std::size_t kFramePayload = 2'000'000;

void BM_Sha256_2MB(benchmark::State& state) {
  const common::Bytes payload(kFramePayload, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(primitives::sha256(payload));
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFramePayload));
}
BENCHMARK(BM_Sha256_2MB);

// One thread writes 2 MB frames as fast as the socket takes them; the benchmark thread reads them.
void BM_FrameOverLoopback_2MB(benchmark::State& state) {
  auto listener = TcpListener::listen("127.0.0.1:0");
  auto client = dial_tcp((*listener)->address(), std::chrono::seconds(5));
  auto server = (*listener)->accept();
  if (!listener || !client || !server) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::shared_ptr<Conn> writer_conn = *client;
  std::jthread writer([writer_conn](std::stop_token stop) {
    const common::Bytes payload(kFramePayload, 0x5a);
    while (!stop.stop_requested() && write_frame(*writer_conn, 0xF4D2A9C1, "block", payload)) {
    }
  });
  for (auto _ : state) {
    auto frame = read_frame_capped(**server, 16'000'000);
    if (!frame) {
      state.SkipWithError(frame.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->payload.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFramePayload));
  writer.request_stop();
  writer_conn->close();  // wakes the writer if the socket buffer is full
}
BENCHMARK(BM_FrameOverLoopback_2MB)->UseRealTime();

void BM_DecodeInv_50000(benchmark::State& state) {
  std::vector<InvVector> items(kMaxInvItems);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = {kInvTx, {std::uint8_t(i), std::uint8_t(i >> 8)}};
  const common::Bytes payload = encode_inv(items);
  for (auto _ : state) {
    auto decoded = decode_inv(payload);
    benchmark::DoNotOptimize(decoded->data());
  }
}
BENCHMARK(BM_DecodeInv_50000)->Unit(benchmark::kMicrosecond);

// With the real clock every call refills all fifteen buckets, the dearest path of allow.
void BM_PolicyAllow(benchmark::State& state) {
  auto params = tarvel::params::active();
  const VerifyBudgets budgets = derive_verify_budgets(params);
  PeerPolicy policy(params, budgets, common::real_clock());
  for (auto _ : state) benchmark::DoNotOptimize(policy.allow(200, cmd::kTx));
}
BENCHMARK(BM_PolicyAllow);

}  // namespace
