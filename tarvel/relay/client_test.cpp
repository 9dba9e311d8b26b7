/*
 * Exercises the node's side of a gateway connection at three depths. The parser tests feed
 * hand-built byte strings to parse_dir_payload and parse_directory_response and compare exact
 * error texts, so the wording and the order of the checks are both pinned. The gateway tests dial
 * a real Gateway through ServedGateway and follow a stream from one node to another. RawGateway
 * instead gives the test the server-side session, through which it sends malformed preambles and
 * pongs.
 */
#include "tarvel/relay/client.h"

#include <gtest/gtest.h>

#include <future>

#include "common/expected_test_support.h"
#include "common/memory_conn_test_support.h"
#include "common/patience_test_support.h"
#include "tarvel/relay/records.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using common::ByteSpan;
using testing::ServedGateway;
using namespace std::chrono_literals;

// Client and gateway must agree on this value. The refusal test dials with kMagic + 1, which still
// fits in 32 bits.
constexpr std::uint32_t kMagic = 4107446721;

// The tests rely on equal seeds giving equal node ids: seed 3 connects a node here and is built
// again later to check the source of a stream.
std::shared_ptr<const Identity> shared_identity(std::uint8_t seed) {
  return std::make_shared<const Identity>(testing::test_identity(seed));
}

std::string url_of(std::uint16_t port) { return fmt::format("ws://127.0.0.1:{}/ws", port); }

// Builds the count fields of the payloads below: le32(1) is the bytes 1, 0, 0, 0.
Bytes le32(std::uint32_t value) {
  common::ByteWriter out;
  out.u32le(value);
  return out.take();
}

// The parts are views. Temporaries such as Bytes{0xee} live until the end of the full expression
// that calls cat, and by then their bytes are copied.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A result that unexpectedly succeeds yields "ok", so a failed comparison shows that the refusal
// was missing.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// A stand-in gateway that hands the test its server-side session, so the test can send what a
// real gateway never would.
struct RawGateway {
  // Set on the server's handler thread and read by the test through its future. One RawGateway
  // serves one connection, since a second set_value would throw.
  std::promise<std::shared_ptr<Session>> accepted;
  std::unique_ptr<common::http::Server> server;

  // The handler captures this, so the object must stay where it was constructed.
  RawGateway() {
    auto started = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      auto ws = accept_websocket(exchange);
      ASSERT_TRUE(ws);
      auto session = Session::start(std::move(*ws), /*is_client=*/false);
      accepted.set_value(session);
      // The session's read loop keeps it alive; the handler returns at its end.
      while (session->accept()) {
      }
    });
    EXPECT_TRUE(started);
    server = std::move(*started);
  }
};

TEST(RelayClient, RecordReaderBoundsThePayload) {
  // A payload of exactly kMaxRecordPayload bytes is still accepted; the second half of the test
  // goes one byte beyond.
  const Bytes at_bound(kMaxRecordPayload, 0x5a);
  common::testing::MemoryConn fits(encode_record(kRecordPreamble, at_bound));
  auto record = read_prefixed(fits);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->payload, at_bound);

  // Just the type and the length are supplied, with no payload. The expected error therefore comes
  // from the length itself, before any attempt to read that many bytes.
  common::testing::MemoryConn over(cat({Bytes{kRecordPreamble}, le32(kMaxRecordPayload + 1)}));
  EXPECT_EQ(error_of(read_prefixed(over)), "relay: bad preamble");
}

TEST(RelayClient, ParsesDirectoryRecords) {
  const NodeId id = testing::test_identity(1).node_id;
  // Flags 0 with non-zero length fields: the fields are passed over and nothing follows them.
  const Bytes bare_record = cat({id, Bytes{0, 0, 5, 0, 7, 0}});
  // 38 is the smallest record: id 32, flags 2, address length 2, caps length 2.
  ASSERT_EQ(bare_record.size(), 38u);
  auto bare = parse_dir_payload(cat({le32(1), bare_record, Bytes{0xee}}));
  ASSERT_TRUE(bare) << bare.error().message();
  ASSERT_EQ(bare->records.size(), 1u);
  // The count takes 4 bytes and the record 38, so 42 are used; the trailing 0xee is left for
  // whatever follows the records.
  EXPECT_EQ(bare->used, 42u);
  EXPECT_EQ(bare->records[0].node_id, id);
  EXPECT_TRUE(bare->records[0].addr.empty() && bare->records[0].caps.empty());

  // Flags 3 announce both fields: address length 3 with "a:1", then caps length 2 with 9 and 8.
  // With the count and the id that makes 4 + 32 + 11 = 47 bytes.
  const Bytes full = cat({le32(1), id, Bytes{3, 0, 3, 0, 'a', ':', '1', 2, 0, 9, 8}});
  auto parsed = parse_dir_payload(full);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->records[0].addr, "a:1");
  EXPECT_EQ(parsed->records[0].caps, (Bytes{9, 8}));
  EXPECT_EQ(parsed->used, full.size());

  // The last three payloads hold 40 or 41 bytes after the count, enough for the 38-byte check at a
  // record's start, so each reaches the later check it is meant for: 4 of 9 address bytes, 1 of 2
  // length bytes, 3 of 4 caps bytes.
  const struct {
    Bytes payload;
    std::string error;
  } refused[] = {
      {Bytes{0, 0, 0}, "relay: bad dirresp"},
      {le32(10'001), "relay: dir too large"},
      {cat({le32(1), ByteSpan(bare_record).first(37)}), "relay: truncated dir record"},
      {cat({le32(1), id, Bytes{1, 0, 9, 0, 'a', 'b', 'c', 'd'}}), "relay: truncated addr"},
      {cat({le32(1), id, Bytes{1, 0, 3, 0, 'a', 'b', 'c', 0}}), "relay: truncated caps len"},
      {cat({le32(1), id, Bytes{2, 0, 0, 0, 4, 0, 1, 2, 3}}), "relay: truncated caps"},
  };
  for (const auto& row : refused) EXPECT_EQ(error_of(parse_dir_payload(row.payload)), row.error) << row.error;
  // A count of 10,000 passes the limit and fails just because no record follows, which fixes the
  // bound between 10,000 and 10,001.
  EXPECT_EQ(error_of(parse_dir_payload(le32(10'000))), "relay: truncated dir record");
}

TEST(RelayClient, ParsesTheAnnouncementLists) {
  Identity key = testing::test_identity(9);
  const GatewayIdentity gateway{key.pub, std::move(key.priv)};
  const common::Time now = common::Time::from_unix(1'700'000'000);
  const Bytes self = *build_self_announce(&gateway, kMagic, "wss://gw.example/ws", now)->encode();
  const Bytes map = *build_map_announce(&gateway, kMagic, {{"east", "gw-east.example", 1}}, now)->encode();

  auto empty = parse_directory_response(le32(0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->node_ids.empty() && empty->announces.empty() && empty->maps.empty());

  // Fewer than 4 bytes where a count is due end the response.
  auto after_records = parse_directory_response(cat({le32(0), Bytes{1, 0, 0}}));
  ASSERT_TRUE(after_records);
  EXPECT_TRUE(after_records->announces.empty());
  // The single byte after the self announcement is too short for the map count, so it ends the
  // response without an error.
  auto after_self = parse_directory_response(cat({le32(0), le32(1), self, Bytes{1}}));
  ASSERT_TRUE(after_self) << after_self.error().message();
  ASSERT_EQ(after_self->announces.size(), 1u);
  EXPECT_EQ(after_self->announces[0].url, "wss://gw.example/ws");
  EXPECT_TRUE(after_self->maps.empty());

  // The same map twice is kept as two entries: the parser does not merge duplicates.
  auto both = parse_directory_response(cat({le32(0), le32(1), self, le32(2), map, map}));
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->maps.size(), 2u);
  EXPECT_TRUE(both->maps[1].verify(kMagic, 0s, now));

  // A list is truncated when no byte is left for a due announcement. In the last row bytes remain
  // but one is missing, so the announcement decoder's own error comes through instead.
  const struct {
    Bytes payload;
    std::string error;
  } refused[] = {
      {cat({le32(0), le32(1'025)}), "relay: gw list too large"},
      {cat({le32(0), le32(2), self}), "relay: truncated gw list"},
      {cat({le32(0), le32(0), le32(1'025)}), "relay: gw map list too large"},
      {cat({le32(0), le32(0), le32(2), map}), "relay: truncated gw map list"},
      {cat({le32(0), le32(1), ByteSpan(self).first(self.size() - 1)}), "relay: bad pq gw announce lengths"},
  };
  for (const auto& row : refused) EXPECT_EQ(error_of(parse_directory_response(row.payload)), row.error) << row.error;
}

TEST(RelayClient, TalksToAGateway) {
  Identity key = testing::test_identity(9);
  GatewayConfig config = gateway_command_defaults(kMagic);
  config.gateway_ident = std::make_shared<GatewayIdentity>(GatewayIdentity{key.pub, std::move(key.priv)});
  config.advertise_url = "ws://gw.example/ws";
  ServedGateway served(config);
  const auto a = shared_identity(1);
  const auto b = shared_identity(2);

  EXPECT_EQ(error_of(Client::dial(url_of(served.server->port()), nullptr, kMagic)), "relay: missing identity");
  // The gateway refuses a hello whose time lies outside its window, so the client is given
  // served.clock.
  auto client_a = Client::dial(url_of(served.server->port()), a, kMagic, {}, served.clock);
  ASSERT_TRUE(client_a) << client_a.error().message();
  auto client_b = Client::dial(url_of(served.server->port()), b, kMagic, {}, served.clock);
  ASSERT_TRUE(client_b);
  // Dialing does not wait for the gateway to take the hello, so both registrations must be
  // confirmed before the directory can be expected to list B.
  ASSERT_TRUE(served.registered(2));

  auto directory = (*client_a)->directory();
  ASSERT_TRUE(directory) << directory.error().message();
  // A's own record is left out of the answer it gets.
  EXPECT_EQ(directory->node_ids, std::vector<NodeId>{b->node_id});
  ASSERT_EQ(directory->announces.size(), 1u);
  EXPECT_EQ(directory->announces[0].url, "ws://gw.example/ws");
  // The hello carried the node's fixed capabilities, which the gateway repeats.
  EXPECT_EQ(served.gateway.directory_records(a->node_id)[0].caps, Bytes(std::begin(kNodeCaps), std::end(kNodeCaps)));

  // The round trip on the node's own clock: the fake clock stands still.
  auto rtt = (*client_a)->ping(0s);
  // A timeout of 0 selects the 2 s default, so the request does not expire at once.
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_EQ(*rtt, 0s);

  // B opens a stream to A through the gateway: A accepts it with B's id as its source.
  auto to_a = testing::TestNode::connect(served.server->port(), *shared_identity(3), kMagic,
                                         static_cast<std::uint64_t>(served.clock.now().unix_seconds()));
  ASSERT_TRUE(served.registered(3));
  auto opened = to_a.session->open();
  ASSERT_TRUE(opened->write_all(encode_open_record(a->node_id)));
  auto inbound = (*client_a)->accept();
  ASSERT_TRUE(inbound) << inbound.error().message();
  EXPECT_EQ(inbound->source, testing::test_identity(3).node_id);
  ASSERT_TRUE(inbound->stream->write_all(common::as_bytes("hi")));
  // The gateway sends the bridged status before it starts copying data, so the opener reads the
  // status record first and "hi" after it, although A has already written.
  auto status = read_prefixed(*opened);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, kRecordStatus);
  Bytes hi(2);
  ASSERT_TRUE(opened->read_full(hi));
  EXPECT_EQ(hi, (Bytes{'h', 'i'}));

  // After close, accept reports the end of the stream.
  (*client_a)->close();
  EXPECT_TRUE(common::testing::error_of((*client_a)->accept()).is(common::net::kEndOfStreamError));
  to_a.session->close();
}

TEST(RelayClient, DialSucceedsAgainstAGatewayThatRefusesTheHello) {
  ServedGateway served(gateway_command_defaults(kMagic));
  // The mismatch in magic makes the gateway end the session without an answer. Dialing still
  // succeeds, and the refusal shows up as a failed ping.
  auto client = Client::dial(url_of(served.server->port()), shared_identity(1), kMagic + 1, {}, served.clock);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE((*client)->ping(5s));
}

TEST(RelayClient, RefusesBadPreamblesAndPongs) {
  RawGateway raw;
  auto client = Client::dial(url_of(raw.server->port()), shared_identity(1), kMagic);
  ASSERT_TRUE(client);
  auto session = raw.accepted.get_future().get();

  const Bytes id31(31, 1), id32(32, 2), id33(33, 3);
  // The payload is one byte short, one byte long, or of the right length under the wrong type.
  const struct {
    std::uint8_t type;
    Bytes payload;
  } bad[] = {{kFramePreamble, id31}, {kFramePreamble, id33}, {kFrameStatus, id32}};
  // The cases use streams 2, 4 and 6 and the good preamble uses 8, so no case meets a stream that
  // an earlier one had closed.
  std::uint32_t stream = 2;
  for (const auto& row : bad) {
    ASSERT_TRUE(session->send(row.type, stream, row.payload));
    EXPECT_EQ(error_of((*client)->accept()), "relay: bad inbound preamble");
    stream += 2;
  }
  // A valid stream after three refused ones shows that a bad preamble costs its stream, not the
  // session.
  ASSERT_TRUE(session->send(kFramePreamble, stream, id32));
  ASSERT_TRUE(session->send(kFrameData, stream, common::as_bytes("x")));
  auto good = (*client)->accept();
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(Bytes(good->source.begin(), good->source.end()), id32);

  // The sizes lie on either side of the required 8 bytes.
  for (std::size_t size : {7u, 9u}) {
    // The wait is registered before the client pings, since a control frame with no waiter is
    // dropped.
    auto ping_wait = session->expect_control(kFramePing);
    ASSERT_TRUE(ping_wait);
    // The thread uses size and ping_wait by reference; being declared after them, it is joined
    // before they go away at the end of the round.
    std::jthread answer([&] {
      ASSERT_TRUE(ping_wait->wait(common::testing::kPatience));
      ASSERT_TRUE(session->send(kFramePong, 0, Bytes(size, 0)));
    });
    EXPECT_EQ(error_of((*client)->ping(common::testing::kPatience)), "relay: bad pong") << size;
  }
  session->close();
}

}  // namespace
}  // namespace tarvel::relay
