#include "tarvel/relay/websocket.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "common/tls_test_support.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using common::ByteSpan;
using namespace std::chrono_literals;
using common::testing::error_of;

// Reads n bytes below the WebSocket layer, so headers and mask keys show as they travel. A failed
// read is only a non-fatal expectation: the caller still gets a buffer of n bytes and goes on.
Bytes read_raw(common::net::Conn& conn, std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(conn.read_full(out));
  return out;
}

TEST(WebSocket, AcceptKeyFollowsTheStandard) {
  const auto vectors = testing::load_vectors();
  const auto& accept = vectors.at("websocket_accept");
  EXPECT_EQ(compute_accept(std::string(accept.at("key").as_string())), accept.at("accept").as_string());
  // The worked example of RFC 6455, which ties compute_accept to the standard independently of the
  // vector file.
  EXPECT_EQ(compute_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, LengthFormsAtTheirBoundaries) {
  auto pair = testing::make_websocket_pair();
  struct Case {
    std::size_t size;
    Bytes header;  // the gateway side's unmasked header
  };
  // The cases sit on both sides of each change of length form. 125 still fits the second byte; 126
  // there announces two big-endian length bytes, enough up to 65535 (ff ff); 127 announces eight,
  // the first size needing them being 65536 (01 00 00).
  const Case cases[] = {
      {125, {0x82, 125}},
      {126, {0x82, 126, 0x00, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload(c.size, 0x5a);
    // This thread reads only after the write has returned, so the connection has to buffer a whole
    // frame, up to 65,550 bytes for the masked one below. Larger payloads need a second thread, as
    // in the next test.
    ASSERT_TRUE(pair.acceptor->write_binary(payload));
    // Reading the header and then the payload by their exact sizes leaves the connection empty for
    // the next round.
    EXPECT_EQ(read_raw(pair.dialer->underlying_conn(), c.header.size()), c.header);
    EXPECT_EQ(read_raw(pair.dialer->underlying_conn(), c.size), payload);

    // The dialling side sets the mask bit and masks; the other side unmasks.
    ASSERT_TRUE(pair.dialer->write_binary(payload));
    Bytes masked_header = c.header;
    // The mask bit is the top bit of the length byte: 125 becomes 0xfd, 126 becomes 0xfe and 127
    // becomes 0xff. The extended length bytes after it do not change.
    masked_header[1] |= 0x80;
    EXPECT_EQ(read_raw(pair.acceptor->underlying_conn(), masked_header.size()), masked_header);
    // The key follows the whole header, extended length included. The test takes it from the wire
    // because the writer picks it.
    const Bytes key = read_raw(pair.acceptor->underlying_conn(), 4);
    Bytes body = read_raw(pair.acceptor->underlying_conn(), c.size);
    // XOR undoes itself, so the step that masks also unmasks; the key repeats every four bytes,
    // counted from the start of the payload.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 4];
    EXPECT_EQ(body, payload);
  }
  // The counter covers payload bytes only: the four headers, 2 + 4 + 4 + 10 bytes, are not in the
  // sum, nor is anything the dialer sent.
  EXPECT_EQ(pair.acceptor->bytes_written(), 125u + 126 + 65535 + 65536);
}

TEST(WebSocket, LargestPayloadPassesAndOneMoreIsRefusedBothWays) {
  auto pair = testing::make_websocket_pair();
  Bytes largest(kMaxWebSocketPayload);
  // 31 is odd, so the truncated products run through all 256 byte values before repeating. Data
  // shifted by an offset that is not a multiple of 256 would therefore compare unequal.
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 31);
  // A frame this large may not fit in the connection's buffers, and its write would then block
  // until the acceptor reads, so it runs beside the read.
  std::thread writer([&] { ASSERT_TRUE(pair.dialer->write_binary(largest)); });
  auto read = pair.acceptor->read_binary(kMaxWebSocketPayload);
  // Joined before the first assertion that can leave the test, because destroying a std::thread
  // that is still joinable terminates the process. It also ends the writer's use of `largest`
  // before that is changed below.
  writer.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, largest);
  EXPECT_EQ(pair.acceptor->bytes_read(), kMaxWebSocketPayload);

  largest.push_back(0);
  // The sender refuses by its own check, with a message different from the one the reader gives
  // for an oversized header.
  auto too_large = pair.dialer->write_binary(largest);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "relay: payload too large");
  // A header announcing one byte more is refused before any payload byte is read.
  const Bytes header = {0x82, 127, 0, 0, 0, 0, 0, 0x3d, 0x09, 0x01};
  // The length bytes 0x3d0901 spell 4,000,001, which ties this header to a limit of 4,000,000. No
  // payload follows, so a reader that tried to take it in before checking would wait here.
  ASSERT_TRUE(pair.dialer->underlying_conn().write_all(header));
  auto refused = pair.acceptor->read_binary(kMaxWebSocketPayload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay: frame too large");
}

TEST(WebSocket, ControlFramesAndRefusedFrames) {
  auto pair = testing::make_websocket_pair();
  common::net::Conn& raw = pair.dialer->underlying_conn();
  // Unmasked frames from the dialling side are accepted; a long ping is answered unseen.
  const Bytes ping_payload(300, 7);
  // Four frames go out in one write: binary "a", a ping of 300 bytes (0x012c), an empty pong, and
  // binary "b". The second read_binary has to get past both control frames to return "b".
  Bytes frames = {0x82, 1, 'a'};
  frames.insert(frames.end(), {0x89, 126, 0x01, 0x2c});
  frames.insert(frames.end(), ping_payload.begin(), ping_payload.end());
  frames.insert(frames.end(), {0x8a, 0, 0x82, 1, 'b'});
  ASSERT_TRUE(raw.write_all(frames));
  EXPECT_EQ(*pair.acceptor->read_binary(1000), Bytes{'a'});
  EXPECT_EQ(*pair.acceptor->read_binary(1000), Bytes{'b'});
  // The acceptor's frames are unmasked, so the pong shows its opcode 0xa, the ping's two-byte
  // length form and, on the next line, the unchanged payload.
  EXPECT_EQ(read_raw(raw, 4), (Bytes{0x8a, 126, 0x01, 0x2c}));  // the pong
  EXPECT_EQ(read_raw(raw, 300), ping_payload);

  // An empty binary frame, masked or not, is an empty payload.
  ASSERT_TRUE(raw.write_all(Bytes{0x82, 0x00, 0x82, 0x80, 1, 2, 3, 4}));
  EXPECT_EQ(*pair.acceptor->read_binary(1000), Bytes{});
  // In the second frame 0x80 is the mask bit with length 0, so four key bytes follow although
  // there is nothing to unmask. Left unread, they would be taken for the next frame's header.
  EXPECT_EQ(*pair.acceptor->read_binary(1000), Bytes{});

  struct Case {
    Bytes frame;
    std::string_view error;
  };
  // In order: a final text frame, a final continuation frame, and a binary frame without the final
  // bit. The first two are refused for their opcode, the third because more fragments would have
  // to follow.
  const Case cases[] = {
      {{0x81, 1, 'x'}, "relay: unsupported opcode"},
      {{0x80, 1, 'x'}, "relay: unsupported opcode"},
      {{0x02, 1, 'x'}, "relay: fragmented frames unsupported"},
  };
  for (const Case& c : cases) {
    // A new pair for each case, since a refusal may leave the frame's payload byte unread and the
    // next frame would then be parsed from the wrong place.
    auto fresh = testing::make_websocket_pair();
    ASSERT_TRUE(fresh.dialer->underlying_conn().write_all(c.frame));
    auto read = fresh.acceptor->read_binary(100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
  auto closing = testing::make_websocket_pair();
  // A close frame with the two-byte status 0x03e8, which is 1000. The reader reports it as the end
  // of the stream, not as a payload or a framing error.
  ASSERT_TRUE(closing.dialer->underlying_conn().write_all(Bytes{0x88, 2, 3, 0xe8}));
  auto closed = closing.acceptor->read_binary(100);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(common::net::kEndOfStreamError));
}

TEST(WebSocket, UrlsGiveTheAddressHostLineAndTarget) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
    std::uint16_t port;
    std::string_view host_header;
    std::string_view target;
  };
  // Without a port, ws means 80 and wss 443, and the Host value then carries no port; a written
  // one is kept there. Schemes match in either letter case and a missing path becomes "/". IPv6
  // brackets are dropped from the host to dial but stay in the Host value, and the target keeps
  // its escapes, its query and even a bare "?".
  const Case cases[] = {
      {"ws://gw.example/relay", false, "gw.example", 80, "gw.example", "/relay"},
      {"wss://h:8443/ws?x=1", true, "h", 8443, "h:8443", "/ws?x=1"},
      {"WSS://h", true, "h", 443, "h", "/"},
      {"ws://[::1]:8440/a%20b?", false, "::1", 8440, "[::1]:8440", "/a%20b?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = parse_websocket_url(c.url);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->host_header, c.host_header);
    EXPECT_EQ(target->request_target, c.target);
  }
  EXPECT_EQ(error_of(parse_websocket_url("http://h/ws")).message(), "relay: unsupported ws scheme \"http\"");
  // 99999 does not fit the 16-bit port, whose largest value is 65535; the message quotes the text
  // as written.
  EXPECT_EQ(error_of(parse_websocket_url("ws://h:99999/")).message(), "relay: bad ws port \"99999\"");
  EXPECT_FALSE(parse_websocket_url("ws://h h/"));
}

// An HTTP server whose one handler answers the upgrade with `answer`'s raw bytes.
std::unique_ptr<common::http::Server> raw_answer_server(std::string answer) {
  // The handler keeps its own copy of the answer because it runs after this function has returned.
  auto server = common::http::Server::start({}, [answer](common::http::Exchange& exchange) {
    auto conn = exchange.take_over();
    ASSERT_TRUE(conn);
    (void)(*conn)->write_all(common::as_bytes(answer));
  });
  EXPECT_TRUE(server);
  return std::move(*server);
}

TEST(WebSocket, ClientHandshakeRefusals) {
  {
    // An ordinary response instead of an upgrade: the client's error repeats the status line it
    // received.
    auto server = common::http::Server::start({}, [](common::http::Exchange& exchange) {
      (void)exchange.respond({200, {}, "no"});
    });
    ASSERT_TRUE(server);
    auto ws = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws", (*server)->port()), 0s);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), "relay: ws handshake failed: HTTP/1.1 200 OK");
  }
  // The first answer has no accept header and the second a wrong one; both give the same error, so
  // a missing value counts as a mismatch.
  for (std::string answer : {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
                             "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: wrong\r\n\r\n"}) {
    auto server = raw_answer_server(answer);
    auto ws = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws", server->port()), 0s);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), "relay: bad Sec-WebSocket-Accept");
  }
  // One header line of 70,000 bytes with no end and no blank line after it. The client must give
  // up by size, at a limit somewhere below what is sent here.
  auto endless = raw_answer_server("HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(70000, 'a'));
  auto ws = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws", endless->port()), 0s);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "relay: ws handshake response too large");
}

TEST(WebSocket, ClientSendsTheRequestAndAcceptsAnyCaseOfTheAcceptHeader) {
  // The key is random, so this server answers with the accept of the key it sees.
  std::promise<std::string> seen;
  // The handler uses `seen` by reference, so the promise is declared before the server and
  // destroyed after it.
  auto server = common::http::Server::start({}, [&](common::http::Exchange& exchange) {
    const auto& request = exchange.request();
    // Set before the answer is written, so the value is ready once the dial has succeeded. A
    // promise takes one value, so this handler can serve only one request.
    seen.set_value(request.method + " " + request.target + " host=" + std::string(request.headers.get("Host").value_or("")) +
           " upgrade=" + std::string(request.headers.get("Upgrade").value_or("")) +
           " version=" + std::string(request.headers.get("Sec-WebSocket-Version").value_or("")));
    const std::string key(request.headers.get("Sec-WebSocket-Key").value_or(""));
    // The answer below varies the header name's case, pads the value with spaces and carries a
    // one-byte binary frame in the same write. The frame's letter must not be a hex digit, or it
    // would be read as part of the \x01 escape before it.
    auto conn = exchange.take_over();
    ASSERT_TRUE(conn);
    (void)(*conn)->write_all(common::as_bytes("HTTP/1.1 101 OK\r\nsec-websocket-ACCEPT:  " + compute_accept(key) +
                                              " \r\n\r\n\x82\x01z"));
    // The handler owns the connection and would drop it on returning; the close() at the end of
    // the test is what releases it.
    Bytes hold(1);
    (void)(*conn)->read_some(hold);  // until the client goes
  });
  ASSERT_TRUE(server);
  auto ws = dial_websocket(fmt::format("ws://127.0.0.1:{}/ws?q=1", (*server)->port()), 0s);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(seen.get_future().get(), fmt::format("GET /ws?q=1 host=127.0.0.1:{} upgrade=websocket version=13", (*server)->port()));
  EXPECT_EQ(*(*ws)->read_binary(10), Bytes{'z'});  // a frame right behind the answer is kept
  (*ws)->close();
}

TEST(WebSocket, GatewaySideChecksTheUpgradeRequest) {
  auto server = common::http::Server::start({}, [](common::http::Exchange& exchange) {
    auto ws = accept_websocket(exchange);
    // A refused upgrade leaves the exchange usable, so the handler can still send an ordinary
    // response with the reason as its body.
    if (!ws) {
      (void)exchange.respond({400, {}, ws.error().message()});
      return;
    }
    ASSERT_TRUE((*ws)->write_binary(common::as_bytes("ok")));
  });
  ASSERT_TRUE(server);
  struct Case {
    std::string_view headers;
    std::string_view expected;  // the answer's status line, then the body for a refusal
  };
  // Connection is read as a list of tokens, across repeated headers too, and letter case does not
  // matter there or in Upgrade. The key only has to be present: "k" is enough.
  const Case cases[] = {
      {"Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: k\r\n",
       "HTTP/1.1 101 Switching Protocols"},
      {"Connection: keep-alive\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n",
       "HTTP/1.1 101 Switching Protocols"},
      {"Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n", "relay: not websocket upgrade"},
      {"Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Key: k\r\n", "relay: not websocket upgrade"},
      {"Connection: Upgrade\r\nUpgrade: websocket\r\n", "relay: missing Sec-WebSocket-Key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto conn = common::net::dial("127.0.0.1", (*server)->port(), 10s);
    ASSERT_TRUE(conn);
    // Each header line in a case brings its own line end, so the last \r\n makes the blank line
    // that ends the request.
    ASSERT_TRUE((*conn)->write_all(common::as_bytes(fmt::format("GET /ws HTTP/1.1\r\nHost: h\r\n{}\r\n", c.headers))));
    std::string answer;
    Bytes buffer(4096);
    // One read may return only part of the answer, so the pieces are joined until the expected
    // text appears.
    while (answer.find(c.expected) == std::string::npos) {
      auto n = (*conn)->read_some(buffer);
      ASSERT_TRUE(n) << answer;
      answer.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (c.expected.starts_with("HTTP/1.1 101")) {
      EXPECT_NE(answer.find("Sec-WebSocket-Accept: " + compute_accept("k") + "\r\n"), std::string::npos);
    } else {
      // For a refusal the expected text is the body, so the status is checked separately.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 "));
    }
  }
}

// A gateway side that takes the connection over and echoes one frame of up to 100 bytes.
void echo_one_frame(common::http::Exchange& exchange) {
  auto ws = accept_websocket(exchange);
  ASSERT_TRUE(ws);
  auto payload = (*ws)->read_binary(100);
  ASSERT_TRUE(payload);
  ASSERT_TRUE((*ws)->write_binary(*payload));
}

TEST(WebSocket, FramesSentWithTheUpgradeRequestAreRead) {
  auto server = common::http::Server::start({}, echo_one_frame);
  ASSERT_TRUE(server);
  auto conn = common::net::dial("127.0.0.1", (*server)->port(), 10s);
  ASSERT_TRUE(conn);
  // The request and a masked frame "abc" in one write: the server reads the frame's bytes along
  // with the request header, and the WebSocket must still see them.
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n";
  Bytes bytes(request.begin(), request.end());
  // 0x83 is the mask bit with length 3. The key 1 2 3 4 follows, then the letters XORed with its
  // first three bytes; the fourth goes unused.
  bytes.insert(bytes.end(), {0x82, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3});
  ASSERT_TRUE((*conn)->write_all(bytes));
  const std::string answer_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + compute_accept("k") + "\r\n\r\n";
  // Read by its exact length, so that the echoed frame behind it stays on the connection for the
  // last check.
  const Bytes head = read_raw(**conn, answer_head.size());
  EXPECT_EQ(std::string(head.begin(), head.end()), answer_head);
  // A close frame after the answer: a server that lost the first frame reads this one instead and
  // ends, rather than waiting for ever.
  ASSERT_TRUE((*conn)->write_all(Bytes{0x88, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(read_raw(**conn, 5), (Bytes{0x82, 3, 'a', 'b', 'c'}));
}

TEST(WebSocket, SecureDialOverTls) {
  common::testing::TempDir dir;
  const auto certificate = common::testing::make_test_certificate();
  const auto [cert_file, key_file] = common::testing::write_test_certificate(certificate, dir.path());
  common::http::ServerOptions options;
  options.tls = common::net::TlsServerFiles{cert_file, key_file};
  auto server = common::http::Server::start(options, echo_one_frame);
  ASSERT_TRUE(server);
  common::net::TlsClientOptions tls;
  // Naming the test certificate as the authority is what lets this dial succeed; the second dial
  // below passes no options and fails.
  tls.ca_pem = certificate.cert_pem;
  auto ws = dial_websocket(fmt::format("wss://127.0.0.1:{}/ws", (*server)->port()), 0s, &tls);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->write_binary(common::as_bytes("secure")));
  EXPECT_EQ(*(*ws)->read_binary(100), Bytes(common::as_bytes("secure").begin(), common::as_bytes("secure").end()));

  // Without trusting the test certificate the dial fails in TLS.
  auto untrusted = dial_websocket(fmt::format("wss://127.0.0.1:{}/ws", (*server)->port()), 0s);
  ASSERT_FALSE(untrusted);
  // Only the prefix is compared, so the rest of the message may differ.
  EXPECT_TRUE(untrusted.error().message().starts_with("tls: ")) << untrusted.error().message();
}

TEST(WebSocket, ConcurrentWritersNeverInterleaveFrames) {
  auto pair = testing::make_websocket_pair();
  constexpr int kFramesPerWriter = 20;
  // Declared after `pair`, so on any return the threads are asked to stop and joined while the
  // connection they write to still exists.
  std::vector<std::jthread> writers;
  for (std::uint8_t fill : {0x11, 0x22, 0x33}) {
    writers.emplace_back([&, fill](std::stop_token stop) {
      // A writer blocked on a reader that stopped (a failed assertion) ends when the connection does.
      std::stop_callback closing(stop, [&] { pair.dialer->close(); });
      // A frame this size may take several writes to the connection, which gives another writer
      // the chance to cut in if frames were not kept whole. `fill` is captured by value because
      // the loop variable does not outlive its round.
      const Bytes payload(300'000, fill);
      for (int i = 0; i < kFramesPerWriter; ++i) ASSERT_TRUE(pair.dialer->write_binary(payload));
    });
  }
  // The 60 frames may arrive in any order of writers, but each must hold a single fill byte.
  // Interleaving would show as mixed bytes, a wrong size or a header that does not parse.
  for (int i = 0; i < 3 * kFramesPerWriter; ++i) {
    auto frame = pair.acceptor->read_binary(kMaxWebSocketPayload);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 300'000u);
    EXPECT_TRUE(std::all_of(frame->begin(), frame->end(), [&](std::uint8_t b) { return b == (*frame)[0]; }));
  }
}

}  // namespace
}  // namespace tarvel::relay
