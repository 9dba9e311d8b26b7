// The relay's end-to-end channel over loopback TCP: the whole two-message handshake (ML-KEM-768
// and two Dilithium2 signatures and checks), and sealed bulk throughput one way in 1 MiB writes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "primitives/dilithium2.h"
#include "tarvel/relay/secure_channel.h"

namespace {

using common::Bytes;
using namespace tarvel::relay;

// Two identities run secure_wrap against each other over a fresh loopback connection, the
// responder on an async task and the initiator on the calling thread. The resulting Channel is
// either dropped at once, to time setup, or kept for bulk writes drained by a reader thread. A
// setup failure aborts the process through must, while a failed write only marks the benchmark as
// skipped.
constexpr std::uint32_t kMagic = 0xF4D2A9C1;

template <typename T>
T must(common::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "relay channel bench: %s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

// One byte fills the whole seed, so seeds 1 and 2 give two different parties whose keys need not
// be stored.
Identity identity_of(std::uint8_t seed) {
  std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> bytes;
  bytes.fill(seed);
  auto pair = primitives::dilithium2::keypair_from_seed(bytes);
  Identity identity{node_id_from_pub(pair.public_key), pair.public_key, std::move(pair.secret_key)};
  return identity;
}

struct Pair {
  std::shared_ptr<common::net::Conn> left, right;
};

Pair loopback_pair() {
  auto listener = must(common::net::Listener::listen("127.0.0.1:0"));
  // accept waits on another thread while this one dials. The task borrows listener, and
  // accepted.get() collects its result before listener goes out of scope.
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  auto dialed = must(common::net::dial("127.0.0.1", listener->port(), std::chrono::seconds(10)));
  return {std::move(dialed), must(accepted.get())};
}

struct Channel {
  std::shared_ptr<SecureConn> initiator, responder;
};

Channel handshake(const Identity& a, const Identity& b) {
  Pair pair = loopback_pair();
  // The two sides answer each other's messages, so running them in turn on one thread would leave
  // the first waiting. The task borrows pair and both identities until responder.get() returns.
  auto responder = std::async(std::launch::async,
                              [&] { return secure_wrap(pair.right, false, &b, kMagic, b.node_id, a.node_id); });
  auto initiator = must(secure_wrap(pair.left, true, &a, kMagic, a.node_id, b.node_id));
  return {initiator, must(responder.get())};
}

void BM_SecureChannelHandshake(benchmark::State& state) {
  const Identity a = identity_of(1);
  const Identity b = identity_of(2);
  // Each iteration also pays for the listener, the dial, the accept and the teardown of the
  // connection.
  for (auto _ : state) benchmark::DoNotOptimize(handshake(a, b));
}
BENCHMARK(BM_SecureChannelHandshake)->Unit(benchmark::kMillisecond);

void BM_SecureChannelThroughput(benchmark::State& state) {
  const Identity a = identity_of(1);
  const Identity b = identity_of(2);
  Channel channel = handshake(a, b);
  std::thread reader([&] {
    Bytes buffer(1 << 20);
    while (channel.responder->read_some(buffer)) {
    }
  });
  const Bytes payload(1 << 20, 0x5a);
  for (auto _ : state) {
    if (!channel.initiator->write_all(payload)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  // Closing makes the reader's read_some fail, which is its only way out of the loop, so join has
  // to come after.
  channel.initiator->close();
  channel.responder->close();
  reader.join();
}
BENCHMARK(BM_SecureChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
