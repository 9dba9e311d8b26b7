/*
 * Runs a real HTTP server on a free loopback port and talks to it over raw sockets, so the tests
 * pin down the exact bytes, the order of events and how a connection ends. Handlers run on the
 * server's tasks while the test body acts as the client, so shared flags are atomic and larger
 * exchanges go through promises or a small locked queue. Locals that a handler or the server
 * refers to are declared before the server, because its destructor waits for running handlers.
 * Timeout tests put a fake clock under the server and step it by hand instead of sleeping.
 */
#include "common/http_server.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/clock_test_support.h"
#include "common/freed_memory_test.h"
#include "common/patience_test_support.h"
#include "common/quiet_close_test_support.h"
#include "common/secret.h"
#include "common/temp_dir_test_support.h"
#include "common/tls_test_support.h"

namespace common::http {
namespace {

using namespace std::chrono_literals;

// One parsed answer. The default status 0 is no HTTP status, so an answer that could not be read
// fails comparisons with a real code.
struct RawResponse {
  unsigned status = 0;
  std::string head;  // status line and fields
  std::string body;
};

// A deliberately small HTTP client: one response by its Content-Length, or an error when the
// connection ends first. `carry` holds bytes read past the previous response.
Result<RawResponse> read_response(net::Conn& conn, std::string& carry, bool has_body = true) {
  // A read may return part of a header or run past it, so the search covers everything gathered so
  // far and reads more only while the blank line is absent.
  std::size_t end;
  while ((end = carry.find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    auto n = conn.read_some({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
    if (!n) return std::unexpected(n.error());
    carry.append(chunk, *n);
  }
  RawResponse response;
  // Keeps the CRLF of the last field, so a search for "Name: value\r\n" matches that field too.
  // The erase below also drops the blank line, which leaves `carry` at the first body byte.
  response.head = carry.substr(0, end + 2);
  carry.erase(0, end + 4);
  // "HTTP/1.1 " is 9 characters long, so the three characters from index 9 are the status:
  // "HTTP/1.1 431 ..." gives 431.
  response.status = static_cast<unsigned>(std::stoul(response.head.substr(9, 3)));
  std::size_t length = 0;
  // The search is case-sensitive and "Content-Length: " is 16 characters long; stoul then stops at
  // the CR. An answer without the field counts as having an empty body, which suits a 100 or a 101
  // but leaves a chunked body undecoded in `carry`.
  const auto at = response.head.find("Content-Length: ");
  if (at != std::string::npos && has_body) length = std::stoul(response.head.substr(at + 16));
  while (carry.size() < length) {
    char chunk[4096];
    auto n = conn.read_some({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
    if (!n) return std::unexpected(n.error());
    carry.append(chunk, *n);
  }
  response.body = carry.substr(0, length);
  // Takes away only this body. Bytes of a following answer, or of a raw stream, stay in `carry`
  // for the next call.
  carry.erase(0, length);
  return response;
}

// A connection together with the bytes read from it but not yet consumed. Code that reads `conn`
// directly must look at `carry` first, or it misses data that has already arrived.
struct Client {
  std::unique_ptr<net::Conn> conn;
  std::string carry;

  // ASSERT_TRUE needs a function returning void and leaves only this one: after a failed write the
  // caller carries on, with the failure recorded.
  void send(std::string_view text) { ASSERT_TRUE(conn->write_all(as_bytes(text))); }
  RawResponse exchange(std::string_view text, bool has_body = true) {
    send(text);
    auto response = read_response(*conn, carry, has_body);
    EXPECT_TRUE(response) << response.error().message();
    // A failed read is recorded as a test failure and gives a default response, so the caller can
    // go on comparing without checking for an error.
    return response ? *response : RawResponse{};
  }
  // True when the server closed the connection before sending anything more: end of stream, or
  // a reset when the server closed with bytes of ours still unread.
  bool closed_by_server() {
    Bytes one(1);
    // Unconsumed bytes mean that the server did send something more, so the answer is false
    // without touching the socket. Otherwise the read blocks until data or an end arrives.
    if (!carry.empty()) return false;
    auto n = conn->read_some(one);
    // An error of kClosedConnectionError is not taken as the server's doing; other read errors, a
    // reset among them, are.
    return !n && !n.error().is(net::kClosedConnectionError);
  }
};

Client connect(const Server& server) {
  auto conn = net::dial("127.0.0.1", server.port(), 10s);
  EXPECT_TRUE(conn) << conn.error().message();
  return Client{std::move(*conn), {}};
}

std::unique_ptr<Server> start(ServerOptions options, Handler handler, Clock& clock = real_clock()) {
  auto server = Server::start(std::move(options), std::move(handler), clock);
  EXPECT_TRUE(server) << server.error().message();
  return std::move(*server);
}

// Answers with what it saw: "<method> <path> ?<query> h=<X-Test> body=<body>", or 413 when the
// body is over 8 bytes.
void echo(Exchange& exchange) {
  const Request& request = exchange.request();
  // The limit of 8 is inclusive: "12345678" is echoed, while "123456789" gives 413.
  auto body = exchange.read_body(8);
  Response response;
  if (!body) {
    response.status = body.error().is(kBodyTooLargeError) ? 413 : 400;
  } else {
    response.body = fmt::format("{} {} ?{} h={} body={} from={}", request.method, request.path, request.query,
                                request.headers.get("x-test").value_or("-"), *body, request.remote_address);
  }
  response.headers.set("Content-Type", "text/plain");
  EXPECT_TRUE(exchange.respond(std::move(response)));
}

// A body marked for wiping is wiped once written; an unmarked one is freed as it is, which shows
// that the watch sees the body's release.
TEST(HttpServer, WipesABodyMarkedSecretOnceWritten) {
  constexpr std::string_view kBody = "correct horse battery staple";
  for (const bool wipe : {false, true}) {
    // Outlives the inner block, so it still watches when the server's last task releases its
    // memory.
    testing::FreedMemoryWatch watch(kBody);
    {
      // The 28-character body is too long for the in-place buffer of common std::string
      // implementations, so it lives on the heap, where its release can be seen.
      auto server = start({}, [&](Exchange& exchange) {
        EXPECT_TRUE(exchange.respond({.body = std::string(kBody), .wipe_body = wipe}));
      });
      auto conn = net::dial("127.0.0.1", server->port(), 10s);
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE((*conn)->write_all(as_bytes("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
      std::array<std::uint8_t, 512> received{};  // on the stack, so the client leaves no copy in the heap
      std::size_t size = 0;
      // The request asks for "Connection: close", so the loop runs until the server ends the
      // connection, and the answer has to fit in 512 bytes.
      while (size < received.size()) {
        auto n = (*conn)->read_some(std::span(received).subspan(size));
        if (!n || *n == 0) break;
        size += *n;
      }
      EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(received.data()), size).ends_with(kBody));
      secure_zero(received.data(), received.size());
    }  // the server has stopped: every connection's task has ended
    EXPECT_EQ(watch.saw_text(), !wipe) << "wipe " << wipe;
  }
}

TEST(HttpServer, ServesRequestsOneAfterAnotherOnAKeptAliveConnection) {
  auto server = start({}, echo);
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(server->port()));
  Client client = connect(*server);
  const std::string from = client.conn->local_address();

  // Sent as X-TEST and looked up by the handler as "x-test", so this also covers names comparing
  // without regard to case.
  auto first = client.exchange("GET /api/mesh?x=1 HTTP/1.1\r\nHost: a\r\nX-TEST: yes\r\n\r\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /api/mesh ?x=1 h=yes body= from=" + from);
  EXPECT_NE(first.head.find("Content-Type: text/plain\r\n"), std::string::npos);

  auto second = client.exchange("POST /rpc HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n12345678");
  EXPECT_EQ(second.body, "POST /rpc ? h=- body=12345678 from=" + from);
  // The chunks of 3 and 2 bytes reach the handler joined as the 5-byte "abcde", without the chunk
  // framing.
  auto chunked =
      client.exchange("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "POST / ? h=- body=abcde from=" + from);

  // HEAD tells the length and sends no body: the next answer follows at once.
  const std::string head_body = "HEAD /h ? h=- body= from=" + from;
  // Passing false keeps the reader from waiting for a body that Content-Length announces but HEAD
  // never sends.
  auto head = client.exchange("HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n", false);
  EXPECT_NE(head.head.find(fmt::format("Content-Length: {}\r\n", head_body.size())), std::string::npos) << head.head;
  EXPECT_EQ(client.exchange("GET /after HTTP/1.1\r\nHost: a\r\n\r\n").body, "GET /after ? h=- body= from=" + from);
}

TEST(HttpServer, BodiesOverTheHandlersLimitAreRefusedAndEndTheConnection) {
  auto server = start({}, echo);
  {
    Client client = connect(*server);
    // Nine bytes are announced against a limit of 8, so the length alone is enough to refuse.
    auto response = client.exchange("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n123456789");
    EXPECT_EQ(response.status, 413);
    EXPECT_NE(response.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    Client client = connect(*server);
    // A chunked body announces no total: the excess shows only at the second chunk, where 5 + 4 =
    // 9 passes the limit of 8.
    auto response =
        client.exchange("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n");
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(client.closed_by_server());
  }
}

// A reader behind a limit sees at most 8 bytes, as if the body ended there; the rest of a longer
// body is read and dropped after the answer, so the connection ends in order (an end of stream,
// not the reset that closing over unread bytes would send) even when the rest arrives late.
TEST(HttpServer, APrefixReadStopsAtItsLimitAndTheRestIsDiscardedBeforeTheConnectionEnds) {
  auto server = start({}, [](Exchange& exchange) {
    auto body = exchange.read_body_prefix(8);
    EXPECT_TRUE(body) << body.error().message();
    EXPECT_TRUE(exchange.respond(Response{200, {}, body.value_or("")}));
  });
  // Stricter than closed_by_server(): a reset does not pass here, only a proper end of stream.
  const auto ends_in_order = [](Client& client) {
    Bytes one(1);
    auto n = client.conn->read_some(one);
    return client.carry.empty() && !n && n.error().is(net::kEndOfStreamError);
  };
  {
    Client client = connect(*server);
    EXPECT_EQ(client.exchange("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde").body, "abcde");
    // Goes over the same connection as the request before it, which shows that a body read to its
    // end leaves the stream at the next request.
    auto chunked = client.exchange("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.body, "abc");
    EXPECT_EQ(chunked.head.find("Connection: close"), std::string::npos) << "a body within the limit keeps the connection";
  }
  const struct {
    std::string_view head;
    std::string_view first_part;
    std::string_view late_part;
  } cut[] = {
      {"Content-Length: 20", "1234567890", "abcdefghij"},
      {"Transfer-Encoding: chunked", "5\r\n12345\r\n5\r\n67890\r\n", "a\r\nabcdefghij\r\n0\r\n\r\n"},
  };
  // Both bodies hold 20 bytes, 10 sent at once and 10 late; the chunk size "a" is hexadecimal for
  // 10. The handler sees the first 8, "12345678", and the other 12 are the server's to discard.
  for (const auto& c : cut) {
    Client client = connect(*server);
    auto response = client.exchange(fmt::format("POST / HTTP/1.1\r\nHost: a\r\n{}\r\n\r\n{}", c.head, c.first_part));
    EXPECT_EQ(response.body, "12345678") << c.head;
    EXPECT_NE(response.head.find("Connection: close"), std::string::npos) << c.head;
    // Sent only after the answer has been read, so the server must still be reading at that point
    // for the connection to end without a reset.
    client.send(c.late_part);
    EXPECT_TRUE(ends_in_order(client)) << c.head;
  }
}

TEST(HttpServer, AShortBodyTheHandlerLeftUnreadIsDroppedAndTheConnectionKept) {
  auto server = start({}, [](Exchange& exchange) {
    EXPECT_TRUE(exchange.respond(Response{403, {}, std::string(exchange.request().path)}));
  });
  Client client = connect(*server);
  const auto refused = client.exchange("POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n1234567890");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.head.find("Connection: close"), std::string::npos);
  // Proves that the 10 unread bytes were dropped: left in the stream, "1234567890" would have been
  // parsed as the start of this request.
  EXPECT_EQ(client.exchange("GET /second HTTP/1.1\r\nHost: a\r\n\r\n").body, "/second");

  // A client waiting for "100 Continue" sends no body after the answer, and a long body is not
  // waited for: both end the connection.
  const std::string long_body = fmt::format("Content-Length: {}\r\n", 256 * 1024 + 1);
  for (const std::string& head : {std::string("Content-Length: 10\r\nExpect: 100-continue\r\n"), long_body}) {
    Client other = connect(*server);
    // Only the header is sent in both cases. A server that waited for the 10 or the 262145
    // announced bytes before answering would leave this read hanging.
    const auto answer = other.exchange(fmt::format("POST / HTTP/1.1\r\nHost: a\r\n{}\r\n", head));
    EXPECT_EQ(answer.status, 403u) << head;
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << head;
  }
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  auto server = start({}, echo);
  Client client = connect(*server);
  client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer has no Content-Length, so it parses with an empty body and the final answer
  // is read separately.
  auto interim = read_response(*client.conn, client.carry);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // Sends just the two body bytes the server is waiting for; what comes back is the answer to the
  // request begun above.
  auto response = client.exchange("ok");
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.starts_with("POST / ? h=- body=ok"));
}

TEST(HttpServer, OversizedAndMalformedHeadersAreAnsweredAndClosed) {
  ServerOptions options;
  options.max_header_bytes = 100;
  auto server = start(options, echo);
  {
    Client client = connect(*server);
    // The request line takes 16 bytes with its CRLF, the field name 7, the padding 100 and the two
    // final CRLFs 4: 127 bytes against a limit of 100.
    auto response = client.exchange("GET / HTTP/1.1\r\nX-Pad: " + std::string(100, 'a') + "\r\n\r\n");
    EXPECT_EQ(response.status, 431);
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    Client client = connect(*server);
    auto response = client.exchange("GET / HTTP/9\r\n\r\n");
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HttpServer, HandlerThatDoesNotAnswerGivesAnEmpty200) {
  auto server = start({}, [](Exchange&) {});
  Client client = connect(*server);
  auto response = client.exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
}

TEST(HttpServer, HeaderAndIdleTimeoutsCloseQuietConnections) {
  struct Case {
    std::string_view name;
    Duration header_timeout;
    Duration idle_timeout;
    bool answered_first;  // a request was served, so the connection waits for the next one
  };
  // In each case the timeout under test is 10s and the other is 1h, so a close at 10s can come
  // only from the intended one.
  const Case cases[] = {
      {"a slow request line", 10s, 1h, false},
      {"a quiet kept-alive connection", 1h, 10s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, since the server keeps using the clock until it has been
    // destroyed.
    FakeClock fake;
    testing::SleepCountingClock clock(fake);
    ServerOptions options;
    options.header_timeout = c.header_timeout;
    options.idle_timeout = c.idle_timeout;
    auto server = start(options, echo, clock);
    Client client = connect(*server);
    if (c.answered_first) {
      EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
    } else {
      // A complete request line without the blank line that ends the header, so the header timeout
      // keeps running.
      client.send("GET / HTTP/1.1\r\n");
    }
    ASSERT_TRUE(client.carry.empty());
    // Closed by the watcher's first look at or past its deadline, not before.
    EXPECT_EQ(testing::advance_until_closed(clock, *client.conn, 10s), 10s);
  }
}

// Reads from `client` until `text` has arrived; false when the connection ends first.
bool read_until(Client& client, std::string_view text) {
  // The text found stays in `carry`, so later searches see the whole stream so far. A caller must
  // wait for text that has not occurred before, or clear `carry` first.
  while (client.carry.find(text) == std::string::npos) {
    char chunk[4096];
    auto n = client.conn->read_some({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
    if (!n) return false;
    client.carry.append(chunk, *n);
  }
  return true;
}

// Pieces handed from the test to a streaming handler, one at a time; an empty optional ends it.
class Pieces {
 public:
  void push(std::optional<std::string> piece) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(piece));
    changed_.notify_all();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    // Announced under the lock, before blocking, so that wait_until_awaited() can wake. Both
    // directions share one condition variable, hence notify_all.
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !queue_.empty(); });
    waiting_ = false;
    auto piece = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return piece;
  }
  // Blocks until the handler waits for a piece with none left: all it did with the pieces before,
  // their writes and write deadlines included, is over.
  void wait_until_awaited() {
    std::unique_lock lock(mutex_);
    // Both halves are needed. Just after a push, `waiting_` may still be true from the handler's
    // earlier wait, but the queue holds a piece; while the handler writes that piece the queue is
    // empty, but `waiting_` is false. Only a handler back in pop() with nothing queued meets both.
    changed_.wait(lock, [&] { return waiting_ && queue_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> queue_;
  bool waiting_ = false;
};

TEST(HttpServer, AStreamedAnswerFlushesEachPieceAndOutlivesTheWriteTimeout) {
  FakeClock fake;
  testing::SleepCountingClock clock(fake);
  ServerOptions options;
  // Short against the 5s step further down, so a deadline that covered the whole stream, or was
  // left over from the first piece, would cut it off.
  options.write_timeout = 1s;
  Pieces pieces;
  std::promise<Status> after_client_left;
  auto server = start(
      options,
      [&](Exchange& exchange) {
        Headers headers;
        headers.set("Content-Type", "text/event-stream");
        ASSERT_TRUE(exchange.respond_stream(200, std::move(headers)));
        // Once streaming has begun the exchange counts as answered, so a second answer must fail
        // rather than mix into the stream.
        EXPECT_FALSE(exchange.respond({}));
        while (auto piece = pieces.pop()) ASSERT_TRUE(exchange.write_stream(*piece));
        // The client has gone: a write fails within a few pieces, as the peer's reset comes back.
        Status written;
        for (int i = 0; i < 100 && written; ++i) written = exchange.write_stream("data: ping\n\n");
        after_client_left.set_value(written);
      },
      clock);
  Client client = connect(*server);
  client.send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  pieces.push("data: one\n\n");
  // "data: one" and its two newlines make 11 bytes, which is "b" in hexadecimal. Finding the whole
  // chunk while the handler is still running shows that the piece was flushed at once.
  ASSERT_TRUE(read_until(client, "b\r\ndata: one\n\n\r\n"));
  EXPECT_NE(client.carry.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << client.carry;
  EXPECT_NE(client.carry.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(client.carry.find("Content-Length"), std::string::npos);

  pieces.wait_until_awaited();  // the write of "one" has given back its deadline
  clock.step_loop(5s);          // well past the write timeout, with the deadline watcher awake
  pieces.push("data: two\n\n");
  ASSERT_TRUE(read_until(client, "b\r\ndata: two\n\n\r\n"));

  // Closing comes before the end marker, so the handler's pings start only once the client has
  // gone. In the other order, a number of them could succeed against an open socket.
  client.conn->close();
  pieces.push(std::nullopt);
  auto left = after_client_left.get_future().get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().is(kStreamEndedError)) << left.error().message();
}

TEST(HttpServer, StoppingTheServerEndsAStreamAndTheLastChunkEndsAFinishedOne) {
  std::promise<Status> after_stop;
  std::atomic<bool> finish_early = false;
  auto server = start({}, [&](Exchange& exchange) {
    ASSERT_TRUE(exchange.respond_stream(200, {}));
    ASSERT_TRUE(exchange.write_stream("first"));
    if (finish_early) return;
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate never holds, so only a stop request ends this wait. The write after it
    // therefore takes place with the server already stopping.
    stopped.wait(lock, exchange.stop_token(), [] { return false; });
    after_stop.set_value(exchange.write_stream("late"));
  });
  finish_early = true;
  Client finished = connect(*server);
  finished.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The chunk of size 0 is the end of the body, and the server sends it once the handler has
  // returned.
  ASSERT_TRUE(read_until(finished, "5\r\nfirst\r\n0\r\n\r\n"));
  EXPECT_TRUE(finished.carry.ends_with("5\r\nfirst\r\n0\r\n\r\n"));
  // closed_by_server() reports false while bytes are held, so the ones already checked are dropped
  // first.
  finished.carry.clear();
  EXPECT_TRUE(finished.closed_by_server());

  // The first handler has returned by now, so changing the flag affects only the next request.
  // That one alone reaches set_value, which a promise accepts just once.
  finish_early = false;
  Client waiting = connect(*server);
  waiting.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(read_until(waiting, "5\r\nfirst\r\n"));
  server->stop();
  auto late = after_stop.get_future().get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kStreamEndedError));
}

TEST(HttpServer, TakeOverHandsTheConnectionWithItsReadAheadBytes) {
  auto server = start({}, [](Exchange& exchange) {
    auto conn = exchange.take_over();
    ASSERT_TRUE(conn);
    // After the take-over the server no longer owns the connection, so the handler writes its own
    // 101 below as raw bytes.
    EXPECT_FALSE(exchange.respond({}));
    const std::string greeting = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    ASSERT_TRUE((*conn)->write_all(as_bytes(greeting)));
    // Echo every byte, read-ahead first, until the client closes.
    Bytes buffer(64);
    // Ends when the client's side closes. This handler does not watch the stop token, so `client`
    // must go before the server does; being declared after it, it is destroyed first.
    for (;;) {
      auto n = (*conn)->read_some(buffer);
      if (!n) break;
      ASSERT_TRUE((*conn)->write_all(ByteSpan(buffer).first(*n)));
    }
  });
  Client client = connect(*server);
  client.send("GET /ws HTTP/1.1\r\nHost: a\r\n\r\nearly bytes");
  auto switched = read_response(*client.conn, client.carry);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 101);
  client.send(" and late ones");
  // The read that fetched the 101 may have brought echoed bytes along, and they are waiting in
  // `carry`.
  std::string echoed = client.carry;
  // "early bytes" is 11 bytes and " and late ones" 14, so 25 in total; they may arrive in any
  // split.
  while (echoed.size() < 25) {
    Bytes buffer(64);
    auto n = client.conn->read_some(buffer);
    ASSERT_TRUE(n);
    echoed.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(echoed, "early bytes and late ones");
}

TEST(HttpServer, StopEndsIdleConnectionsAndWaitsForHandlersThatWatchTheStopToken) {
  std::atomic<bool> in_handler = false;
  auto server = start({}, [&](Exchange& exchange) {
    // Other paths return unanswered and get the empty 200, which leaves the idle connection kept
    // alive outside a handler.
    if (exchange.request().path != "/wait") return;
    auto conn = exchange.take_over();
    ASSERT_TRUE(conn);
    // Runs on the thread that requests the stop and closes the connection under the blocked read,
    // which then fails and lets the handler return. Being declared after `conn`, it is
    // unregistered before `conn` is destroyed.
    std::stop_callback on_stop(exchange.stop_token(), [&] { (*conn)->close(); });
    // Set after the callback is in place, so the test calls stop() with the handler ready to react
    // to it.
    in_handler = true;
    Bytes one(1);
    EXPECT_FALSE((*conn)->read_some(one));
  });
  Client idle = connect(*server);
  EXPECT_EQ(idle.exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
  Client waiting = connect(*server);
  waiting.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  while (!in_handler) std::this_thread::yield();
  server->stop();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(waiting.closed_by_server());
  // Stopping also closes the listener, so a new connection to the same port is refused.
  auto refused = net::dial("127.0.0.1", server->port(), 10s);
  EXPECT_FALSE(refused);
}

TEST(HttpServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerOptions options;
  options.max_connections = 1;
  auto server = start(options, echo);
  Client first = connect(*server);
  // The answer proves that the first connection was accepted and counted, and keep-alive lets it
  // go on holding the only place when the second one dials.
  EXPECT_EQ(first.exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
  Client second = connect(*server);
  EXPECT_TRUE(second.closed_by_server());
}

TEST(HttpServer, ServesHttpsWithTheGivenCertificate) {
  testing::TempDir dir;
  const auto certificate = testing::make_test_certificate();
  const auto [cert_file, key_file] = testing::write_test_certificate(certificate, dir.path());
  ServerOptions options;
  options.tls = net::TlsServerFiles{cert_file, key_file};
  auto server = start(options, [](Exchange& exchange) {
    EXPECT_TRUE(exchange.request().tls);
    EXPECT_TRUE(exchange.respond({200, {}, "secure"}));
  });
  net::TlsClientOptions tls;
  // The test certificate serves as its own trust anchor, so the client verifies it without the
  // system's store.
  tls.ca_pem = certificate.cert_pem;
  auto conn = net::dial("127.0.0.1", server->port(), testing::kPatience, &tls);
  ASSERT_TRUE(conn) << conn.error().message();
  Client client{std::move(*conn), {}};
  EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n").body, "secure");

  // A certificate file that does not exist makes start() itself fail, rather than the first
  // handshake.
  auto missing = Server::start({.listen = "127.0.0.1:0", .tls = net::TlsServerFiles{cert_file + ".none", key_file}},
                               echo);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("tls: certificate ")) << missing.error().message();
}

}  // namespace
}  // namespace common::http
