/*
 * Tests the gateway in two ways: by calling a Gateway object directly, and through a served one
 * that test nodes reach over real loopback sockets. A node connects, sends a signed hello, is
 * counted and registered, and can then ping, ask for the directory or open streams that the
 * gateway bridges to another node. Time stands on a fake clock in nearly all tests, so windows,
 * uptimes and budgets can be checked to the second. Sessions register and end on the gateway's
 * threads, so tests wait for the expected count before they take the next step.
 */
#include "tarvel/relay/gateway.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "common/tls_test_support.h"
#include "tarvel/relay/gateway_server.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using common::ByteSpan;
using testing::ServedGateway;
using testing::TestNode;
using namespace std::chrono_literals;
using common::testing::error_of;

constexpr std::uint32_t kMagic = 4107446721;  // mainnet's 0xF4D2A9C1
// The literal times in the checks below count from this instant: 1'700'000'007, for example, is a
// session registered seven seconds later.
const common::Time kStart = common::Time::from_unix(1'700'000'000);

// The answer must contain the blank line that ends the headers; the body starts four bytes after
// that match begins.
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// Reads from `stream` until `n` bytes or its end.
Bytes read_up_to(common::net::Conn& stream, std::size_t n) {
  Bytes out;
  Bytes buffer(65536);
  // Asks for no more than is still missing, so bytes beyond `n` stay in the stream for the next
  // call. Tests depend on this when they read a status record first and bridged data afterwards.
  // Any error ends the loop, and the caller sees it as a short result.
  while (out.size() < n) {
    auto got = stream.read_some(std::span(buffer).first(std::min(buffer.size(), n - out.size())));
    if (!got) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return out;
}

// Blocks until something arrives. Only a proper end of stream counts: a data byte, which is
// consumed, or any other error gives false.
bool at_end(common::net::Conn& stream) {
  Bytes one(1);
  auto n = stream.read_some(one);
  return !n && n.error().is(common::net::kEndOfStreamError);
}

TEST(Gateway, MeshAndBannerRoutes) {
  ServedGateway served(gateway_command_defaults(kMagic));
  const std::string empty = served.get("/api/mesh");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(empty.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(body_of(empty), R"({"magic":4107446721,"nodes":[]})");
  const std::string banner = served.get("/anything?x");
  EXPECT_NE(banner.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(body_of(banner), "tarvel relay gateway\nendpoints: /ws, /api/mesh\n");

  const Identity node = testing::test_identity(1);
  auto a = served.connect(node);
  ASSERT_TRUE(served.registered(1));
  // Moves the clock after registration, so the uptime must grow to 5 while the connection time
  // stays at the start.
  served.clock.advance(5s);
  const auto mesh = boost::json::parse(body_of(served.get("/api/mesh")));
  const auto& entry = mesh.at("nodes").at(0);
  EXPECT_EQ(entry.at("node_id").as_string(), common::to_hex(node.node_id));
  EXPECT_EQ(entry.at("ip").as_string(), "127.0.0.1");
  EXPECT_EQ(entry.at("streams").as_int64(), 0);
  EXPECT_EQ(entry.at("connected_at").as_int64(), 1'700'000'000);
  EXPECT_EQ(entry.at("uptime_sec").as_int64(), 5);
  // Key order is compared in the raw text, because lookups by name in the parsed value cannot show
  // it.
  const std::string text = body_of(served.get("/api/mesh"));
  EXPECT_LT(text.find("\"node_id\""), text.find("\"ip\""));
  EXPECT_LT(text.find("\"connected_at\""), text.find("\"uptime_sec\""));
  a.session->close();
}

TEST(Gateway, WebSocketPathMustNotShadowTheOtherRoutes) {
  Gateway gateway(GatewayConfig{});
  for (std::string path : {"/", "/api/mesh"}) {
    // Port 0 is free to open, so the path is the only possible reason for the refusal.
    auto refused = GatewayServer::start(gateway, {"127.0.0.1:0", path, "", ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay: ws path must differ from / and /api/mesh");
  }
}

// Signs a hello of `identity` at `unix_time` with `nonce`.
Bytes hello_at(const Identity& identity, std::uint64_t unix_time, HelloNonce nonce = {1}) {
  // A hello that differs only in its nonce counts as a new one, so tests vary the nonce to get
  // past the replay check.
  auto hello = encode_hello(identity, kMagic, unix_time, nonce);
  EXPECT_TRUE(hello);
  return *hello;
}

TEST(Gateway, SessionHelloChecksBeyondTheLayout) {
  common::FakeClock clock(kStart);
  const Identity node = testing::test_identity(1);
  const std::uint64_t now = 1'700'000'000;
  GatewayConfig config;
  config.magic = kMagic;
  Gateway gateway(config, clock);

  struct Case {
    std::string_view name;
    Bytes hello;
    std::string_view error;  // empty: accepted
  };
  // The rows run in order against one gateway that remembers what it accepted, so the replay row
  // needs the fresh row before it. The window includes its edge: with the clock standing still,
  // 600 s off passes in both directions and 601 s does not.
  const Case cases[] = {
      {"layout refusal first", Bytes(57, 0), "relay: short hello"},
      {"600 s ahead", hello_at(node, now + 600, {2}), ""},
      {"600 s behind", hello_at(node, now - 600, {3}), ""},
      {"601 s ahead", hello_at(node, now + 601, {4}), "relay: hello time skew"},
      {"601 s behind", hello_at(node, now - 601, {5}), "relay: hello time skew"},
      {"fresh", hello_at(node, now, {6}), ""},
      {"the same hello again", hello_at(node, now, {6}), "relay: hello replayed"},
      {"another nonce", hello_at(node, now, {7}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = gateway.check_session_hello(c.hello);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  // Once its time has left the window the pair is forgotten; the hello is too old by then anyway.
  clock.advance(1201s);
  // The step of 1201 s also outlasts the hello dated 600 s ahead, which stays inside the window
  // for 1200 s. The answer is the skew error, not the replay error.
  EXPECT_EQ(error_of(gateway.check_session_hello(hello_at(node, now, {6}))).message(), "relay: hello time skew");

  GatewayConfig narrow = config;
  // The announcement skew also sets the hello window: here 30 s off passes and 31 s is refused.
  narrow.announce_skew = 30s;
  Gateway strict(narrow, clock);
  // The clock's present time after the advance above; the hellos from here on are dated around it.
  const std::uint64_t later = now + 1201;
  EXPECT_TRUE(strict.check_session_hello(hello_at(node, later + 30)));
  EXPECT_EQ(error_of(strict.check_session_hello(hello_at(node, later + 31, {9}))).message(), "relay: hello time skew");

  GatewayConfig gated = config;
  // Eight bits of work means that the first byte of the hash is zero. A first byte of 1 has seven
  // leading zero bits and so falls short by exactly one.
  gated.pow_bits = 8;
  gated.acl = ACL{{node.node_id}, {node.node_id}};
  Gateway guarded(gated, clock);
  HelloNonce zero_byte{};
  HelloNonce one_byte{};
  bool found_zero = false;
  bool found_one = false;
  // Looks for one nonce on each side of the limit. A given first byte turns up about once in 256
  // hashes, so this ends after some hundreds of tries.
  for (std::uint64_t counter = 0; !(found_zero && found_one); ++counter) {
    HelloNonce nonce;
    common::store_le64(nonce.data(), counter);
    common::ByteWriter input;
    // The hash covers the node id, the hello's time and the nonce, so the nonces found here fit
    // only this node at `later`. Changing either one calls for a new search.
    input.bytes(node.node_id).u64le(later).bytes(nonce);
    const std::uint8_t first = primitives::sha256(input.view())[0];
    if (first == 0 && !found_zero) zero_byte = nonce, found_zero = true;
    if (first == 1 && !found_one) one_byte = nonce, found_one = true;
  }
  EXPECT_EQ(error_of(guarded.check_session_hello(hello_at(node, later, one_byte))).message(),
            "relay: hello proof of work too weak");
  // Enough work: the access lists decide, and an id in both lists is refused.
  EXPECT_EQ(error_of(guarded.check_session_hello(hello_at(node, later, zero_byte))).message(),
            "relay: node not allowed");
  // With the first list empty, a node is accepted as long as the second list does not name it.
  gated.acl = ACL{{}, {testing::test_identity(2).node_id}};
  Gateway open_list(gated, clock);
  EXPECT_TRUE(open_list.check_session_hello(hello_at(node, later, zero_byte)));
}

TEST(Gateway, HelloMemoryHoldsServedHellosAndForgetsTheNearestExpiryWhenFull) {
  common::FakeClock clock(kStart);
  const Identity node = testing::test_identity(1);
  const Identity denied = testing::test_identity(2);
  const std::uint64_t now = 1'700'000'000;
  GatewayConfig config;
  config.magic = kMagic;
  config.acl = ACL{{}, {denied.node_id}};
  // Room for two is the smallest size at which the test can tell the dropped hello from one that
  // stays.
  config.remembered_hellos = 2;
  Gateway gateway(config, clock);
  // The three times lie 10 s apart, so this hello leaves the 600 s window first and is the one to
  // go when room runs out.
  const Bytes oldest = hello_at(node, now - 10, {1});
  const Bytes middle = hello_at(node, now, {2});
  const Bytes newest = hello_at(node, now + 10, {3});
  ASSERT_TRUE(gateway.check_session_hello(oldest));
  ASSERT_TRUE(gateway.check_session_hello(middle));
  // A refused hello takes no room: both served ones are still remembered.
  EXPECT_EQ(error_of(gateway.check_session_hello(hello_at(denied, now + 20, {4}))).message(),
            "relay: node not allowed");
  EXPECT_EQ(error_of(gateway.check_session_hello(oldest)).message(), "relay: hello replayed");
  EXPECT_EQ(error_of(gateway.check_session_hello(middle)).message(), "relay: hello replayed");
  // A third served hello pushes out the one nearest the window's edge.
  ASSERT_TRUE(gateway.check_session_hello(newest));
  EXPECT_EQ(error_of(gateway.check_session_hello(middle)).message(), "relay: hello replayed");
  EXPECT_EQ(error_of(gateway.check_session_hello(newest)).message(), "relay: hello replayed");
  // This check has to come last: an accepted hello is remembered again, which changes what the
  // full memory holds.
  EXPECT_TRUE(gateway.check_session_hello(oldest));
}

TEST(Gateway, RefusedOrMissingHelloClosesTheSessionAndRegistersNothing) {
  ServedGateway served(gateway_command_defaults(kMagic));
  const Identity node = testing::test_identity(1);
  // The magic is off by one while the time is good, so the refusal can only come from the magic.
  auto wrong_magic = TestNode::connect(served.server->port(), node, kMagic + 1, 1'700'000'000);
  EXPECT_TRUE(wrong_magic.refused());

  // Dialled by hand, because this session must never send a hello.
  auto ws = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws", served.server->port()), common::testing::kPatience);
  ASSERT_TRUE(ws);
  TestNode silent{Session::start(std::move(*ws), true)};
  // Both sleepers must be in place before the clock moves. A hello wait that began after the
  // advance would count its time from there and never run out.
  served.clock.wait_for_sleepers(2);  // the HTTP deadline watcher and the hello wait
  served.clock.advance(15s);
  EXPECT_TRUE(silent.refused());
  EXPECT_TRUE(served.gateway.mesh_snapshot().empty());
}

TEST(Gateway, ClientAddressTrustsForwardingOnlyFromLoopback) {
  struct Case {
    std::string_view remote;
    std::string_view forwarded;  // empty: no header
    std::string_view ip;
  };
  // With a loopback peer, the first entry of the header is taken and trimmed; when that entry is
  // blank, the peer's own address is used. Other peers keep their own address whatever the header
  // says. The port is cut off, and a remote address that has none, such as "relay", is used as it
  // stands.
  const Case cases[] = {
      {"127.0.0.1:5000", "203.0.113.5, 10.0.0.1", "203.0.113.5"},
      {"[::1]:5000", " 203.0.113.6 ", "203.0.113.6"},
      {"198.51.100.2:5000", "203.0.113.5", "198.51.100.2"},
      {"127.0.0.1:5000", " , 10.0.0.1", "127.0.0.1"},
      {"198.51.100.3:5000", "", "198.51.100.3"},
      {"relay", "203.0.113.5", "relay"},
  };
  for (const Case& c : cases) {
    common::http::Request request;
    request.remote_address = c.remote;
    if (!c.forwarded.empty()) request.headers.add("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(Gateway::client_ip(request), c.ip) << c.remote << " " << c.forwarded;
  }
}

TEST(Gateway, AdmissionCountsPerNodeAndPerAddress) {
  ServedGateway served(gateway_command_defaults(kMagic));
  // Sessions are counted on the gateway's threads, so the number is polled instead of being read
  // once.
  const auto active = [&](std::size_t n) { return testing::eventually([&] { return served.gateway.active_sessions() == n; }); };
  const Identity node = testing::test_identity(1);
  auto first = served.connect(node);
  auto second = served.connect(node);
  // Without this wait the third hello could overtake one of the first two and be admitted in its
  // place.
  ASSERT_TRUE(active(2));
  auto third = served.connect(node);
  EXPECT_TRUE(third.refused());
  EXPECT_EQ(served.gateway.active_sessions(), 2u);
  first.session->close();
  ASSERT_TRUE(active(1));
  auto fourth = served.connect(node);  // admitted once one has ended
  ASSERT_TRUE(active(2));
  second.session->close();
  fourth.session->close();
  // Waits for zero, so that no earlier session takes up one of the address's sixteen places below.
  ASSERT_TRUE(active(0));

  // Sixteen sessions from this address are admitted, the seventeenth refused.
  std::vector<TestNode> nodes;
  // Seeds 10 to 25 give sixteen different nodes, so the limit of two per node plays no part and
  // only the address limit is tested.
  for (std::uint8_t seed = 10; seed < 26; ++seed) nodes.push_back(served.connect(testing::test_identity(seed)));
  ASSERT_TRUE(active(16));
  auto seventeenth = served.connect(testing::test_identity(30));
  EXPECT_TRUE(seventeenth.refused());
  nodes.front().session->close();
  ASSERT_TRUE(active(15));
  // The node refused a moment ago gets in once a place is free, so its refusal left no count
  // behind.
  auto again = served.connect(testing::test_identity(30));
  ASSERT_TRUE(active(16));
  ASSERT_TRUE(served.registered(16));
  for (auto& n : nodes) n.session->close();
  again.session->close();
}

TEST(Gateway, RefusalByNodeLimitRollsBackTheAddressCount) {
  GatewayConfig config = gateway_command_defaults(kMagic);
  config.max_sessions_per_node = 1;
  config.max_sessions_per_ip = 2;
  ServedGateway served(config);
  const auto active = [&](std::size_t n) { return testing::eventually([&] { return served.gateway.active_sessions() == n; }); };
  auto x = served.connect(testing::test_identity(1));
  ASSERT_TRUE(active(1));
  auto x_again = served.connect(testing::test_identity(1));
  // This attempt passes the address limit, with one of two places taken, and fails on the node
  // limit. If its address count were kept, the address would look full and the next node would be
  // refused.
  EXPECT_TRUE(x_again.refused());
  auto y = served.connect(testing::test_identity(2));  // the address has room for exactly one more
  ASSERT_TRUE(active(2));
  // The counterpart of the check above: with two nodes connected the address really is full.
  auto z = served.connect(testing::test_identity(3));
  EXPECT_TRUE(z.refused());
  x.session->close();
  y.session->close();
}

TEST(Gateway, LaterSessionOfANodeKeepsItsRegistration) {
  ServedGateway served(gateway_command_defaults(kMagic));
  const Identity node = testing::test_identity(1);
  auto first = served.connect(node);
  ASSERT_TRUE(served.registered(1));
  served.clock.advance(7s);
  auto second = served.connect(node);
  // Waits for the count and the new connection time together: a count of two alone would not prove
  // that the second session has replaced the first as the node's registration.
  ASSERT_TRUE(testing::eventually([&] {
    return served.gateway.active_sessions() == 2 && served.gateway.mesh_snapshot().at(0).connected_at == 1'700'000'007;
  }));
  first.session->close();
  ASSERT_TRUE(testing::eventually([&] { return served.gateway.active_sessions() == 1; }));
  // The earlier session's end did not unregister the later one.
  ASSERT_EQ(served.gateway.mesh_snapshot().size(), 1u);
  EXPECT_EQ(served.gateway.mesh_snapshot().at(0).connected_at, 1'700'000'007);
  // The pong must carry the same bytes back, which shows that the remaining session still answers
  // and is not just listed.
  const Bytes ping_payload = {1, 2, 3, 4, 5, 6, 7, 8};
  auto pong = second.session->request(kFramePing, kFramePong, ping_payload, 0s);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(*pong, ping_payload);
  second.session->close();
}

// The optional counts tell a list that is missing from the payload apart from one that was sent
// with a count of zero.
struct Directory {
  std::vector<NodeRecord> records;
  std::optional<std::uint32_t> self_count;
  std::vector<GatewayAnnounce> self;
  std::optional<std::uint32_t> map_count;
  std::vector<GatewayMapAnnounce> maps;
};

// A reader for the test's own use: the count and records, then the optional announcement lists.
Directory parse_directory(const Bytes& payload) {
  Directory out;
  common::ByteReader reader(payload);
  const std::uint32_t count = *reader.u32le();
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeRecord record;
    EXPECT_TRUE(reader.read_into(record.node_id));
    const std::uint16_t flags = *reader.u16le();
    const ByteSpan addr = *reader.bytes(*reader.u16le());
    const ByteSpan caps = *reader.bytes(*reader.u16le());
    // Bit 0 says that an address is present and bit 1 that capabilities are, so the flags must
    // agree with the two lengths: 3 when both are there, 0 when neither is.
    EXPECT_EQ(flags, (addr.empty() ? 0 : 1) | (caps.empty() ? 0 : 2));
    record.addr.assign(addr.begin(), addr.end());
    record.caps.assign(caps.begin(), caps.end());
    out.records.push_back(std::move(record));
  }
  // Fewer than four bytes cannot hold a count, so the payload ends here without announcement
  // lists. The self list always comes before the map list.
  if (reader.remaining() < 4) return out;
  out.self_count = *reader.u32le();
  for (std::uint32_t i = 0; i < *out.self_count; ++i) {
    // Announcements vary in length, so each is decoded from the rest of the payload and then
    // skipped by the size the decoder reports.
    auto decoded = decode_gateway_announce(reader.rest());
    EXPECT_TRUE(decoded);
    out.self.push_back(decoded->announce);
    EXPECT_TRUE(reader.skip(decoded->size));
  }
  if (reader.remaining() < 4) return out;
  out.map_count = *reader.u32le();
  for (std::uint32_t i = 0; i < *out.map_count; ++i) {
    auto decoded = decode_gateway_map_announce(reader.rest());
    EXPECT_TRUE(decoded);
    out.maps.push_back(decoded->announce);
    EXPECT_TRUE(reader.skip(decoded->size));
  }
  // Bytes left over after the map list would mean that reader and writer disagree about the
  // layout.
  EXPECT_TRUE(reader.empty());
  return out;
}

// Compares the bytes with a stored answer instead of parsing them back, so a mistake made alike in
// a writer and a reader would still show.
TEST(Gateway, DirectoryRecordsLayoutMatchesKnownAnswer) {
  const auto vectors = testing::load_vectors();
  std::vector<NodeRecord> records;
  for (const auto& record : vectors.at("directory").at("records").as_array()) {
    NodeRecord r;
    const Bytes id = testing::hex_bytes(record.at("node_id"));
    std::copy(id.begin(), id.end(), r.node_id.begin());
    r.addr = std::string(record.at("addr").as_string());
    r.caps = testing::hex_bytes(record.at("caps"));
    records.push_back(std::move(r));
  }
  common::ByteWriter out;
  write_directory_records(out, records);
  EXPECT_EQ(common::to_hex(out.view()), vectors.at("directory").at("encoded").as_string());
}

TEST(Gateway, DirectoryListsEveryOtherNodeAndTheSignedAnnouncements) {
  const Identity a = testing::test_identity(1);
  const Identity b = testing::test_identity(2);
  const Identity c = testing::test_identity(3);
  Identity gateway_key = testing::test_identity(9);
  // Moves the private key out of `gateway_key`, which must not be used for signing afterwards.
  auto identity = std::make_shared<GatewayIdentity>(GatewayIdentity{gateway_key.pub, std::move(gateway_key.priv)});

  GatewayConfig config = gateway_command_defaults(kMagic);
  config.gateway_ident = identity;
  config.broadcast_map = {{"east", "gw-east.example", 1}, {"west", "gw-west.example", 2}};
  ServedGateway served(config);
  const Bytes caps = {1, 0, 0, 0, 1, 0, 0, 0};
  auto node_a = served.connect(a);
  auto node_b = served.connect(b);
  auto node_c = served.connect(c, caps, "192.0.2.1:28444");
  // All three must be registered before the request, since the directory lists only nodes that are
  // connected at that moment.
  ASSERT_TRUE(served.registered(3));

  auto payload = node_a.session->request(kFrameDirectoryRequest, kFrameDirectoryResponse, {}, 0s);
  ASSERT_TRUE(payload) << payload.error().message();
  const Directory directory = parse_directory(*payload);
  ASSERT_EQ(directory.records.size(), 2u);
  // The order of the records is not promised, so each one is recognised by its id. The asking node
  // itself must not be among them.
  for (const NodeRecord& record : directory.records) {
    EXPECT_NE(record.node_id, a.node_id);
    if (record.node_id == b.node_id) {
      EXPECT_TRUE(record.addr.empty() && record.caps.empty());
    } else {
      EXPECT_EQ(record.node_id, c.node_id);
      EXPECT_EQ(record.addr, "192.0.2.1:28444");
      EXPECT_EQ(record.caps, caps);
    }
  }
  // A map but no advertised URL: no self announcement (count 0), then the one map.
  EXPECT_EQ(directory.self_count, 0u);
  ASSERT_EQ(directory.map_count, 1u);
  EXPECT_TRUE(directory.maps[0].verify(kMagic, 0s, served.clock.now()));
  EXPECT_EQ(directory.maps[0].entries.size(), 2u);
  EXPECT_EQ(common::ByteSpan(directory.maps[0].gw_pub).size(), identity->pub.size());

  // A second request on the same session is answered too.
  auto again = node_b.session->request(kFrameDirectoryRequest, kFrameDirectoryResponse, {}, 0s);
  ASSERT_TRUE(again);
  auto twice = node_b.session->request(kFrameDirectoryRequest, kFrameDirectoryResponse, {}, 0s);
  ASSERT_TRUE(twice);
  EXPECT_EQ(parse_directory(*twice).records.size(), 2u);
  for (auto* n : {&node_a, &node_b, &node_c}) n->session->close();
}

TEST(Gateway, DirectoryAnnouncementsFollowTheIdentityAndSettings) {
  Identity gateway_key = testing::test_identity(9);
  auto identity = std::make_shared<GatewayIdentity>(GatewayIdentity{gateway_key.pub, std::move(gateway_key.priv)});
  common::FakeClock clock(kStart);
  GatewayConfig config;
  config.magic = kMagic;
  const NodeId nobody{};
  {
    Gateway bare(config, clock);
    // Without an identity there is nothing to sign with: the answer is just a record count of
    // zero, with no list counts after it.
    EXPECT_EQ(bare.directory_response(nobody), (Bytes{0, 0, 0, 0}));
  }
  config.gateway_ident = identity;
  config.advertise_url = " wss://gw.example/ws ";
  {
    Gateway self_only(config, clock);
    const Directory directory = parse_directory(self_only.directory_response(nobody));
    ASSERT_EQ(directory.self.size(), 1u);
    // The spaces around the configured URL are gone in the signed announcement.
    EXPECT_EQ(directory.self[0].url, "wss://gw.example/ws");
    EXPECT_EQ(directory.self[0].unix_sec, 1'700'000'000u);
    // The payload ends after the self list: a missing map leaves out even its count, whereas a
    // missing self announcement is sent as a zero when a map follows.
    EXPECT_FALSE(directory.map_count);
  }
  config.broadcast_map = {{"a", "h", 0}};
  Gateway both(config, clock);
  const Directory directory = parse_directory(both.directory_response(nobody));
  EXPECT_EQ(directory.self.size(), 1u);
  EXPECT_EQ(directory.maps.size(), 1u);
}

TEST(Gateway, DirectoryAndPingTasksEndAfterADayWithoutRequests) {
  ServedGateway served(gateway_command_defaults(kMagic));
  const Identity node = testing::test_identity(1);
  auto ws = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws", served.server->port()), common::testing::kPatience);
  ASSERT_TRUE(ws);
  // The node's control waits run on the gateway's fake clock too.
  TestNode client{Session::start(std::move(*ws), true, served.clock)};
  auto hello = encode_hello(node, kMagic, static_cast<std::uint64_t>(kStart.unix_seconds()), {1});
  ASSERT_TRUE(hello && client.session->send(kFrameHello, 0, *hello));
  ASSERT_TRUE(served.registered(1));
  const Bytes clock_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  auto pong = client.session->request(kFramePing, kFramePong, clock_bytes, 0s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, clock_bytes);

  // On the clock: the HTTP server's deadline watcher and the two tasks. A day without a request
  // ends the tasks; the session stays.
  served.clock.wait_for_sleepers(3);
  served.clock.advance(24h);
  // The one sleeper left is the HTTP watcher, so both tasks are gone.
  ASSERT_TRUE(testing::eventually([&] { return served.clock.sleepers() == 1; }));
  for (const auto& [request, answer] :
       {std::pair{kFramePing, kFramePong}, std::pair{kFrameDirectoryRequest, kFrameDirectoryResponse}}) {
    // The second sleeper is most often the request's wait, but may be a watcher going back to sleep
    // while a task thread has not yet run; the clock then steps on until the request gives up.
    std::optional<common::Result<Bytes>> unanswered;
    std::atomic<bool> returned = false;
    // The request blocks until the clock moves, so it runs on its own thread while the test moves
    // the clock. If a check fails and the test returns early, the thread's destructor requests a
    // stop, which closes the session and lets the join finish.
    std::jthread asking([&](std::stop_token stop) {
      std::stop_callback ending(stop, [&] { client.session->close(); });  // the session's end ends the wait
      unanswered = client.session->request(request, answer, {}, 0s);
      returned = true;
    });
    served.clock.wait_for_sleepers(2);
    served.clock.advance(5s);
    ASSERT_TRUE(testing::eventually([&] {
      if (!returned) served.clock.advance(1s);
      return returned.load();
    }));
    // Joined before the result is read, because the thread writes it.
    asking.join();
    ASSERT_FALSE(*unanswered);
    // A time-out, not an ended session: the node stays connected, and nobody answers this request
    // any more.
    EXPECT_EQ(unanswered->error().message(), "relay: control timeout");
  }
  EXPECT_EQ(served.gateway.mesh_snapshot().size(), 1u);
  client.session->close();
}

TEST(Gateway, StreamsBeyondTheLimitGetStatusThree) {
  GatewayConfig config = gateway_command_defaults(kMagic);
  ServedGateway served(config);
  auto node = served.connect(testing::test_identity(1));
  ASSERT_TRUE(served.registered(1));
  // Polls the stream count the gateway reports for this node; an empty mesh does not match any
  // count.
  const auto streams_counted = [&](std::int64_t n) {
    return testing::eventually([&] {
      auto mesh = served.gateway.mesh_snapshot();
      return !mesh.empty() && mesh[0].streams == n;
    });
  };
  // A stream counts from its first byte until its bridge ends; a half-written open record keeps
  // the bridge waiting. Streams go out in batches that the gateway's accept queue can hold.
  std::vector<std::shared_ptr<Stream>> open;
  const auto open_batches = [&] {
    for (int i = 1; i <= 64; ++i) {
      open.push_back(node.session->open());
      // Sends just the type byte of an open record, which is enough to be counted and too little
      // to be bridged.
      ASSERT_TRUE(open.back()->write_all(Bytes{kRecordOpen}));
      if (i % 16 == 0) {
        ASSERT_TRUE(streams_counted(i));
      }
    }
  };
  // Fills the node's limit of 64 streams, so the next one is the 65th.
  open_batches();
  auto extra = node.session->open();
  ASSERT_TRUE(extra->write_all(Bytes{kRecordOpen}));
  // A status record with status 3: type 0x21, length 1 in four little-endian bytes, then the
  // status. The stream ends right after it.
  EXPECT_EQ(read_up_to(*extra, 6), (Bytes{0x21, 1, 0, 0, 0, 3}));
  EXPECT_TRUE(at_end(*extra));
  for (auto& stream : open) stream->close();
  ASSERT_TRUE(streams_counted(0));
  open.clear();
  // A second full round shows that every place came back when its bridge ended; a single lost one
  // would keep the count from reaching 64.
  open_batches();
  for (auto& stream : open) stream->close();
  node.session->close();
}

TEST(Gateway, BridgesAnOpenerToItsTargetInBothDirections) {
  ServedGateway served(gateway_command_defaults(kMagic));
  const Identity a = testing::test_identity(1);
  const Identity b = testing::test_identity(2);
  auto node_a = served.connect(a);
  auto node_b = served.connect(b);
  ASSERT_TRUE(served.registered(2));

  // An unknown target: status 1, then the end.
  auto lost = node_a.session->open();
  ASSERT_TRUE(lost->write_all(encode_open_record(testing::test_identity(3).node_id)));
  EXPECT_EQ(read_up_to(*lost, 6), (Bytes{0x21, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(at_end(*lost));
  // Malformed open records: closed without a status.
  Bytes kind_two = encode_open_record(b.node_id);
  kind_two[5] = 2;
  // A payload of the bare 32-byte id, without the kind byte that an open record puts before it.
  Bytes payload_32 = encode_record(kRecordOpen, ByteSpan(b.node_id));
  for (const Bytes& bad : {kind_two, payload_32}) {
    auto stream = node_a.session->open();
    ASSERT_TRUE(stream->write_all(bad));
    EXPECT_TRUE(at_end(*stream));
  }

  auto x = node_a.session->open();
  ASSERT_TRUE(x->write_all(encode_open_record(b.node_id)));
  auto y = node_b.session->accept();
  ASSERT_TRUE(y);
  // What the target reads first: type 0x22, a length of 32 in four little-endian bytes, then the
  // opener's id. That makes 37 bytes, the number later checks read to get past it.
  Bytes preamble = {0x22, 0x20, 0, 0, 0};
  preamble.insert(preamble.end(), a.node_id.begin(), a.node_id.end());
  EXPECT_EQ(read_up_to(**y, preamble.size()), preamble);
  EXPECT_EQ(read_up_to(*x, 6), (Bytes{0x21, 1, 0, 0, 0, 0}));

  Bytes forward(300'000);
  Bytes backward(200'000);
  // The repeating patterns differ between the two directions, so lost, shifted or swapped data
  // shows up in the comparison.
  for (std::size_t i = 0; i < forward.size(); ++i) forward[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < backward.size(); ++i) backward[i] = static_cast<std::uint8_t>(i * 13);
  // Written from a second thread because nobody reads this data until the target's own write below
  // has returned; on one thread the two large writes could wait for each other.
  std::jthread writer([&](std::stop_token stop) {
    std::stop_callback closing(stop, [&] { x->close(); });  // a writer nobody reads any more ends with its stream
    ASSERT_TRUE(x->write_all(forward));
  });
  ASSERT_TRUE((*y)->write_all(backward));
  EXPECT_EQ(read_up_to(**y, forward.size()), forward);
  // Leaves the last byte unread on purpose, so that there is still data under way when the target
  // closes.
  EXPECT_EQ(read_up_to(*x, backward.size() - 1), Bytes(backward.begin(), backward.end() - 1));
  // The target closes: the opener reads what was forwarded before, then the end.
  (*y)->close();
  EXPECT_EQ(read_up_to(*x, 1), Bytes{backward.back()});
  EXPECT_TRUE(at_end(*x));
  // The bridge is taken down on the gateway's side after both streams end, so the counts reach
  // zero a little later.
  ASSERT_TRUE(testing::eventually([&] {
    for (const MeshNode& n : served.gateway.mesh_snapshot()) {
      if (n.streams != 0) return false;
    }
    return true;
  }));

  // A node may name itself: the bridge runs between two streams of its own session.
  auto to_self = node_a.session->open();
  ASSERT_TRUE(to_self->write_all(encode_open_record(a.node_id)));
  auto from_self = node_a.session->accept();
  ASSERT_TRUE(from_self);
  // The 37-byte preamble comes first here too, naming the node's own id as the opener.
  EXPECT_EQ(read_up_to(**from_self, 37).size(), 37u);
  EXPECT_EQ(read_up_to(*to_self, 6), (Bytes{0x21, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(to_self->write_all(common::as_bytes("me")));
  EXPECT_EQ(read_up_to(**from_self, 2), (Bytes{'m', 'e'}));
  node_a.session->close();
  node_b.session->close();
}

TEST(Gateway, ByteBudgetCutsADirectionWithoutWaiting) {
  GatewayConfig config = gateway_command_defaults(kMagic);  // 1 MiB/s per node, 2 MiB/s per address
  ServedGateway served(config);
  const Identity a = testing::test_identity(1);
  const Identity b = testing::test_identity(2);
  auto node_a = served.connect(a);
  auto node_b = served.connect(b);
  ASSERT_TRUE(served.registered(2));
  auto x = node_a.session->open();
  ASSERT_TRUE(x->write_all(encode_open_record(b.node_id)));
  auto y = node_b.session->accept();
  ASSERT_TRUE(y);
  // Reads past the preamble, so that only forwarded data is measured below.
  ASSERT_EQ(read_up_to(**y, 37).size(), 37u);

  // The clock stands still: one second's budget passes, then the direction is cut.
  const Bytes two_mib(2 * 1024 * 1024, 0x42);
  // Twice the node's budget for one second. The budget of the address would cover it, so the cut
  // must come from the node's.
  ASSERT_TRUE(x->write_all(two_mib));
  const Bytes received = read_up_to(**y, two_mib.size());
  // Data is forwarded in pieces, and the cut comes at the first one that no longer fits. The total
  // therefore stays within 1,048,576 bytes and falls short of it by less than one piece.
  EXPECT_LE(received.size(), 1024u * 1024);
  EXPECT_GT(received.size(), 1024u * 1024 - kBridgePieceBytes);
  // The target sees an ordinary end of stream, not some other error.
  EXPECT_TRUE(at_end(**y));
  node_a.session->close();
  node_b.session->close();
}

TEST(Gateway, StoppingTheServerEndsEverySession) {
  auto served = std::make_unique<ServedGateway>(gateway_command_defaults(kMagic));
  auto a = served->connect(testing::test_identity(1));
  auto b = served->connect(testing::test_identity(2));
  ASSERT_TRUE(served->registered(2));
  auto x = a.session->open();
  ASSERT_TRUE(x->write_all(encode_open_record(testing::test_identity(2).node_id)));
  // Once the target has its stream the bridge exists, so the stop below has to end a live bridge
  // as well as two sessions.
  ASSERT_TRUE(b.session->accept());
  served->server->stop();
  EXPECT_TRUE(a.refused());
  EXPECT_TRUE(b.refused());
  EXPECT_TRUE(served->gateway.mesh_snapshot().empty());
}

TEST(Gateway, SlowRequestsAreClosedBeforeAnyTakeover) {
  common::FakeClock fake(kStart);
  common::testing::SleepCountingClock clock(fake);  // its one looping sleeper: the HTTP deadline watcher
  Gateway gateway(gateway_command_defaults(kMagic), clock);
  auto server = GatewayServer::start(gateway, {"127.0.0.1:0", "", "", ""}, clock);
  ASSERT_TRUE(server);
  auto conn = common::net::dial("127.0.0.1", (*server)->port(), 10s);
  ASSERT_TRUE(conn);
  // The blank line that ends the headers is never sent, so the request stays incomplete and no
  // WebSocket takeover can happen.
  ASSERT_TRUE((*conn)->write_all(common::as_bytes("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n")));
  const auto started = fake.steady_now();
  std::atomic<bool> closed = false;
  common::Duration closed_after{};
  // The read blocks on a real socket while the main thread steps the fake clock. The elapsed time
  // is stored before the flag is set, so it is complete once the flag is seen.
  std::jthread reader([&] {
    Bytes one(1);
    EXPECT_FALSE((*conn)->read_some(one));
    closed_after = fake.steady_now() - started;
    closed = true;
  });
  while (!closed) clock.step_loop(1s);
  reader.join();
  // Only the lower bound is exact: the clock may take further steps before the reader thread
  // notices the close.
  EXPECT_GE(closed_after, 10s);  // not before the header timeout
}

TEST(Gateway, RunServesUntilStoppedAndReturnsListenErrors) {
  Gateway gateway(gateway_command_defaults(kMagic));
  auto busy = common::net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  std::stop_source never;
  // The address is held by the listener above, so listening fails and the call returns without
  // waiting for a stop that never comes.
  auto failed = run_gateway(never.get_token(), gateway, {(*busy)->address(), "", "", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "listen tcp " + (*busy)->address() + ": address already in use");

  std::stop_source stop;
  // Starts out as a failure, so the final check passes only if the call really returned success.
  common::Status result = common::fail("not returned");
  std::jthread running([&] { result = run_gateway(stop.get_token(), gateway, {"127.0.0.1:0", "", "", ""}); });
  // The stop may arrive before or after the server is listening; both must end in a normal return.
  stop.request_stop();
  running.join();
  EXPECT_TRUE(result);
}

TEST(Gateway, ServesNodesOverTls) {
  common::testing::TempDir dir;
  const auto certificate = common::testing::make_test_certificate();
  const auto [cert_file, key_file] = common::testing::write_test_certificate(certificate, dir.path());
  // Uses a WebSocket path other than the default, so this test also covers a configured one.
  ServedGateway served(gateway_command_defaults(kMagic), {"127.0.0.1:0", "/relay", cert_file, key_file});
  common::net::TlsClientOptions tls;
  // The client accepts the test certificate because it is given here as the authority to trust.
  tls.ca_pem = certificate.cert_pem;
  auto ws =
      dial_websocket(fmt::format("wss://localhost:{}/relay", served.server->port()), common::testing::kPatience, &tls);
  ASSERT_TRUE(ws) << ws.error().message();
  auto session = Session::start(std::move(*ws), true);
  const Identity node = testing::test_identity(1);
  // The session was opened without the test node helper, so the hello is sent by hand, dated at
  // the start time of the gateway's clock to fall inside its window.
  ASSERT_TRUE(session->send(kFrameHello, 0, hello_at(node, 1'700'000'000)));
  ASSERT_TRUE(served.registered(1));
  auto pong = session->request(kFramePing, kFramePong, Bytes(8, 1), 0s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, Bytes(8, 1));
  session->close();
}

}  // namespace
}  // namespace tarvel::relay
