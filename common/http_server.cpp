#include "common/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/secret.h"

namespace common::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using SteadyTime = Clock::SteadyTime;
using namespace std::chrono_literals;

constexpr SteadyTime kNoDeadline = SteadyTime::max();
// How often the deadline watcher looks at the connections: the granularity of every timeout.
constexpr Duration kDeadlineTick = 250ms;
// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr Duration kAcceptRetry = 50ms;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view to_view(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

// ---- Headers ----

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const auto& field) { return ascii_iequals(field.first, name); });
  add(name, value);
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (ascii_iequals(field, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : fields_) {
    if (ascii_iequals(field, name)) out.emplace_back(value);
  }
  return out;
}

// ---- connections ----

namespace {

// One accepted connection, shared by its task, the deadline watcher and stop().
class Connection {
 public:
  explicit Connection(std::unique_ptr<net::Conn> conn) : owned_(std::move(conn)), conn_(owned_.get()) {}

  net::Conn& conn() { return *owned_; }  // for the connection's task only
  std::stop_source& stop() { return stop_; }

  void set_deadline(SteadyTime deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  // Closes the connection when its deadline has passed (the watcher's check).
  void close_if_expired(SteadyTime now) {
    std::lock_guard lock(mutex_);
    if (conn_ != nullptr && now >= deadline_) conn_->close();
  }
  void enter_handler() {
    std::lock_guard lock(mutex_);
    in_handler_ = true;
    deadline_ = kNoDeadline;
  }
  // A stop that came while the handler ran closes the connection now.
  void leave_handler() {
    std::lock_guard lock(mutex_);
    in_handler_ = false;
    if (conn_ != nullptr && stop_.stop_requested()) conn_->close();
  }
  void close_unless_in_handler() {
    std::lock_guard lock(mutex_);
    if (conn_ != nullptr && !in_handler_) conn_->close();
  }
  void close() {
    std::lock_guard lock(mutex_);
    if (conn_ != nullptr) conn_->close();
  }
  // Hands the connection out; nothing here touches it afterwards.
  std::unique_ptr<net::Conn> release() {
    std::lock_guard lock(mutex_);
    conn_ = nullptr;
    deadline_ = kNoDeadline;
    return std::move(owned_);
  }

  std::thread task;                 // guarded by the server's mutex
  std::atomic<bool> finished = false;

 private:
  std::mutex mutex_;
  std::unique_ptr<net::Conn> owned_;  // moved out only by release(), on the connection's task
  net::Conn* conn_;                   // guarded by mutex_; null once released
  SteadyTime deadline_ = kNoDeadline; // guarded by mutex_
  bool in_handler_ = false;           // guarded by mutex_
  std::stop_source stop_;
};

// The bytes read ahead of a taken-over connection, then the connection itself.
class ReadAheadConn final : public net::Conn {
 public:
  ReadAheadConn(std::unique_ptr<net::Conn> inner, Bytes read_ahead)
      : inner_(std::move(inner)), pending_(std::move(read_ahead)) {}

  Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (offset_ == pending_.size()) return inner_->read_some(out);
    return take_pending(out);
  }
  Status read_full(std::span<std::uint8_t> out) override {
    const std::size_t got = offset_ == pending_.size() ? 0 : take_pending(out);
    if (got == out.size()) return {};
    auto rest = inner_->read_full(out.subspan(got));
    if (!rest && got > 0 && rest.error().is(net::kEndOfStreamError)) return common::fail(kUnexpectedEofError);
    return rest;
  }
  Status write_all(std::span<const ByteSpan> pieces) override { return inner_->write_all(pieces); }
  void close() override { inner_->close(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string local_address() const override { return inner_->local_address(); }

 private:
  std::size_t take_pending(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), pending_.size() - offset_);
    std::memcpy(out.data(), pending_.data() + offset_, n);
    offset_ += n;
    if (offset_ == pending_.size()) {  // spent: free it
      pending_ = Bytes();
      offset_ = 0;
    }
    return n;
  }

  std::unique_ptr<net::Conn> inner_;
  Bytes pending_;  // used by the reader only
  std::size_t offset_ = 0;
};

}  // namespace

struct Server::State {
  State(ServerOptions options, Handler handler, Clock& clock)
      : options(std::move(options)), handler(std::move(handler)), clock(clock) {}

  ServerOptions options;
  Handler handler;
  Clock& clock;
  std::unique_ptr<net::Listener> listener;

  std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;  // guarded by mutex
  bool stopping = false;                               // guarded by mutex

  std::thread accept_task;
  std::stop_source accept_stop;
  std::jthread watcher;
  std::once_flag stopped;
};

namespace {

using State = Server::State;

// What serving one connection needs of its server.
struct Serving {
  const ServerOptions& options;
  const Handler& handler;
  Clock& clock;
};

// Beast's synchronous stream concepts over a net::Conn. It also moves a kept-alive connection from
// its idle deadline to its header deadline when the next request's first byte arrives.
class ConnStream {
 public:
  ConnStream(const Serving& server, Connection& connection) : server_(server), connection_(connection) {}

  void await_next_request(bool first) {
    idle_ = !first;
    connection_.set_deadline(server_.clock.steady_now() +
                             (first ? server_.options.header_timeout : server_.options.idle_timeout));
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      auto n = connection_.conn().read_some({static_cast<std::uint8_t*>(buffer.data()), buffer.size()});
      if (!n) {
        ec = n.error().is(net::kEndOfStreamError) ? error_code(asio::error::eof)
                                                : error_code(asio::error::connection_aborted);
        return 0;
      }
      if (idle_) {
        idle_ = false;
        connection_.set_deadline(server_.clock.steady_now() + server_.options.header_timeout);
      }
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }
  // The throwing forms the concepts ask for; the server calls only the error_code forms.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return or_throw([&](error_code& ec) { return read_some(buffers, ec); });
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    std::vector<ByteSpan> pieces;
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer = *it;
      pieces.emplace_back(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
      total += buffer.size();
    }
    ec = connection_.conn().write_all(pieces) ? error_code() : error_code(asio::error::connection_aborted);
    return ec ? 0 : total;
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return or_throw([&](error_code& ec) { return write_some(buffers, ec); });
  }

  // Runs `io` under the write deadline.
  template <typename Io>
  void with_write_deadline(Io io) {
    connection_.set_deadline(server_.clock.steady_now() + server_.options.write_timeout);
    io();
  }
  template <typename Io>
  void with_body_deadline(Io io) {
    connection_.set_deadline(server_.clock.steady_now() + server_.options.body_timeout);
    io();
  }
  // Back to no deadline (the handler's own time).
  void clear_deadline() { connection_.set_deadline(kNoDeadline); }

 private:
  template <typename Io>
  static std::size_t or_throw(Io io) {
    error_code ec;
    const std::size_t n = io(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const Serving& server_;
  Connection& connection_;
  bool idle_ = false;
};

// Writes one response. HEAD answers carry the length of the body they leave out.
Status write_response(ConnStream& stream, unsigned version, Response response, bool head, bool keep_alive) {
  bhttp::response<bhttp::string_body> message;
  message.version(version);
  message.result(response.status);
  for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
  const bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
  const bool wipe = response.wipe_body;
  if (bodiless) {
    if (wipe) secure_zero(response.body.data(), response.body.size());
    response.body.clear();
  }
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  error_code ec;
  stream.with_write_deadline([&] {
    if (head) {
      message.content_length(message.body().size());
      bhttp::response_serializer<bhttp::string_body> serializer(message);
      bhttp::write_header(stream, serializer, ec);
    } else {
      if (!bodiless) message.prepare_payload();
      bhttp::write(stream, message, ec);
    }
  });
  stream.clear_deadline();
  if (wipe) secure_zero(message.body().data(), message.body().size());
  if (ec) return fail("http: write response: {}", ec.message());
  return {};
}

// The longest body a handler left unread that the server reads and drops to keep the connection.
constexpr std::uint64_t kDrainedBodyLimit = 256 * 1024;

class ServerExchange final : public Exchange {
 public:
  ServerExchange(const Serving& server, Connection& connection, ConnStream& stream, beast::flat_buffer& buffer,
                 bhttp::request_parser<bhttp::empty_body>& head)
      : connection_(connection), stream_(stream), buffer_(buffer), head_(head) {
    const auto& message = head.get();
    request_.method = std::string(to_view(message.method_string()));
    request_.target = std::string(to_view(message.target()));
    const std::size_t question = request_.target.find('?');
    request_.path = request_.target.substr(0, question);
    if (question != std::string::npos) request_.query = request_.target.substr(question + 1);
    request_.version = message.version();
    for (const auto& field : message) request_.headers.add(to_view(field.name_string()), to_view(field.value()));
    request_.remote_address = connection.conn().remote_address();
    request_.tls = server.options.tls.has_value();
    body_done_ = head.is_done();
    keep_alive_ = message.keep_alive();
  }

  const Request& request() const override { return request_; }

  Result<std::string> read_body(std::size_t limit) override {
    if (auto start = begin_body(); !start) return std::unexpected(start.error());
    if (body_done_) return std::string();
    const auto declared = head_.content_length();
    if (declared && *declared > limit) return common::fail(kBodyTooLargeError);
    if (auto sent = send_continue(); !sent) return std::unexpected(sent.error());
    bhttp::request_parser<bhttp::string_body> parser(std::move(head_));
    parser.body_limit(limit);
    error_code ec;
    stream_.with_body_deadline([&] { bhttp::read(stream_, buffer_, parser, ec); });
    stream_.clear_deadline();
    if (ec == bhttp::error::body_limit) return common::fail(kBodyTooLargeError);
    if (ec) return fail("http: read body: {}", ec.message());
    body_done_ = true;
    return std::move(parser.release().body());
  }

  Result<std::string> read_body_prefix(std::size_t limit) override {
    if (auto start = begin_body(); !start) return std::unexpected(start.error());
    if (body_done_) return std::string();
    if (auto sent = send_continue(); !sent) return std::unexpected(sent.error());
    rest_.emplace(std::move(head_));
    rest_->body_limit(boost::none);
    std::string body;
    if (const auto declared = rest_->content_length()) body.reserve(std::min<std::uint64_t>(*declared, limit));
    // The body arrives into a window of the result, so no more than `limit` bytes are ever held.
    constexpr std::size_t kWindow = 64 * 1024;
    error_code ec;
    while (!rest_->is_done() && body.size() < limit) {
      const std::size_t offset = body.size();
      const std::size_t window = std::min(kWindow, limit - offset);
      body.resize(offset + window);
      auto& target = rest_->get().body();
      target.data = body.data() + offset;
      target.size = window;
      target.more = true;
      stream_.with_body_deadline([&] { bhttp::read(stream_, buffer_, *rest_, ec); });
      stream_.clear_deadline();
      body.resize(offset + window - target.size);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return fail("http: read body: {}", ec.message());
    }
    body_done_ = rest_->is_done();
    if (body_done_) rest_.reset();
    return body;
  }

  Status respond(Response response) override {
    if (taken_over_) return fail("http: connection taken over");
    if (responded_) return fail("http: response already sent");
    responded_ = true;
    drop_unread_body();
    keep_alive_ = keep_alive_ && body_done_ && !connection_.stop().stop_requested();
    auto written = write_response(stream_, request_.version, std::move(response), request_.method == "HEAD", keep_alive_);
    if (!written) keep_alive_ = false;
    return written;
  }

  Status respond_stream(unsigned status, Headers headers) override {
    if (taken_over_) return fail("http: connection taken over");
    if (responded_) return fail("http: response already sent");
    responded_ = true;
    streaming_ = true;
    keep_alive_ = false;
    bhttp::response<bhttp::empty_body> message;
    message.version(request_.version);
    message.result(status);
    chunked_ = request_.version >= 11 && request_.method != "HEAD";
    for (const auto& [name, value] : headers.fields()) message.insert(name, value);
    // The connection closes after the stream all the same; a chunked stream's Connection field
    // that the handler names (an event stream's "keep-alive") is sent as it is.
    if (!chunked_ || !headers.get("Connection")) message.keep_alive(false);
    if (chunked_) message.chunked(true);
    error_code ec;
    stream_.with_write_deadline([&] {
      bhttp::response_serializer<bhttp::empty_body> serializer(message);
      bhttp::write_header(stream_, serializer, ec);
    });
    stream_.clear_deadline();
    if (ec) {
      stream_ended_ = true;
      return fail("http: write response: {}", ec.message());
    }
    return {};
  }

  Status write_stream(std::string_view data) override {
    if (!streaming_) return fail("http: no streamed response");
    // A client that has gone is noticed before the write, which a closed peer may still accept.
    if (stream_ended_ || connection_.stop().stop_requested() || connection_.conn().peer_closed()) {
      stream_ended_ = true;
      return fail(kStreamEndedError);
    }
    if (data.empty() || request_.method == "HEAD") return {};
    const std::string size_line = chunked_ ? fmt::format("{:x}\r\n", data.size()) : std::string();
    const std::array<ByteSpan, 3> pieces{as_bytes(size_line), as_bytes(data),
                                         as_bytes(chunked_ ? std::string_view("\r\n") : std::string_view())};
    Status written;
    stream_.with_write_deadline([&] { written = connection_.conn().write_all(pieces); });
    stream_.clear_deadline();
    if (!written) {
      stream_ended_ = true;
      return fail(kStreamEndedError);
    }
    return {};
  }

  // Ends a chunked stream that is still open with its last, empty chunk.
  void finish_stream() {
    if (!streaming_ || stream_ended_ || !chunked_) return;
    stream_ended_ = true;
    stream_.with_write_deadline([&] { (void)connection_.conn().write_all(as_bytes(std::string_view("0\r\n\r\n"))); });
    stream_.clear_deadline();
  }

  Result<std::unique_ptr<net::Conn>> take_over() override {
    if (rest_) return fail("http: takeover after a partial body");
    if (responded_) return fail("http: takeover after response");
    if (taken_over_) return fail("http: connection taken over");
    taken_over_ = true;
    const auto unread = buffer_.data();
    Bytes read_ahead(static_cast<const std::uint8_t*>(unread.data()),
                     static_cast<const std::uint8_t*>(unread.data()) + unread.size());
    buffer_.consume(buffer_.size());
    return std::make_unique<ReadAheadConn>(connection_.release(), std::move(read_ahead));
  }

  std::stop_token stop_token() const override { return connection_.stop().get_token(); }

  // Reads and drops what read_body_prefix left of the body, until it ends, the connection ends or
  // the body deadline passes. Closing a socket with unread bytes resets the connection, and a
  // client still sending could lose the answer to that reset.
  void discard_rest() {
    if (rest_) (void)drop_rest();
  }

  bool taken_over() const { return taken_over_; }
  bool responded() const { return responded_; }
  bool keep_alive() const { return keep_alive_; }

 private:
  // Reads and drops the rest of the body that rest_ parses (see discard_rest); true when it ended.
  bool drop_rest() {
    std::array<char, 64 * 1024> scratch;
    error_code ec;
    stream_.with_body_deadline([&] {
      while (!ec && !rest_->is_done()) {
        auto& target = rest_->get().body();
        target.data = scratch.data();
        target.size = scratch.size();
        target.more = true;
        bhttp::read(stream_, buffer_, *rest_, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
      }
    });
    stream_.clear_deadline();
    const bool done = !ec && rest_->is_done();
    rest_.reset();
    return done;
  }

  // A short body the handler did not read (a request refused before its body was looked at) is
  // read and dropped before the answer, when its declared length is at most kDrainedBodyLimit and
  // its client is not waiting for "100 Continue" (which sends no body once it has the answer): the
  // connection then stays open, and a client still sending is not reset before it reads the
  // answer. A longer one ends the connection after the answer.
  void drop_unread_body() {
    if (body_read_ || body_done_) return;
    const auto declared = head_.content_length();
    const auto expect = request_.headers.get("Expect");
    if (!declared || *declared > kDrainedBodyLimit || (expect && ascii_iequals(*expect, "100-continue"))) return;
    body_read_ = true;
    rest_.emplace(std::move(head_));
    rest_->body_limit(boost::none);
    body_done_ = drop_rest();
  }

  Status begin_body() {
    if (taken_over_) return fail("http: connection taken over");
    if (body_read_) return fail("http: body already read");
    body_read_ = true;
    return {};
  }
  Status send_continue() {
    auto expect = request_.headers.get("Expect");
    if (!expect || !ascii_iequals(*expect, "100-continue")) return {};
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Status sent;
    stream_.with_write_deadline([&] { sent = connection_.conn().write_all(as_bytes(kContinue)); });
    stream_.clear_deadline();
    return sent;
  }

  Connection& connection_;
  ConnStream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::empty_body>& head_;
  Request request_;
  // Parses what read_body_prefix left of the body, until discard_rest drops it.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> rest_;
  bool body_done_ = false;  // nothing of the body is left on the connection
  bool body_read_ = false;
  bool keep_alive_ = false;
  bool responded_ = false;
  bool taken_over_ = false;
  bool streaming_ = false;     // respond_stream sent the head
  bool chunked_ = false;       // the stream's writes go as chunks
  bool stream_ended_ = false;  // nothing more may be written to the stream
};

// The connection's task: requests one after another until the connection ends or is taken over.
void serve_requests(const Serving& server, Connection& connection) {
  ConnStream stream(server, connection);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    stream.await_next_request(first);
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server.options.max_header_bytes, UINT32_MAX)));
    head.body_limit(boost::none);  // the handler sets the body's limit when it reads it
    error_code ec;
    bhttp::read_header(stream, buffer, head, ec);
    if (ec) {
      // A request that ends or times out is dropped quietly; a malformed one is told so.
      if (ec == bhttp::error::header_limit) {
        Response answer{431, {}, "431 Request Header Fields Too Large"};
        answer.headers.set("Content-Type", "text/plain; charset=utf-8");
        (void)write_response(stream, 11, std::move(answer), false, false);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_aborted &&
                 ec != bhttp::error::partial_message) {
        Response answer{400, {}, "400 Bad Request"};
        answer.headers.set("Content-Type", "text/plain; charset=utf-8");
        (void)write_response(stream, 11, std::move(answer), false, false);
      }
      break;
    }
    ServerExchange exchange(server, connection, stream, buffer, head);
    connection.enter_handler();
    server.handler(exchange);
    if (exchange.taken_over()) return;
    exchange.finish_stream();
    connection.leave_handler();
    if (!exchange.responded()) (void)exchange.respond(Response{});
    exchange.discard_rest();
    if (!exchange.keep_alive()) break;
  }
  connection.close();
}

void accept_loop(State& server) {
  for (;;) {
    auto accepted = server.listener->accept();
    if (!accepted) {
      if (accepted.error().is(net::kClosedConnectionError)) return;
      server.clock.sleep(kAcceptRetry, server.accept_stop.get_token());
      continue;
    }
    std::vector<std::shared_ptr<Connection>> finished;
    {
      std::lock_guard lock(server.mutex);
      std::erase_if(server.connections, [&](const std::shared_ptr<Connection>& connection) {
        if (!connection->finished) return false;
        finished.push_back(connection);
        return true;
      });
      if (server.stopping || server.connections.size() >= server.options.max_connections) {
        (*accepted)->close();
      } else {
        auto connection = std::make_shared<Connection>(std::move(*accepted));
        connection->set_deadline(server.clock.steady_now() + server.options.header_timeout);
        server.connections.push_back(connection);
        connection->task = std::thread([&server, connection] {
          serve_requests({server.options, server.handler, server.clock}, *connection);
          connection->finished = true;
        });
      }
    }
    for (auto& connection : finished) connection->task.join();
  }
}

void watch_deadlines(State& server, std::stop_token stop) {
  while (server.clock.sleep(kDeadlineTick, stop)) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(server.mutex);
      connections.assign(server.connections.begin(), server.connections.end());
    }
    const SteadyTime now = server.clock.steady_now();
    for (auto& connection : connections) connection->close_if_expired(now);
  }
}

}  // namespace

// ---- Server ----

void serve_connection(std::unique_ptr<net::Conn> conn, const Handler& handler, const ServerOptions& options) {
  Connection connection(std::move(conn));
  serve_requests({options, handler, real_clock()}, connection);
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(ServerOptions options, Handler handler, Clock& clock) {
  const net::TlsServerFiles* tls = options.tls ? &*options.tls : nullptr;
  auto listener = net::Listener::listen(options.listen, tls);
  if (!listener) return std::unexpected(listener.error());
  return start(std::move(*listener), std::move(options), std::move(handler), clock);
}

Result<std::unique_ptr<Server>> Server::start(std::unique_ptr<net::Listener> listener, ServerOptions options,
                                              Handler handler, Clock& clock) {
  auto state = std::make_unique<State>(std::move(options), std::move(handler), clock);
  state->listener = std::move(listener);
  State& running = *state;
  state->accept_task = std::thread([&running] { accept_loop(running); });
  state->watcher = std::jthread([&running](std::stop_token stop) { watch_deadlines(running, stop); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::string Server::address() const { return state_->listener->address(); }

std::uint16_t Server::port() const { return state_->listener->port(); }

void Server::stop() {
  State& server = *state_;
  std::call_once(server.stopped, [&] {
    {
      std::lock_guard lock(server.mutex);
      server.stopping = true;
    }
    server.listener->close();
    server.accept_stop.request_stop();
    server.accept_task.join();
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(server.mutex);
      connections.assign(server.connections.begin(), server.connections.end());
    }
    for (auto& connection : connections) {
      connection->stop().request_stop();
      connection->close_unless_in_handler();
    }
    for (auto& connection : connections) connection->task.join();
    server.watcher.request_stop();
    server.watcher.join();
    std::lock_guard lock(server.mutex);
    server.connections.clear();
  });
}

std::string_view reason_phrase(unsigned status) {
  const auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return {};
  return boost::beast::http::obsolete_reason(known);
}

}  // namespace common::http
