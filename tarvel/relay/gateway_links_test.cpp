/*
 * Checks the relay links against scripted gateways on a fake clock, and once against a real
 * gateway on the loopback address. The harness's dialer records each URL it is asked for and hands
 * out the fake link registered under it, so a test decides which dials succeed and what round trip
 * a ping reports. Tests mostly call tick() by hand and then read scores, status, log lines and the
 * dial list. Accept and learning tasks run on threads of the links, so their effects are awaited
 * with a promise or by polling.
 */
#include "tarvel/relay/gateway_links.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/relay_test_support.h"
#include "tarvel/relay/secure_channel.h"

namespace tarvel::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr std::uint32_t kMagic = 4107446721;

// A gateway connection driven by the test: streams are pushed in, the round trip is set.
class FakeLink final : public GatewayLink {
 public:
  // A failed result makes each ping fail, which leaves the URL unmeasured.
  explicit FakeLink(common::Result<common::Duration> rtt = common::fail("relay: bad pong")) : rtt_(std::move(rtt)) {}

  // Blocks until a stream is pushed or the link is closed. The closed flag is looked at first, so
  // streams still queued at that moment are not handed out and the caller sees the end of the
  // session.
  common::Result<AcceptedStream> accept() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !streams_.empty(); });
    if (closed_) return common::fail(common::net::kEndOfStreamError);
    AcceptedStream next = std::move(streams_.front());
    streams_.pop_front();
    return next;
  }
  common::Result<Directory> directory() override {
    std::lock_guard lock(mu_);
    return directory_;
  }
  // Ignores the time-out and answers at once, so a tick never waits here and scores come out as
  // exact numbers.
  common::Result<common::Duration> ping(common::Duration) override {
    std::lock_guard lock(mu_);
    return rtt_;
  }
  // The wake-up matters: stopping the links joins their accept tasks, and one still blocked in
  // accept() would hold that join for good.
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  void push(AcceptedStream stream) {
    std::lock_guard lock(mu_);
    streams_.push_back(std::move(stream));
    changed_.notify_all();
  }
  void set_directory(Directory directory) {
    std::lock_guard lock(mu_);
    directory_ = std::move(directory);
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Guards every field below: the test pushes, sets and closes while a task of the links waits in
  // accept().
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<AcceptedStream> streams_;
  common::Result<common::Duration> rtt_;
  common::Result<Directory> directory_ = common::fail("relay: no directory");
  bool closed_ = false;
};

// Links over fake gateways: a URL dials the link registered for it, any other URL is refused.
struct Harness {
  common::FakeClock clock;
  std::vector<std::string> lines;
  // Guards both `lines` and `dialled`, since the logger and the dialer can run on threads of the
  // links as well as on the test's own.
  std::mutex lines_mu;
  common::Logger log{[this](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  }};
  GatewayBook book;
  GatewayCacheFile cache;
  // The dialer reads this map without a lock, so a test fills it before its first tick or start.
  std::map<std::string, std::shared_ptr<FakeLink>> gateways;
  std::vector<std::string> dialled;
  // Can be set only once: a second relayed connection in the same test would make set_value throw.
  std::promise<std::shared_ptr<common::net::Conn>> relayed;
  std::shared_ptr<const Identity> identity = std::make_shared<const Identity>(testing::test_identity(1));
  // Declared last so that it is destroyed first; the links refer to the book, cache, clock and log
  // above.
  std::unique_ptr<GatewayLinks> links;

  // Zero for the limit and the margin selects the defaults, three gateways and 250 ms.
  explicit Harness(std::vector<std::string> urls, int max_active = 0, common::Duration margin = {},
                   std::filesystem::path cache_path = {})
      : cache(std::move(cache_path), "testnet") {
    GatewayLinksConfig config{identity, kMagic, std::move(urls), max_active, margin};
    links = std::make_unique<GatewayLinks>(
        config,
        [this](const std::string& url) -> common::Result<std::shared_ptr<GatewayLink>> {
          {
            std::lock_guard lock(lines_mu);
            dialled.push_back(url);
          }
          auto found = gateways.find(url);
          if (found == gateways.end()) return common::fail("dial tcp {}: connection refused", url);
          return std::shared_ptr<GatewayLink>(found->second);
        },
        [this](std::shared_ptr<common::net::Conn> conn) { relayed.set_value(std::move(conn)); }, book, cache, clock,
        log);
  }
  // The callbacks capture this harness, so the tasks are joined while all its members still exist.
  ~Harness() { links->stop(); }

  std::shared_ptr<FakeLink> gateway(const std::string& url, common::Result<common::Duration> rtt) {
    return gateways[url] = std::make_shared<FakeLink>(std::move(rtt));
  }
  // Wants exactly one match, so a line logged twice fails just like a missing one.
  bool logged(const std::string& line) {
    std::lock_guard lock(lines_mu);
    return std::ranges::count(lines, line) == 1;
  }
};

// One URL is refused again and again while the other stays connected, so each further dial in the
// list belongs to the refused one.
TEST(GatewayLinks, ScoresFailuresAndBacksOff) {
  Harness h({"ws://b/ws", "ws://a/ws"});
  h.gateway("ws://b/ws", 40ms);
  // The input holds a duplicate, a leading space and an empty string: the space is trimmed, and
  // the duplicate and the empty entry disappear.
  EXPECT_EQ(h.links->ranked({"ws://b/ws", " ws://a/ws", "ws://b/ws", ""}),
            (std::vector<std::string>{"ws://a/ws", "ws://b/ws"}))
      << "equal scores rank by URL text";
  EXPECT_EQ(h.links->score("ws://a/ws"), 1500ms);
  EXPECT_EQ(h.links->status().connected, false);

  // A refused dial does not use up the round: a ranks first and fails, and the same tick goes on
  // to b.
  h.links->tick();
  EXPECT_EQ(h.dialled, (std::vector<std::string>{"ws://a/ws", "ws://b/ws"}));
  EXPECT_TRUE(h.logged("relay dial failed url=ws://a/ws err=dial tcp ws://a/ws: connection refused\n"));
  EXPECT_TRUE(h.logged("relay connected url=ws://b/ws\n"));
  EXPECT_EQ(h.links->score("ws://b/ws"), 40ms) << "no connected bonus at or below 150 ms";
  EXPECT_EQ(h.links->gateway_urls(), (std::vector<std::string>{"ws://b/ws"}));

  // Failure n holds the URL off for 2^min(n,6) s, at most 60 s, and adds 750 ms per failure.
  const common::Duration waits[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // The wait still left is part of the score. After failure 1 that is 1500 + 750 + 2000 = 4250 ms,
  // so the score is read before the clock moves. Failure 6 would give 64 s and is held to 60 s.
  for (int n = 1; n <= 7; ++n) {
    const common::Duration wait = waits[n - 1];
    EXPECT_EQ(h.links->score("ws://a/ws"), 1500ms + 750ms * n + wait) << n;
    h.clock.advance(wait - 1ms);
    h.links->tick();
    EXPECT_EQ(h.dialled.size(), static_cast<std::size_t>(n + 1)) << "dialled early after failure " << n;
    h.clock.advance(1ms);
    h.links->tick();
    EXPECT_EQ(h.dialled.size(), static_cast<std::size_t>(n + 2)) << "not dialled after failure " << n;
  }
  EXPECT_EQ(h.links->score("ws://a/ws"), 1500ms + 750ms * 8 + 60s);
}

TEST(GatewayLinks, StatusCountsAnUnmeasuredClientAs999ms) {
  Harness h({"ws://10.0.0.1:8443/ws", "ws://10.0.0.2/ws"});
  h.book.set_bootstrap_hosts({"10.0.0.2"});
  h.gateway("ws://10.0.0.1:8443/ws", 1000ms);
  auto unmeasured = h.gateway("ws://10.0.0.2/ws", common::fail("relay: bad pong"));
  h.links->tick();
  // A tick opens at most one gateway, so two connected clients need two ticks.
  h.links->tick();
  EXPECT_EQ(h.links->score("ws://10.0.0.2/ws"), 1350ms) << "unmeasured 1.5 s less the connected 150 ms";
  // Status and score treat a missing measurement differently. By score the measured gateway leads,
  // 1000 - 150 = 850 ms against 1350 ms, yet the status picks the unmeasured one, 999 ms against
  // 1000 ms.
  RelayStatus status = h.links->status();
  EXPECT_TRUE(status.connected && status.ok);
  EXPECT_EQ(status.label, "Tarvel-Gateway1") << "999 ms beats 1 s, and the host has a name";
  EXPECT_TRUE(h.links->close_url("ws://10.0.0.2/ws", 0s, ""));
  EXPECT_TRUE(unmeasured->closed());
  EXPECT_FALSE(h.links->close_url("ws://10.0.0.2/ws", 0s, ""));
  EXPECT_EQ(h.links->status().label, "ws://10.0.0.1:8443/ws");
  EXPECT_EQ(h.links->score("ws://10.0.0.2/ws"), 1500ms) << "no cooldown, no failure";
}

// Both limits are strict, and each has a row just past it and a row exactly on it. A connected
// client scores its round trip less 150 ms: 2150 ms gives 2000, above 1500 + 250, so it is
// replaced, while 1900 ms gives 1750, which is equal, so it stays. The first row does not trim
// instead, because that limit is 650 + 250 + 1200 = 2100 ms. In the trim rows the 100 ms client
// gets no bonus, which puts the limit at 1550 ms.
TEST(GatewayLinks, CutsOverAndTrimsOnlyPastStrictMargins) {
  const struct {
    std::string what;
    std::vector<std::pair<std::string, common::Duration>> connected;  // dialled in this order
    std::string closed;  // empty: nothing closed
    std::string line;
  } cases[] = {
      {"worst 2.0 s against a 1.5 s candidate",
       {{"ws://w1/ws", 800ms}, {"ws://w2/ws", 900ms}, {"ws://w3/ws", 2150ms}},
       "ws://w3/ws",
       "relay cutover url=ws://w3/ws reason=better-candidate cooldown=10s\n"},
      {"1.5 s + 250 ms is not below 1.75 s", {{"ws://w1/ws", 800ms}, {"ws://w2/ws", 900ms}, {"ws://w3/ws", 1900ms}}, "", ""},
      {"1,600 ms is more than 100 + 250 + 1,200 ms",
       {{"ws://w1/ws", 100ms}, {"ws://w2/ws", 1750ms}},
       "ws://w2/ws",
       "relay cutover url=ws://w2/ws reason=autotrim cooldown=15s\n"},
      {"1,550 ms is not", {{"ws://w1/ws", 100ms}, {"ws://w2/ws", 1700ms}}, "", ""},
  };
  for (const auto& row : cases) {
    std::vector<std::string> urls;
    for (const auto& [url, rtt] : row.connected) urls.push_back(url);
    // Unmeasured URLs tie at 1.5 s and rank by text, so the three w URLs are dialled first and
    // fill the default limit, leaving z free.
    if (row.connected.size() == 3) urls.push_back("ws://z/ws");  // the free candidate, never measured
    Harness h(urls);
    for (const auto& [url, rtt] : row.connected) h.gateway(url, rtt);
    for (std::size_t i = 0; i < row.connected.size(); ++i) h.links->tick();
    ASSERT_EQ(h.links->gateway_urls().size(), row.connected.size()) << row.what;
    // Drops the connection lines, so that only the tick under test is judged.
    h.lines.clear();
    const std::size_t dials = h.dialled.size();
    h.links->tick();
    if (row.closed.empty()) {
      EXPECT_EQ(h.links->gateway_urls().size(), row.connected.size()) << row.what;
      EXPECT_TRUE(std::ranges::none_of(h.lines, [](const std::string& l) { return l.starts_with("relay cutover"); }))
          << row.what;
      continue;
    }
    EXPECT_TRUE(h.gateways[row.closed]->closed()) << row.what;
    EXPECT_TRUE(h.logged(row.line)) << row.what;
    EXPECT_GT(h.links->score(row.closed), 10s) << row.what << ": the cooldown holds it off";
    if (row.connected.size() == 3) {
      // The same tick dials the first free URL.
      ASSERT_EQ(h.dialled.size(), dials + 1) << row.what;
      // The closed URL is free again as well, but its cooldown keeps it from being the one
      // dialled.
      EXPECT_EQ(h.dialled.back(), "ws://z/ws") << row.what;
    }
  }
}

TEST(GatewayLinks, NamesRelayedPeersByTheSourceId) {
  NodeId source{};
  // The bytes count up from 0a, so the seventh would be 10 and would show if the name took more
  // than six.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(0x0a + i);
  EXPECT_EQ(relayed_peer_name(source), "relay:0a0b0c0d0e0f");
}

TEST(GatewayLinks, WrapsAcceptedStreamsAndDropsALostGateway) {
  Harness h({"ws://g/ws"});
  auto gateway = h.gateway("ws://g/ws", 30ms);
  h.links->tick();
  const Identity opener = testing::test_identity(2);

  // An opener that hangs up mid-handshake costs only its stream.
  auto [silent, silent_far] = *common::net::socket_pair();
  // The far end is closed before the push, so the responder's handshake fails. The accept task
  // must carry on, and the promise must be filled by the next stream.
  silent_far->close();
  gateway->push({std::move(silent), opener.node_id});

  auto [near, far] = *common::net::socket_pair();
  std::shared_ptr<common::net::Conn> far_side = std::move(far);
  gateway->push({std::move(near), opener.node_id});
  // The test plays the opener on this thread while the accept task answers as responder on the
  // other end.
  auto initiator = secure_wrap(far_side, true, &opener, kMagic, opener.node_id, h.identity->node_id);
  ASSERT_TRUE(initiator) << initiator.error().message();
  auto relayed = h.relayed.get_future().get();
  EXPECT_EQ(relayed->remote_address(), relayed_peer_name(opener.node_id));
  EXPECT_EQ(relayed->local_address(), "relay");
  const common::Bytes hello = {'v', 'e', 'r'};
  ASSERT_TRUE((*initiator)->write_all(hello));
  common::Bytes got(3);
  ASSERT_TRUE(relayed->read_full(got));
  EXPECT_EQ(got, hello);

  // The session ends: the client is forgotten with a back-off.
  gateway->close();
  // The accept task notices the end on its own thread, so the change is awaited.
  ASSERT_TRUE(eventually([&] { return !h.links->status().connected; }));
  // The 30 ms measurement is forgotten along with the client, and the loss counts as failure 1:
  // 1500 + 750 + 2000 = 4250 ms.
  EXPECT_EQ(h.links->score("ws://g/ws"), 1500ms + 750ms + 2s);
}

TEST(GatewayLinks, LearnsFromEachNewGatewayAndTicksOnTheClock) {
  common::testing::TempDir dir;
  Harness h({"ws://g/ws"}, 0, {}, gateway_cache_path(dir.path(), "testnet"));
  Identity key = testing::test_identity(9);
  const GatewayIdentity signer{key.pub, common::SecretBytes(key.priv.span())};
  Directory directory;
  directory.maps.push_back(*build_map_announce(&signer, kMagic, {{"East", "east.example", 0}}, h.clock.now()));
  h.gateway("ws://g/ws", 30ms)->set_directory(std::move(directory));

  h.links->start();
  // The loop must already be asleep before the clock moves; otherwise its wake-up time would be
  // counted from after the advance and no tick would come.
  h.clock.wait_for_sleepers(1);
  // Starting does not dial by itself; the first tick comes a full period later.
  EXPECT_TRUE(h.dialled.empty());
  h.clock.advance(kRelayTick);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(h.cache.path()); }));
  {
    std::lock_guard lock(h.lines_mu);
    EXPECT_EQ(h.dialled, (std::vector<std::string>{"ws://g/ws"}));
  }
  // An existing file does not yet prove a readable entry, so the content is awaited too.
  ASSERT_TRUE(eventually([&] { return !h.cache.load().empty(); }));
  EXPECT_EQ(h.cache.load(), (std::vector<GatewayCacheEntry>{{"East", "east.example", h.clock.now().unix_seconds()}}));
  EXPECT_EQ(h.book.host_of("East"), "east.example");
  h.links->stop();
}

// A real gateway on 127.0.0.1: the links connect with the node's identity, learn the gateway's
// map, and a test node that asks the gateway to bridge to this node reaches it as "relay:<id>"
// through the end-to-end channel.
TEST(GatewayLinks, ConnectsToARealGatewayAndAcceptsABridgedPeer) {
  Identity gateway_key = testing::test_identity(9);
  GatewayConfig config = gateway_command_defaults(kMagic);
  config.gateway_ident = std::make_shared<const GatewayIdentity>(
      GatewayIdentity{gateway_key.pub, common::SecretBytes(gateway_key.priv.span())});
  // Gives the loopback host a name, which the status label later shows in place of the URL.
  config.broadcast_map = {{"Loop", "127.0.0.1", 0}};
  testing::ServedGateway served(std::move(config));
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", served.server->port());

  common::testing::TempDir dir;
  GatewayBook book;
  GatewayCacheFile cache(gateway_cache_path(dir.path(), "testnet"), "testnet");
  std::vector<std::string> lines;
  std::mutex lines_mu;
  common::Logger log([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  auto node = std::make_shared<const Identity>(testing::test_identity(1));
  std::promise<std::shared_ptr<common::net::Conn>> relayed;
  GatewayLinks links({node, kMagic, {url}}, client_dialer(node, kMagic, false, served.clock),
                     [&](std::shared_ptr<common::net::Conn> conn) { relayed.set_value(std::move(conn)); }, book, cache,
                     served.clock, log);
  links.tick();
  {
    std::lock_guard lock(lines_mu);
    EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("relay connected url={}\n", url)}));
  }
  ASSERT_TRUE(served.registered(1));
  ASSERT_TRUE(eventually([&] { return !cache.load().empty(); }));
  EXPECT_EQ(cache.load().front().name, "Loop");
  EXPECT_EQ(links.status().label, "Loop");

  const Identity opener = testing::test_identity(2);
  auto opener_node = served.connect(opener);
  ASSERT_TRUE(served.registered(2));
  std::shared_ptr<common::net::Conn> stream = opener_node.session->open();
  ASSERT_TRUE(stream->write_all(encode_open_record(node->node_id)));
  common::Bytes status(6);
  ASSERT_TRUE(stream->read_full(status));
  // A status record: type 0x21, a four-byte little-endian length of 1, then status 0 for a bridge
  // that was made.
  EXPECT_EQ(status, (common::Bytes{0x21, 1, 0, 0, 0, 0}));
  // The six status bytes must be read off before this call, or the handshake would take them for
  // the peer's first bytes.
  auto channel = secure_wrap(stream, true, &opener, kMagic, opener.node_id, node->node_id, served.clock);
  ASSERT_TRUE(channel) << channel.error().message();
  auto conn = relayed.get_future().get();
  EXPECT_EQ(conn->remote_address(), "relay:" + common::to_hex(common::ByteSpan(opener.node_id).first(6)));
  ASSERT_TRUE((*channel)->write_all(common::as_bytes("version")));
  common::Bytes got(7);
  ASSERT_TRUE(conn->read_full(got));
  EXPECT_EQ(got, common::Bytes(common::as_bytes("version").begin(), common::as_bytes("version").end()));
  links.stop();
}

TEST(GatewayLinks, IdlesWithoutIdentityOrUrls) {
  Harness h({});
  h.links->tick();
  EXPECT_TRUE(h.dialled.empty());
  EXPECT_TRUE(h.lines.empty());
}

}  // namespace
}  // namespace tarvel::relay
