/*
 * Runs a real Session on one end of a loopback WebSocket and mostly drives the other end by hand,
 * frame by frame, so the tests can check the exact frames sent and feed in malformed or excess
 * ones. SessionAndPeer holds both ends, send_raw and next_frame speak the wire format, and
 * read_exactly takes bytes from a Stream. Since one read loop handles incoming frames in arrival
 * order, a later frame's visible effect shows that the earlier ones were handled. Outgoing order
 * serves the same way, which lets the tests prove that something was not sent without sleeping.
 */
#include "tarvel/relay/mux.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using common::ByteSpan;
using namespace std::chrono_literals;

struct RawFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
  bool operator==(const RawFrame&) const = default;
};

// Blocks until the session sends a frame. A failed read or a frame shorter than the header gives
// an empty RawFrame, whose type 0 matches no FrameType, so the caller's comparison fails too. The
// length field is not checked: the payload is whatever follows byte 9.
RawFrame next_frame(WSConn& peer) {
  auto frame = peer.read_binary(kMaxWebSocketPayload);
  EXPECT_TRUE(frame) << frame.error().message();
  if (!frame || frame->size() < kMuxHeaderBytes) return {};
  return {(*frame)[0], common::load_le32(frame->data() + 1), Bytes(frame->begin() + 9, frame->end())};
}

// The ASSERT leaves only this helper; a caller continues after a failed write.
void send_raw(WSConn& peer, std::uint8_t type, std::uint32_t id, ByteSpan payload) {
  ASSERT_TRUE(peer.write_binary(testing::mux_frame(type, id, payload)));
}

Bytes read_exactly(Stream& stream, std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(stream.read_full(out));
  return out;
}

// A session on one end of a loopback WebSocket and the raw peer on the other.
struct SessionAndPeer {
  testing::WebSocketPair pair;
  std::shared_ptr<Session> session;
  WSConn& peer() { return *pair.acceptor; }

  explicit SessionAndPeer(SessionLimits limits = {}, common::Clock& clock = common::real_clock())
      : pair(testing::make_websocket_pair()) {
    // As the client side this session opens odd ids, which is why the peer's streams in these
    // tests mostly use even ones.
    session = Session::start(std::move(pair.dialer), true, clock, limits);
  }
  // The read loop's thread keeps the session alive until the connection ends, so dropping the
  // pointer alone would not stop it.
  ~SessionAndPeer() { session->close(); }
};

TEST(Mux, EachSideOpensIdsOfItsParity) {
  auto pair = testing::make_websocket_pair();
  auto dialling = Session::start(std::move(pair.dialer), true);
  auto gateway = Session::start(std::move(pair.acceptor), false);
  EXPECT_EQ(dialling->open()->id(), 1u);
  EXPECT_EQ(dialling->open()->id(), 3u);
  EXPECT_EQ(dialling->open()->id(), 5u);
  EXPECT_EQ(gateway->open()->id(), 2u);
  EXPECT_EQ(gateway->open()->id(), 4u);
  EXPECT_EQ(gateway->open()->id(), 6u);
  dialling->close();
  gateway->close();
}

TEST(Mux, WritesGoOutInPiecesOf64KiB) {
  SessionAndPeer ends;
  auto stream = ends.session->open();
  Bytes data(150'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(stream->write_all(data));
  Bytes received;
  // 150000 = 2 * 65536 + 18928, so two full pieces and a remainder.
  for (std::size_t expected : {65536u, 65536u, 18928u}) {
    RawFrame frame = next_frame(ends.peer());
    EXPECT_EQ(frame.type, kFrameData);
    EXPECT_EQ(frame.id, 1u);
    EXPECT_EQ(frame.payload.size(), expected);
    received.insert(received.end(), frame.payload.begin(), frame.payload.end());
  }
  EXPECT_EQ(received, data);
}

TEST(Mux, PeerStreamsArriveWithRecordsInBandAndOddFramesAreIgnored) {
  SessionAndPeer ends;
  const Bytes hundred(100, 0x44);
  Bytes long_frame = testing::mux_frame(kFrameData, 2, hundred);
  long_frame.insert(long_frame.end(), 20, 0xee);  // bytes beyond the length field
  Bytes short_payload_frame = testing::mux_frame(kFrameData, 2, Bytes(50, 1));
  // Offset 5 is the length field, behind the type byte and the four id bytes.
  common::store_le32(short_payload_frame.data() + 5, 100);  // says 100, carries 50
  ASSERT_TRUE(ends.peer().write_binary(Bytes(8, 0x30)));   // shorter than a header
  ASSERT_TRUE(ends.peer().write_binary(short_payload_frame));
  send_raw(ends.peer(), kFrameClose, 8, {});  // a close for an unknown id creates nothing
  const std::uint8_t status = 3;
  // The first valid frame for id 2, so this one opens the stream. Stream 8 would have been queued
  // ahead of it had the close above created one.
  send_raw(ends.peer(), kFrameStatus, 2, ByteSpan(&status, 1));
  ASSERT_TRUE(ends.peer().write_binary(long_frame));
  send_raw(ends.peer(), 0x77, 2, Bytes{9});  // an unknown type on a stream is ignored
  send_raw(ends.peer(), kFramePreamble, 2, Bytes{1, 2});
  send_raw(ends.peer(), kFrameClose, 2, {});
  send_raw(ends.peer(), kFrameData, 2, Bytes{5});  // after the peer's close: dropped

  auto stream = ends.session->accept();
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->id(), 2u);
  // A record reaches the reader as type, little-endian u32 length and payload: 1 + 4 + 1 = 6 bytes
  // here, and 7 for the two-byte preamble below.
  EXPECT_EQ(read_exactly(**stream, 6), (Bytes{0x21, 1, 0, 0, 0, 3}));
  EXPECT_EQ(read_exactly(**stream, 100), hundred);
  EXPECT_EQ(read_exactly(**stream, 7), (Bytes{0x22, 2, 0, 0, 0, 1, 2}));
  Bytes one(1);
  // End of stream right after those 113 bytes shows that neither the 20 surplus bytes nor the data
  // sent after the close was delivered.
  auto end = (*stream)->read_some(one);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(common::net::kEndOfStreamError));
  EXPECT_EQ((*stream)->remote_address(), "relay");
  EXPECT_EQ((*stream)->local_address(), "relay");
}

TEST(Mux, CloseSendsOneFrameAndLaterWritesFail) {
  SessionAndPeer ends;
  auto stream = ends.session->open();
  ASSERT_TRUE(stream->write_all(common::as_bytes("hi")));
  stream->close();
  // A second close frame would show up ahead of the ping marker read below.
  stream->close();
  auto after = stream->write_all(common::as_bytes("late"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(common::net::kClosedConnectionError));
  ASSERT_TRUE(ends.session->send(kFramePing, 0, Bytes{7}));  // a marker behind whatever was sent
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameData, 1, Bytes{'h', 'i'}}));
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameClose, 1, {}}));
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFramePing, 0, Bytes{7}}));

  // Frames for the closed id from the peer open a new stream.
  send_raw(ends.peer(), kFrameData, 1, Bytes{1});
  // Closing took id 1 out of the session's table, so the peer's frame makes a separate Stream and
  // the old object receives nothing.
  auto reopened = ends.session->accept();
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->get(), stream.get());
  EXPECT_EQ((*reopened)->id(), 1u);
}

TEST(Mux, ControlRequestsOnTheClock) {
  common::FakeClock fake;
  SessionAndPeer ends({}, fake);
  // A control message nobody waits for is dropped. The data frame behind it shows, once its
  // stream is accepted, that the read loop is past the pong.
  send_raw(ends.peer(), kFramePong, 0, Bytes{1});
  send_raw(ends.peer(), kFrameData, 2, Bytes{1});
  ASSERT_TRUE(ends.session->accept());

  common::Result<Bytes> first = Bytes{};
  std::jthread requester([&](std::stop_token stop) {
    // If an ASSERT below returns early, the jthread's destructor requests a stop and then joins;
    // without this callback the join would hang, as the fake clock no longer moves.
    std::stop_callback ending(stop, [&] { ends.session->close(); });  // the session's end ends the wait
    first = ends.session->request(kFramePing, kFramePong, Bytes{1, 2}, 0s);
  });
  // The waiter is registered before the request is sent, so once the ping is here the next two
  // calls are sure to find the type taken.
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFramePing, 0, Bytes{1, 2}}));
  auto second = ends.session->request(kFramePing, kFramePong, Bytes{3}, 0s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "relay: concurrent control request");
  auto wait = ends.session->wait_control(kFramePong, 0s);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().message(), "relay: concurrent control wait");
  // Advancing before the wait has set its deadline would put that deadline five seconds past the
  // new time, and it would never be reached. The 0s timeout stands for the default 5 s, so the
  // advance lands exactly on it.
  fake.wait_for_sleepers(1);
  fake.advance(5s);
  requester.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "relay: control timeout");

  std::thread answer([&] {
    // Answering only after the request has arrived guarantees a registered waiter; an earlier
    // answer would be dropped. This read also shows that the refused second request sent no ping.
    EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameDirectoryRequest, 0, {}}));
    send_raw(ends.peer(), kFrameDirectoryResponse, 0, Bytes{9, 9});
  });
  auto directory = ends.session->request(kFrameDirectoryRequest, kFrameDirectoryResponse, {}, 0s);
  answer.join();
  ASSERT_TRUE(directory) << directory.error().message();
  EXPECT_EQ(*directory, (Bytes{9, 9}));
}

TEST(Mux, SessionEndWakesReadersAcceptAndControlWaits) {
  common::FakeClock clock;  // never advanced: only the session's end can end the wait
  SessionAndPeer ends({}, clock);
  std::vector<std::shared_ptr<Stream>> streams;
  for (std::uint32_t id : {2u, 4u, 6u}) send_raw(ends.peer(), kFrameData, id, Bytes{1});
  for (int i = 0; i < 3; ++i) {
    auto stream = ends.session->accept();
    ASSERT_TRUE(stream);
    streams.push_back(*stream);
  }
  streams.push_back(ends.session->open());
  std::atomic<int> ended = 0;
  std::vector<std::jthread> readers;
  for (auto& stream : streams) {
    readers.emplace_back([&, stream] {
      Bytes buffer(8);
      // Takes the buffered byte, if there is one, then blocks until the session ends.
      while (stream->read_some(buffer)) {
      }
      ++ended;
    });
  }
  std::jthread acceptor([&] { EXPECT_FALSE(ends.session->accept()); });
  common::Result<Bytes> control = Bytes{};
  std::jthread waiter([&] { control = ends.session->wait_control(kFrameHello, 24h); });
  // The end comes from the peer, through the read loop. The threads need not be blocked yet:
  // reads, accept() and control waits begun after the end fail the same way.
  ends.peer().close();
  // Destroying the jthreads joins them, so the count checked below is final.
  readers.clear();
  acceptor.join();
  waiter.join();
  EXPECT_EQ(ended, 4);
  EXPECT_TRUE(ends.session->ended());
  ASSERT_FALSE(control);
  EXPECT_TRUE(control.error().is(kSessionClosedError));
  EXPECT_FALSE(ends.session->open()->write_all(Bytes{1}));
}

TEST(Mux, UnreadBytesAreBoundedPerStreamAndPerSession) {
  SessionLimits limits;
  limits.max_unread_per_stream = 1000;
  limits.max_unread_per_session = 1500;
  SessionAndPeer ends(limits);
  send_raw(ends.peer(), kFrameData, 2, Bytes(600, 1));
  send_raw(ends.peer(), kFrameData, 2, Bytes(400, 2));  // exactly at the stream's bound
  send_raw(ends.peer(), kFrameData, 4, Bytes(500, 3));  // exactly at the session's bound
  // The session total would be 1000 + 501 = 1501, over 1500, although stream 4 is far below its
  // own 1000. Dropping its 500 bytes brings the total back to 1000, so the next frame breaks only
  // stream 2's bound.
  send_raw(ends.peer(), kFrameData, 4, Bytes(1, 4));    // one more: stream 4 is closed
  send_raw(ends.peer(), kFrameData, 2, Bytes(1, 5));    // stream 2 is at its own bound too
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameClose, 4, {}}));
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameClose, 2, {}}));
  for (std::uint32_t id : {2u, 4u}) {
    // Closing a stream does not remove it from the accept queue, so both still come out in order.
    auto stream = ends.session->accept();
    ASSERT_TRUE(stream);
    EXPECT_EQ((*stream)->id(), id);
    Bytes one(1);
    EXPECT_FALSE((*stream)->read_some(one));  // dropped with the stream
  }
  // The dropped bytes no longer count: a new stream may hold up to its bound again.
  send_raw(ends.peer(), kFrameData, 6, Bytes(1000, 6));
  // Had stream 2's 1000 bytes still counted, these 1000 would make 2000 and stream 6 would be
  // closed.
  auto fresh = ends.session->accept();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_exactly(**fresh, 1000), Bytes(1000, 6));
}

TEST(Mux, PeerStreamsBeyondTheLimitsAreRefusedWithAClose) {
  SessionLimits limits;
  limits.max_streams = 2;
  {
    SessionAndPeer ends(limits);
    for (std::uint32_t id : {2u, 4u, 6u}) send_raw(ends.peer(), kFrameData, id, Bytes{1});
    // Streams 2 and 4 fill both places; the refused stream 6 never enters the accept queue.
    EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameClose, 6, {}}));
    ASSERT_TRUE(ends.session->accept());
    auto second = ends.session->accept();
    ASSERT_TRUE(second);
    (*second)->close();  // a slot frees: the next new id is taken again
    EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameClose, 4, {}}));
    send_raw(ends.peer(), kFrameData, 8, Bytes{1});
    auto third = ends.session->accept();
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->id(), 8u);
  }
  {
    SessionAndPeer ends;
    // The default of 256 streams is not reached here, so the accept queue is the bound that
    // applies. Nothing is accepted until the refusal has been read, since that would free a place.
    for (std::uint32_t i = 0; i <= kAcceptQueueCapacity; ++i) send_raw(ends.peer(), kFrameData, 2 + 2 * i, Bytes{1});
    // With a capacity of 32 the queue holds ids 2 to 64, and 66 is refused.
    const std::uint32_t refused = 2 + 2 * kAcceptQueueCapacity;
    EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameClose, refused, {}}));
    for (std::uint32_t i = 0; i < kAcceptQueueCapacity; ++i) {
      auto stream = ends.session->accept();
      ASSERT_TRUE(stream);
      EXPECT_EQ((*stream)->id(), 2 + 2 * i);
    }
  }
}

TEST(Mux, NamedConnReportsItsTextsAndForwardsTheRest) {
  SessionAndPeer ends;
  auto stream = ends.session->open();
  NamedConn named(stream, "relay:0123456789ab", "relay");
  EXPECT_EQ(named.remote_address(), "relay:0123456789ab");
  EXPECT_EQ(named.local_address(), "relay");
  ASSERT_TRUE(named.write_all(Bytes{4}));
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameData, 1, Bytes{4}}));
  named.close();
  EXPECT_EQ(next_frame(ends.peer()), (RawFrame{kFrameClose, 1, {}}));
}

}  // namespace
}  // namespace tarvel::relay
