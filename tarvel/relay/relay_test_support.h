#pragma once
// Tests only: loopback WebSocket pairs, deterministic identities, test nodes that speak to a
// gateway through WSConn, Session and the hello encoder, and the known-answer file.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "common/hex.h"
#include "common/http_server.h"
#include "common/patience_test_support.h"
#include "primitives/dilithium2.h"
#include "common/clock_test_support.h"
#include "tarvel/relay/gateway.h"
#include "tarvel/relay/gateway_server.h"
#include "tarvel/relay/hello.h"
#include "tarvel/relay/identity.h"
#include "tarvel/relay/mux.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/websocket.h"
#include "common/testdata_dir_test_support.h"

namespace tarvel::relay::testing {

inline boost::json::value load_vectors() {
  std::ifstream file(std::string(TESTDATA_DIR) + "/relay_vectors.json");
  std::stringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str());
}

inline common::Bytes hex_bytes(const boost::json::value& value) {
  return *common::from_hex(std::string(value.as_string()));
}

// The identity of a fixed seed byte: the same pair every run.
inline Identity test_identity(std::uint8_t seed) {
  std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> bytes;
  bytes.fill(seed);
  auto pair = primitives::dilithium2::keypair_from_seed(bytes);
  Identity identity;
  identity.pub = pair.public_key;
  identity.priv = std::move(pair.secret_key);
  identity.node_id = node_id_from_pub(identity.pub);
  return identity;
}

// Both ends of one WebSocket connection over loopback: the dialling side from dial_websocket, the
// other from accept_websocket behind a real HTTP server.
struct WebSocketPair {
  std::unique_ptr<common::http::Server> server;
  std::unique_ptr<WSConn> dialer;
  std::unique_ptr<WSConn> acceptor;
};

inline WebSocketPair make_websocket_pair() {
  WebSocketPair pair;
  std::promise<std::unique_ptr<WSConn>> accepted;
  auto server = common::http::Server::start({}, [&](common::http::Exchange& exchange) {
    auto ws = accept_websocket(exchange);
    EXPECT_TRUE(ws) << ws.error().message();
    accepted.set_value(ws ? std::move(*ws) : nullptr);
  });
  EXPECT_TRUE(server);
  pair.server = std::move(*server);
  auto dialed = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws", pair.server->port()), common::testing::kPatience);
  EXPECT_TRUE(dialed) << dialed.error().message();
  pair.dialer = std::move(*dialed);
  pair.acceptor = accepted.get_future().get();
  return pair;
}

// Both ends of one TCP connection over loopback.
inline std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<common::net::Conn>> tcp_pair() {
  auto listener = common::net::Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(listener);
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto dialed = common::net::dial("127.0.0.1", (*listener)->port(), std::chrono::seconds(10));
  EXPECT_TRUE(dialed);
  auto other = accepted.get();
  EXPECT_TRUE(other);
  return {std::move(*dialed), std::move(*other)};
}

// A multiplexer frame's bytes.
inline common::Bytes mux_frame(std::uint8_t type, std::uint32_t id, common::ByteSpan payload) {
  common::ByteWriter out;
  out.u8(type).u32le(id).u32le(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return out.take();
}

using common::testing::eventually;

// A node as the gateway sees one: a client-side session over a dialled WebSocket, introduced by
// a hello stamped `unix_time` (a fresh random nonce unless one is given).
struct TestNode {
  std::shared_ptr<Session> session;

  static TestNode connect(std::uint16_t port, const Identity& identity, std::uint32_t magic, std::uint64_t unix_time,
                          std::optional<HelloNonce> nonce = std::nullopt, common::ByteSpan caps = {},
                          std::string_view addr = {}) {
    auto ws = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws", port), common::testing::kPatience);
    EXPECT_TRUE(ws) << ws.error().message();
    TestNode node{Session::start(std::move(*ws), true)};
    HelloNonce used{};
    if (nonce) {
      used = *nonce;
    } else {
      common::os_random().fill(used);
    }
    auto hello = encode_hello(identity, magic, unix_time, used, caps, addr);
    EXPECT_TRUE(hello);
    EXPECT_TRUE(node.session->send(kFrameHello, 0, *hello));
    return node;
  }

  // Blocks until the gateway ends the session (the way every refusal shows).
  bool refused() {
    auto stream = session->accept();
    return !stream && stream.error().is(common::net::kEndOfStreamError);
  }
};

// A gateway served on 127.0.0.1:0, its waits on a fake clock started at Unix second 1,700,000,000.
struct ServedGateway {
  common::FakeClock clock{common::Time::from_unix(1'700'000'000)};
  Gateway gateway;
  std::unique_ptr<GatewayServer> server;

  explicit ServedGateway(GatewayConfig config, GatewayListenOptions listen = {}) : gateway(std::move(config), clock) {
    if (listen.listen_address.empty()) listen.listen_address = "127.0.0.1:0";
    auto started = GatewayServer::start(gateway, listen, clock);
    EXPECT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  ~ServedGateway() { server->stop(); }

  TestNode connect(const Identity& identity, common::ByteSpan caps = {}, std::string_view addr = {}) {
    return TestNode::connect(server->port(), identity, gateway.config().magic,
                             static_cast<std::uint64_t>(clock.now().unix_seconds()), std::nullopt, caps, addr);
  }
  bool registered(std::size_t count) {
    return eventually([&] { return gateway.mesh_snapshot().size() == count; });
  }
  // The answer to one GET, status line and body.
  std::string get(std::string_view target) {
    auto conn = common::net::dial("127.0.0.1", server->port(), std::chrono::seconds(10));
    EXPECT_TRUE(conn);
    EXPECT_TRUE((*conn)->write_all(common::as_bytes(fmt::format("GET {} HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n", target))));
    std::string answer;
    common::Bytes buffer(4096);
    while (auto n = (*conn)->read_some(buffer)) answer.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    return answer;
  }
};

}  // namespace tarvel::relay::testing
