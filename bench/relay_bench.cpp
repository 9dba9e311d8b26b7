// Relay transport over loopback: masked 1 MiB WebSocket frames from a dialling side to the gateway
// side, one stream bridged by a gateway from one node to another (no budgets), the end-to-end
// channel's whole handshake (ML-KEM-768, two Dilithium2 signatures and checks) and its sealed
// throughput one way in 1 MiB writes, both over a local socket pair.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/http_server.h"
#include "primitives/dilithium2.h"
#include "tarvel/relay/gateway.h"
#include "tarvel/relay/gateway_server.h"
#include "tarvel/relay/hello.h"
#include "tarvel/relay/mux.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/secure_channel.h"
#include "tarvel/relay/websocket.h"

namespace {

using common::Bytes;
using namespace tarvel::relay;

constexpr std::size_t kPayload = 1024 * 1024;

template <typename T>
T must(common::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "relay bench: %s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

// Reads `frames` payloads of kPayload bytes on its own thread.
void drain_frames(WSConn& reader, std::atomic<std::int64_t>& remaining) {
  while (remaining.load() > 0) {
    auto frame = reader.read_binary(kMaxWebSocketPayload);
    if (!frame) return;
    remaining.fetch_sub(1);
  }
}

void BM_WebSocketMaskedFrames(benchmark::State& state) {
  std::promise<std::unique_ptr<WSConn>> accepted;
  auto server = must(common::http::Server::start({}, [&](common::http::Exchange& exchange) {
    accepted.set_value(must(accept_websocket(exchange)));
  }));
  auto client = must(dial_websocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws", {}));
  auto gateway_side = accepted.get_future().get();
  const Bytes payload(kPayload, 0x5a);
  std::atomic<std::int64_t> remaining = INT64_MAX;
  std::thread reader([&] { drain_frames(*gateway_side, remaining); });
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (!client->write_binary(payload)) state.SkipWithError("write failed");
    ++sent;
  }
  // Count only frames the other side has read: stop the reader after the last of them.
  remaining.fetch_sub(INT64_MAX - sent);
  while (remaining.load() > 0) std::this_thread::yield();
  client->close();
  reader.join();
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_WebSocketMaskedFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

Identity bench_identity(std::uint8_t seed) {
  std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> bytes;
  bytes.fill(seed);
  auto pair = primitives::dilithium2::keypair_from_seed(bytes);
  Identity identity{node_id_from_pub(pair.public_key), pair.public_key, std::move(pair.secret_key)};
  return identity;
}

std::shared_ptr<Session> join_gateway(std::uint16_t port, const Identity& identity, std::uint32_t magic) {
  auto session = Session::start(must(dial_websocket("ws://127.0.0.1:" + std::to_string(port) + "/ws", {})), true);
  HelloNonce nonce{identity.node_id[0]};
  const auto now = static_cast<std::uint64_t>(common::real_clock().now().unix_seconds());
  if (!session->send(kFrameHello, 0, must(encode_hello(identity, magic, now, nonce)))) std::abort();
  return session;
}

void BM_BridgedStream(benchmark::State& state) {
  GatewayConfig config;  // no byte budgets, no session limits
  config.magic = 0xF4D2A9C1;
  Gateway gateway(config);
  auto served = must(GatewayServer::start(gateway, {"127.0.0.1:0", "", "", ""}));
  const Identity a = bench_identity(1);
  const Identity b = bench_identity(2);
  auto node_a = join_gateway(served->port(), a, config.magic);
  auto node_b = join_gateway(served->port(), b, config.magic);
  while (gateway.mesh_snapshot().size() < 2) std::this_thread::yield();

  auto x = node_a->open();
  if (!x->write_all(encode_open_record(b.node_id))) std::abort();
  auto y = must(node_b->accept());
  Bytes head(37);
  if (!y->read_full(head) || !x->read_full(std::span(head).first(6))) std::abort();

  const Bytes chunk(kPayload, 0x42);
  std::atomic<std::int64_t> expected = INT64_MAX;
  std::atomic<std::int64_t> received = 0;
  std::thread reader([&] {
    Bytes buffer(256 * 1024);
    while (received.load() < expected.load()) {
      auto n = y->read_some(buffer);
      if (!n) return;
      received.fetch_add(static_cast<std::int64_t>(*n));
    }
  });
  // The protocol has no flow control and the gateway closes a stream that holds more than 32 MiB
  // unread, so the writer keeps at most 8 MiB in flight, as a request-and-answer peer would.
  constexpr std::int64_t kInFlight = 8 * 1024 * 1024;
  std::int64_t sent = 0;
  for (auto _ : state) {
    while (sent - received.load() > kInFlight) std::this_thread::yield();
    if (!x->write_all(chunk)) state.SkipWithError("write failed");
    sent += static_cast<std::int64_t>(kPayload);
  }
  expected = sent;
  while (received.load() < sent) std::this_thread::yield();
  node_a->close();
  node_b->close();
  reader.join();
  served->stop();
  state.SetBytesProcessed(sent);
}
BENCHMARK(BM_BridgedStream)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint32_t kChannelMagic = 0xF4D2A9C1;

struct Channel {
  std::shared_ptr<SecureConn> initiator, responder;
};

// The channel over a local socket pair, so the figures are the channel's own and not loopback TCP's.
Channel handshake(const Identity& a, const Identity& b) {
  auto [left, right] = must(common::net::socket_pair());
  std::shared_ptr<common::net::Conn> responder_side = std::move(right);
  auto responder = std::async(std::launch::async, [&] {
    return secure_wrap(responder_side, false, &b, kChannelMagic, b.node_id, a.node_id);
  });
  auto initiator = must(secure_wrap(std::move(left), true, &a, kChannelMagic, a.node_id, b.node_id));
  return {initiator, must(responder.get())};
}

void BM_SecureChannelHandshake(benchmark::State& state) {
  const Identity a = bench_identity(1);
  const Identity b = bench_identity(2);
  for (auto _ : state) benchmark::DoNotOptimize(handshake(a, b));
}
BENCHMARK(BM_SecureChannelHandshake)->Unit(benchmark::kMillisecond);

void BM_SecureChannelThroughput(benchmark::State& state) {
  const Identity a = bench_identity(1);
  const Identity b = bench_identity(2);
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
  channel.initiator->close();
  channel.responder->close();
  reader.join();
}
BENCHMARK(BM_SecureChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
