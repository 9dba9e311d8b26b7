/*
 * Drives the client over real loopback connections and checks what the server received, which
 * connection carried it and which error the caller gets. Where a test needs a server, it passes a
 * handler to serve, builds the address with url_of and compares what the handler recorded with the
 * result of send. Handlers run on other threads than the sender, because send blocks its caller
 * until the answer is there. They therefore record under a mutex, and the timeout test orders its
 * steps with a latch and a promise.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>

#include "common/net.h"

namespace common::http {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Server> serve(Handler handler) {
  auto server = Server::start(ServerOptions{}, std::move(handler));
  // The streamed message is evaluated on failure alone, so error() is not called on a result that
  // holds a server.
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

std::string url_of(const Server& server, std::string_view path = "/") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

TEST(HttpClient, PostsHeadersAndBodyAndReadsAnyStatus) {
  std::mutex mutex;
  Request seen;
  std::string seen_body;
  auto server = serve([&](Exchange& exchange) {
    auto body = exchange.read_body(1024);
    {
      std::lock_guard lock(mutex);
      seen = exchange.request();
      // The marker keeps a failed read apart from an empty body, which the GET below relies on.
      seen_body = body.value_or("<unread>");
    }
    // A status outside the 2xx range shows that send reports it as a response and not as an error.
    Response response{.status = 418, .body = "answer:" + seen_body};
    (void)exchange.respond(std::move(response));
  });
  Client client;
  ClientRequest request{.method = Method::post, .url = "", .body = "{\"x\":1}"};
  // ClientRequest views its URL, so the string has a name here and outlives both sends.
  const std::string url = url_of(*server, "/rpc?q=1");
  request.url = url;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer tok");
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 418u);
  EXPECT_EQ(response->body, "answer:{\"x\":1}");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/rpc?q=1");
    EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(seen.headers.get("Authorization"), "Bearer tok");
    // The client passes curl an "Expect:" line without a value, which makes curl leave that header
    // out.
    EXPECT_FALSE(seen.headers.get("Expect"));
    EXPECT_EQ(seen_body, "{\"x\":1}");
  }

  // This takes the pooled handle that has just sent the POST; a bare "answer:" and the method GET
  // show that the reset in send cleared the old body and method.
  auto get = client.send({.method = Method::get, .url = url});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "answer:");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.method, "GET");
}

TEST(HttpClient, ReusesItsConnectionForTheNextRequest) {
  std::mutex mutex;
  std::vector<std::string> remotes;
  auto server = serve([&](Exchange& exchange) {
    std::lock_guard lock(mutex);
    // The remote address identifies the connection: equal entries mean that the requests shared
    // one.
    remotes.push_back(exchange.request().remote_address);
    (void)exchange.respond({});
  });
  Client client;
  const std::string url = url_of(*server);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send({.url = url}));
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0], remotes[1]);
  EXPECT_EQ(remotes[1], remotes[2]);
}

// Bodies at the limit pass; one byte more fails, whether the length is announced or the answer
// simply runs until the connection closes.
// The check sees the resolved address before any connection exists; a refusal keeps the request
// off the wire and is the request's error, and a checked request never rides a pooled connection.
TEST(HttpClient, ConnectCheckJudgesEachAddressBeforeConnecting) {
  std::mutex mutex;
  std::vector<std::string> remotes;
  auto server = serve([&](Exchange& exchange) {
    std::lock_guard lock(mutex);
    remotes.push_back(exchange.request().remote_address);
    (void)exchange.respond({});
  });
  Client client;
  // A host name, unlike the literal address of url_of, has to be resolved first, so the check is
  // seen to receive the numeric result.
  const std::string by_name = "http://localhost:" + std::to_string(server->port()) + "/";
  std::vector<std::string> judged;
  auto refused = client.send({.url = by_name, .connect_check = [&](std::string_view address) -> Status {
                                judged.emplace_back(address);
                                return fail("address not allowed: {}", address);
                              }});
  ASSERT_FALSE(refused);
  ASSERT_FALSE(judged.empty());
  // The name may resolve to several addresses, each judged in turn, and the error kept is the
  // first refusal, hence front().
  EXPECT_EQ(refused.error().message(), "address not allowed: " + judged.front());
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(remotes.empty());
  }

  const std::string url = url_of(*server);
  ASSERT_TRUE(client.send({.url = url}));  // leaves a pooled connection behind
  judged.clear();
  const auto accept = [&](std::string_view address) -> Status {
    judged.emplace_back(address);
    return {};
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send({.url = url, .connect_check = accept}));
  // One entry per send: both had to open a connection, although the unchecked request left one
  // idle.
  EXPECT_EQ(judged, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_NE(remotes[0], remotes[1]);
  // Differs because a checked request also forbids the reuse of its own connection afterwards.
  EXPECT_NE(remotes[1], remotes[2]);
}

TEST(HttpClient, RefusesABodyOverItsLimit) {
  constexpr std::size_t kLimit = 100'000;
  auto server = serve([&](Exchange& exchange) {
    // Skips the five characters of "size=", so "size=100001" gives 100001.
    const std::size_t size = std::stoul(exchange.request().query.substr(5));
    if (exchange.request().path == "/announced") {
      (void)exchange.respond({.body = std::string(size, 'a')});
      return;
    }
    // Writing the raw answer leaves out Content-Length, so the client has no length to refuse in
    // advance and must count bytes as they arrive. The write's result is ignored because the
    // client may hang up midway.
    auto conn = exchange.take_over();
    ASSERT_TRUE(conn);
    const std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(size, 'b');
    (void)(*conn)->write_all(as_bytes(raw));
  });
  Client client({.max_body_bytes = kLimit});
  for (const std::string path : {"/announced", "/unannounced"}) {
    const std::string at_limit = url_of(*server, path + "?size=" + std::to_string(kLimit));
    auto fits = client.send({.url = at_limit});
    ASSERT_TRUE(fits) << path << ": " << fits.error().message();
    EXPECT_EQ(fits->body.size(), kLimit);
    // Checks the room reserved, not just the length: doubling a 65536-byte buffer would give
    // 131072, but BodySink caps the new one at 100000.
    EXPECT_LE(fits->body.capacity(), kLimit) << path;

    const std::string over = url_of(*server, path + "?size=" + std::to_string(kLimit + 1));
    auto refused = client.send({.url = over});
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().is(kResponseTooLargeError)) << path << ": " << refused.error().message();
  }
}

TEST(HttpClient, TransportFailuresNameTheRequest) {
  // Port 0 lets the system pick a free port. The listener is gone at the end of the inner scope,
  // so nothing accepts on that port when the request comes.
  std::uint16_t closed_port = 0;
  {
    auto listener = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    closed_port = (*listener)->port();
  }
  Client client;
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto refused = client.send({.method = Method::post, .url = refused_url});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("POST " + refused_url + ": ")) << refused.error().message();
  // Callers recognise a stopped server by the system's words.
  EXPECT_TRUE(refused.error().message().ends_with(": connect: connection refused")) << refused.error().message();

  // The first two are well-formed but outside the "http,https" list given to curl; the last fails
  // as a URL. Just the prefix is compared, since the reason is in curl's words.
  for (const std::string_view url : {"file:///etc/hostname", "ftp://127.0.0.1/", "not a url"}) {
    auto refused_scheme = client.send({.url = url});
    ASSERT_FALSE(refused_scheme) << url;
    EXPECT_TRUE(refused_scheme.error().message().starts_with("GET " + std::string(url) + ": "));
  }
}

TEST(HttpClient, GivesUpAtItsTimeoutAndWhenTheCallerStops) {
  std::latch release(1);
  std::promise<void> held_entered;
  auto server = serve([&](Exchange& exchange) {
    // A promise can be set once, so the "/slow" request must not reach this call.
    if (exchange.request().path == "/held") held_entered.set_value();
    release.wait();
    (void)exchange.respond({});
  });
  // Frees the handlers before the server's destructor waits for them, on every path out.
  const auto free_handlers = std::unique_ptr<std::latch, void (*)(std::latch*)>(&release, [](std::latch* l) { l->count_down(); });

  // The handler holds its answer until the latch opens, so the 50 ms limit on the whole exchange
  // is what ends this request.
  Client quick({.timeout = 50ms});
  auto timed_out = quick.send({.url = url_of(*server, "/slow")});
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().message().find("timed out"), std::string::npos) << timed_out.error().message();

  // Zero switches the time limit off, leaving the stop request as the way out of the held
  // exchange.
  Client patient({.timeout = 0s});
  std::stop_source stop;
  const std::string held = url_of(*server, "/held");
  // The async policy matters: a deferred call would not start before get(), and the wait for the
  // handler below would hang.
  auto pending = std::async(std::launch::async, [&] { return patient.send({.url = held}, stop.get_token()); });
  // Once the handler has been entered the request is in flight, so the stop has to interrupt a
  // waiting transfer and not one that has yet to start.
  held_entered.get_future().wait();
  stop.request_stop();
  auto canceled = pending.get();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(kRequestCanceledError));
}

}  // namespace
}  // namespace common::http
