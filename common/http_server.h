#pragma once
// The one HTTP/1.1 server of the project: JSON-RPC, metrics, dashboards, the relay gateway and the
// merchant API all serve through it. Each connection gets a task of its own, and each request on
// it is handed to the handler on that task, so a handler may block (take the chain lock, run a
// relay session) without holding up other connections.
//
// Limits: the request header (request line and fields) may hold at most `max_header_bytes`
// (431 otherwise); the body is read only when the handler asks, with the handler's own limit.
// Timeouts, on the server's clock: the TLS handshake and header of a connection's first request
// within `header_timeout` of the accept; a kept-alive connection waits at most `idle_timeout` for
// the first byte of its next request and then `header_timeout` for the rest of the header; the
// body within `body_timeout` of the handler's read; a response (or one chunk of a streamed one)
// within `write_timeout`. A
// connection whose deadline passes is closed. Nothing times out inside the handler itself, and a
// connection the handler takes over has no deadline at all.
//
// Beast and Asio stay inside http_server.cpp and net.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/net.h"

namespace common::http {

// Header fields in the order they came or were added. Names compare without regard to case.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: "/api/mesh?x=1"
  std::string path;    // the target up to '?', not decoded
  std::string query;   // the raw text after '?', empty when there is none
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string remote_address;  // "ip:port" of the client's end of the connection
  bool tls = false;
};

struct Response {
  unsigned status = 200;
  Headers headers{};  // Content-Length is set by the server
  std::string body{};
  // The body carries a secret (words shown once): the server wipes it once it is written.
  bool wipe_body = false;
};

// A body longer than the limit the handler passed to read_body ("http: request body too large").
inline constexpr Sentinel kBodyTooLargeError{"http: request body too large"};
// A streamed answer can go no further: the client has gone (a write failed or outlasted its time),
// or the server is stopping.
inline constexpr Sentinel kStreamEndedError{"http: stream ended"};

// One request and its answer, as the handler sees them. Used by the one handler call on the
// connection's task; stop_token() may be read from any thread.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const Request& request() const = 0;

  // Reads the whole body, at most `limit` bytes: a body announced or found to be longer fails with
  // kBodyTooLargeError without reading (or keeping) more than `limit` bytes. Answers an
  // "Expect: 100-continue" first. Once per request; a request without a body gives "".
  virtual Result<std::string> read_body(std::size_t limit) = 0;

  // Reads the body up to its end or up to `limit` bytes, whichever comes first, as a reader behind
  // io.LimitReader sees it: a longer body gives its first `limit` bytes and no error. What is left
  // of it is discarded after the answer and the connection is then closed. Answers an
  // "Expect: 100-continue" first. Once per request, and not together with read_body.
  virtual Result<std::string> read_body_prefix(std::size_t limit) = 0;

  // Sends the answer, once. A handler that returns without answering or taking over gets an
  // empty 200. A body the handler did not read makes the server close the connection afterwards.
  virtual Status respond(Response response) = 0;

  // Starts a streamed answer instead of respond(): sends the status and `headers` at once, without
  // a length (chunked to an HTTP/1.1 client, up to the connection's end to HTTP/1.0), so that
  // write_stream can send the body piece by piece while the handler runs. The connection closes
  // after the handler returns ("Connection: close" is sent unless `headers` name a Connection).
  virtual Status respond_stream(unsigned status, Headers headers) = 0;

  // Sends one piece of the streamed answer at once (flushed). Each piece has write_timeout of its
  // own; the stream as a whole has no limit. Fails with kStreamEndedError once the client has gone
  // (closed its side: seen before the write, also for an empty piece, on plain connections) or the
  // server stops, and sends nothing more after that. An empty piece sends nothing.
  // REQUIRES: respond_stream succeeded.
  virtual Status write_stream(std::string_view data) = 0;

  // Hands the connection to the handler: the server neither reads, writes, times out nor closes
  // it any more. The bytes the server had read beyond the request header come first out of the
  // returned connection's reads. REQUIRES: nothing answered yet.
  virtual Result<std::unique_ptr<net::Conn>> take_over() = 0;

  // Requested when the server stops. A handler that runs long (a taken-over session) watches it
  // and ends, since stop() waits for every handler.
  virtual std::stop_token stop_token() const = 0;
};

// Called once per request on the connection's task; runs concurrently for different connections.
using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  // "host:port"; port 0 picks a free port (see Server::port()).
  std::string listen = "127.0.0.1:0";
  // Serve HTTPS with these files; plain HTTP without.
  std::optional<net::TlsServerFiles> tls{};
  std::size_t max_header_bytes = 64 * 1024;
  Duration header_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::seconds(60);
  Duration body_timeout = std::chrono::seconds(60);
  Duration write_timeout = std::chrono::seconds(60);
  // Connections beyond this many at once are closed as soon as they are accepted.
  std::size_t max_connections = 1024;
};

// Serves the requests of one connection that the caller holds already, on the calling thread,
// until the connection ends or a handler takes it over. No deadline applies (nothing watches the
// clock): for connections whose owner bounds them otherwise, and for feeding the request parser
// from memory.
void serve_connection(std::unique_ptr<net::Conn> conn, const Handler& handler, const ServerOptions& options = {});

// A running server. Threading: every method may be called from any thread.
class Server {
 public:
  // Listens and starts serving in the background; returns once the listener is open. Errors are
  // those of net::Listener::listen. REQUIRES: `clock` outlives the server.
  static Result<std::unique_ptr<Server>> start(ServerOptions options, Handler handler, Clock& clock = real_clock());
  // The same on a listener the caller opened already (options.listen and options.tls are not
  // used), so that a port found free is served without letting go of it in between.
  static Result<std::unique_ptr<Server>> start(std::unique_ptr<net::Listener> listener, ServerOptions options,
                                               Handler handler, Clock& clock = real_clock());

  // Stops (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address and port (the real port when port 0 was asked for).
  std::string address() const;
  std::uint16_t port() const;

  // Stops accepting, closes every connection that is not inside a handler, requests stop of every
  // exchange, and waits for every connection task (and so every handler) to end. Idempotent.
  // REQUIRES: not called from a handler.
  void stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The standard reason phrase of a status code ("Internal Server Error" for 500); empty for a code
// without one.
std::string_view reason_phrase(unsigned status);

}  // namespace common::http
