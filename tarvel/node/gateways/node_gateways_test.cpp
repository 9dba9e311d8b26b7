#include "tarvel/node/gateways/node_gateways.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/node/rpc/peer_node_test_support.h"
#include "tarvel/node/rpc/status_methods.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/relay_test_support.h"
#include "tarvel/relay/secure_channel.h"

namespace tarvel::gateways {
namespace {

using namespace std::chrono_literals;
using rpc::testing::eventually;
using common::testing::error_of;

TEST(PeerConnOverNet, PassesBytesAndSpeaksThePeerLayersEndErrors) {
  auto pair = common::net::socket_pair();
  ASSERT_TRUE(pair);
  std::shared_ptr<p2p::Conn> near = as_peer_conn(std::move(pair->first));
  std::shared_ptr<p2p::Conn> far = as_peer_conn(std::move(pair->second));
  ASSERT_TRUE(near->write(common::as_bytes("verack")));
  std::array<std::uint8_t, 6> got{};
  ASSERT_TRUE(p2p::read_full(*far, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "verack");
  EXPECT_EQ(far->remote_address(), "socketpair");

  near->close();
  const auto ended = far->read_some(got);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(p2p::kEofError)) << ended.error().message();
  const auto closed = near->read_some(got);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(p2p::kClosedError)) << closed.error().message();
  EXPECT_TRUE(error_of(near->write(common::as_bytes("x"))).is(p2p::kClosedError));
}

// A stream that takes each write whole and counts the writes; the `hold_at`th waits until released.
// The test tells it when the write it made returned.
class PieceStream final : public common::net::Conn {
 public:
  explicit PieceStream(std::size_t hold_at) : hold_at_(hold_at) {}

  common::Result<std::size_t> read_some(std::span<std::uint8_t>) override {
    return common::fail(common::net::kEndOfStreamError);
  }
  common::Status read_full(std::span<std::uint8_t>) override { return common::fail(common::net::kEndOfStreamError); }
  common::Status write_all(std::span<const common::ByteSpan> pieces) override {
    std::size_t size = 0;
    for (const common::ByteSpan piece : pieces) size += piece.size();
    std::unique_lock lock(mu_);
    sizes_.push_back(size);
    changed_.notify_all();
    changed_.wait(lock, [&] { return sizes_.size() != hold_at_ || released_; });
    return {};
  }
  void close() override {}
  std::string remote_address() const override { return "relay:0123456789ab"; }
  std::string local_address() const override { return "relay"; }

  // Blocks until the held write has come: false when the test's write returned first.
  bool wait_held() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return sizes_.size() >= hold_at_ || returned_; });
    return sizes_.size() >= hold_at_;
  }
  void write_returned() {
    std::lock_guard lock(mu_);
    returned_ = true;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  const std::size_t hold_at_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::size_t> sizes_;  // of each write, in order
  bool released_ = false;
  bool returned_ = false;  // the test's write returned
};

// A relayed peer's connection hands its stream a large frame in pieces of 64 KiB, and counts each
// piece the stream took as it takes it: a relayed peer that reads slowly shows what it took before
// the frame's end, as a TCP peer's socket does, and is not judged by whole writes alone.
TEST(WhatPeersAreOwed, ARelayedConnectionCountsEachPieceItsStreamTook) {
  auto stream = std::make_shared<PieceStream>(/*hold_at=*/3);
  std::shared_ptr<p2p::Conn> conn = as_peer_conn(stream);
  const common::Bytes frame(2 * kWritePiece + kWritePiece / 2 + 7, 0x5A);
  std::thread writer([&] {
    EXPECT_TRUE(conn->write(frame));
    stream->write_returned();
  });
  EXPECT_TRUE(stream->wait_held()) << "no third write";
  EXPECT_EQ(conn->bytes_accepted(), 2 * kWritePiece) << "two pieces taken, the third under way";
  stream->release();
  writer.join();
  EXPECT_EQ(stream->sizes(), (std::vector<std::size_t>{kWritePiece, kWritePiece, kWritePiece / 2 + 7}));
  EXPECT_EQ(conn->bytes_accepted(), frame.size());
}

// End to end over a real gateway on 127.0.0.1: node N keeps a link to it; a second node bridges
// to N through the gateway, runs the end-to-end channel and the peer handshake over it, shows in
// N's "getpeers" as an inbound "relay:<12 hex>" peer, and the transaction it pushes reaches N's pool.
TEST(NodeGateways, ABridgedPeerReachesThePeerNodeAsAnInboundPeer) {
  rpc::testing::PoolNode n, opener_node;
  const std::uint32_t magic = n.harness.params().magic;

  relay::GatewayConfig config = relay::gateway_command_defaults(magic);
  relay::testing::ServedGateway served(std::move(config));
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", served.server->port());

  // N's links run on a clock of their own that shows the gateway's wall time, so the test moves
  // only them.
  common::FakeClock links_clock(served.clock.now());
  std::mutex lines_mu;
  std::vector<std::string> lines;
  common::Logger log([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  const auto logged = [&](const std::string& line) {
    std::lock_guard lock(lines_mu);
    return std::ranges::find(lines, line) != lines.end();
  };

  common::testing::TempDir dir;
  auto identity = std::make_shared<const relay::Identity>(relay::testing::test_identity(1));
  ASSERT_TRUE(n.node().start());
  auto gateways = NodeGateways::start(n.node(), identity,
                                      {.datadir = dir.path(), .network = "testnet", .magic = magic, .urls = {url}},
                                      links_clock, log);
  links_clock.wait_for_sleepers(1);
  links_clock.advance(relay::kRelayTick);
  ASSERT_TRUE(eventually([&] { return logged("relay connected url=" + url + "\n"); }));
  ASSERT_TRUE(served.registered(1));

  const relay::Identity opener = relay::testing::test_identity(2);
  auto session = served.connect(opener);
  ASSERT_TRUE(served.registered(2));
  std::shared_ptr<common::net::Conn> stream = session.session->open();
  ASSERT_TRUE(stream->write_all(relay::encode_open_record(identity->node_id)));
  common::Bytes status(6);
  ASSERT_TRUE(stream->read_full(status));
  ASSERT_EQ(status, (common::Bytes{0x21, 1, 0, 0, 0, 0})) << "bridged";
  auto channel = relay::secure_wrap(stream, /*initiator=*/true, &opener, magic, opener.node_id, identity->node_id,
                                    served.clock);
  ASSERT_TRUE(channel) << channel.error().message();
  std::jthread outbound = p2p::testing::serve(opener_node.node(), as_peer_conn(*channel), /*inbound=*/false);
  n.harness.events.wait_for("peer handshake ok");
  opener_node.harness.events.wait_for("peer handshake ok");

  const auto peers = rpc::node_peer_table(n.node());
  rpc::MethodTable methods;
  rpc::add_status_methods(methods, {.chain = &n.harness.chain(), .peers = peers.get()});
  rpc::Server server({.addr = "127.0.0.1:0", .token = "tok"}, std::move(methods));
  ASSERT_TRUE(server.start());
  const std::string relayed_name = "relay:" + common::to_hex(common::ByteSpan(opener.node_id).first(6));
  const std::string listed = rpc::testing::rpc_call(server.port(), "tok", "getpeers");
  EXPECT_NE(listed.find(R"({"addr":")" + relayed_name + R"(","inbound":true,)"), std::string::npos) << listed;

  const muroknative::MurokNativeTxV1 tx = rpc::testing::v3_tx(7, 1000);
  ASSERT_TRUE(opener_node.node().submit_murok_native_tx(tx));
  EXPECT_TRUE(eventually([&] { return n.pool->has_tx(muroknative::tx_id(tx)); }));

  server.stop();
  gateways->stop();
  opener_node.node().stop();
  outbound.join();
  n.node().stop();
}

}  // namespace
}  // namespace tarvel::gateways
