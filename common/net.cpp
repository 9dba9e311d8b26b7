/*
 * Turns asynchronous Asio operations and raw socket calls into the blocking connections that
 * dial(), Listener::listen() and socket_pair() hand out. Without TLS, the connected socket gives
 * up its descriptor to a PlainConn and Asio plays no further part. With TLS, the stream and its
 * io_context move into a TlsConn, where a caller posts an operation to the I/O thread and sleeps
 * on a Completion until the handler fills it in. The listener uses the same post-and-wait pattern
 * for accept(). Throughout, close() sets closed_ before it disturbs the socket, so an operation
 * that fails as a result can tell a local close from a transport error.
 */
#include "common/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "common/net_addr.h"
#include "common/posix.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Asio's texts are strerror's ("Connection reset by peer"); ours begin in lower case.
Error error_from(const error_code& ec) { return Error(lower_first(ec.message())); }

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return join_host_port(endpoint.address().to_string(), endpoint.port());
}

// TLS 1.2 is the oldest version either side speaks.
void restrict_versions(ssl::context& context) {
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
}

// One pending operation: the blocked caller waits here, the I/O thread completes it.
class Completion {
 public:
  // The result is stored before done_ is set, all under the mutex, so a waiter that sees done_
  // also sees the matching error and byte count. There is room for one result only: a second
  // completion before wait() would overwrite the first.
  void complete(const error_code& ec, std::size_t bytes = 0) {
    std::lock_guard lock(mutex_);
    ec_ = ec;
    bytes_ = bytes;
    done_ = true;
    done_cv_.notify_one();
  }
  std::pair<error_code, std::size_t> wait() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return done_; });
    // Cleared so that the same object serves the next operation. Each completion therefore
    // releases exactly one wait(); a second waiter for the same result would sleep on.
    done_ = false;
    return {ec_, bytes_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;            // guarded by mutex_
  error_code ec_;                // guarded by mutex_
  std::size_t bytes_ = 0;        // guarded by mutex_
};

// Uses the overload that reports through an error code, so a peer that has already gone gives an
// empty text here rather than an exception from the constructor that calls it.
std::string remote_text(const tcp::socket& socket) {
  error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint_text(endpoint);
}

std::string local_text(const tcp::socket& socket) {
  error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  return ec ? std::string() : endpoint_text(endpoint);
}

Error errno_error(int error_number) { return Error(system_error_text(error_number)); }

// A plain TCP socket used with blocking system calls by the reading and writing threads
// themselves: no hand-over to another thread on the hot path. close() shuts the socket down, which
// wakes a blocked recv() or send(); the descriptor itself is closed only with the object, so it
// can never be reused under a thread still inside a call.
class PlainConn final : public Conn {
 public:
  // Takes the descriptor out of `socket` and makes it blocking.
  explicit PlainConn(tcp::socket socket) : remote_(remote_text(socket)), local_(local_text(socket)) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // release() gives up ownership without closing, so from here on UniqueFd alone owns the
    // descriptor. The address texts were read in the initialiser list because the socket has no
    // endpoints to ask once it is released.
    fd_ = UniqueFd(socket.release(ignored));
    // Asio puts sockets it runs asynchronous operations on into non-blocking mode. Left that way,
    // recv() with no data waiting would return EAGAIN, which read_some() would report as a failure
    // instead of waiting.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  // A blocking stream socket of another family, named by fixed texts.
  PlainConn(UniqueFd fd, std::string remote, std::string local)
      : remote_(std::move(remote)), local_(std::move(local)), fd_(std::move(fd)) {}

  Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    for (;;) {
      if (closed_) return common::fail(kClosedConnectionError);
      if (at_end_) return common::fail(kEndOfStreamError);
      // A zero-length recv() also returns 0 and would be taken for the end of the stream, which is
      // why `out` must not be empty.
      const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      // Checked again after the call because close() shuts the socket down, which makes a blocked
      // recv() return 0 exactly as if the peer had ended the stream. Bytes that did arrive are
      // returned above even when a close came meanwhile.
      if (closed_) return common::fail(kClosedConnectionError);
      if (n == 0) {
        at_end_ = true;
        return common::fail(kEndOfStreamError);
      }
      return std::unexpected(errno_error(errno));
    }
  }

  Status read_full(std::span<std::uint8_t> out) override { return read_full_by_parts(*this, out); }

  Status write_all(std::span<const ByteSpan> pieces) override {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (ByteSpan piece : pieces) {
      // Empty pieces are left out; if nothing remains, the loop below never runs and the call
      // succeeds without touching the socket, even after close(). The const_cast is there because
      // iovec has no const form; sendmsg() only reads the bytes.
      if (!piece.empty()) vectors.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
    }
    std::size_t next = 0;
    while (next < vectors.size()) {
      if (closed_) return common::fail(kClosedConnectionError);
      msghdr message{};
      message.msg_iov = vectors.data() + next;
      // The kernel refuses more than IOV_MAX vectors in one call, so long lists go out in batches:
      // with a limit of 1024, 2500 pieces take at least three calls, of 1024, 1024 and 452.
      message.msg_iovlen = std::min<std::size_t>(vectors.size() - next, IOV_MAX);
      // MSG_NOSIGNAL makes a write to a departed peer fail with EPIPE; without it the process
      // would receive SIGPIPE, whose default action ends it.
      ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (closed_) return common::fail(kClosedConnectionError);
        return std::unexpected(errno_error(errno));
      }
      // Step over what went out; a partly written piece continues where it stopped.
      while (next < vectors.size() && static_cast<std::size_t>(n) >= vectors[next].iov_len) {
        // For pieces of 100 and 50 bytes with n = 120, the first is passed and n drops to 20; the
        // second does not fit in 20, so its base moves on by 20 and 30 bytes remain for the next
        // sendmsg().
        n -= static_cast<ssize_t>(vectors[next].iov_len);
        ++next;
      }
      if (next < vectors.size()) {
        vectors[next].iov_base = static_cast<std::uint8_t*>(vectors[next].iov_base) + n;
        vectors[next].iov_len -= static_cast<std::size_t>(n);
      }
    }
    return {};
  }

  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  bool peer_closed() const override {
    // The zero timeout makes this a look at the present state, never a wait. POLLHUP and POLLERR
    // need no request in `events`, since poll() reports them regardless.
    pollfd watched{.fd = fd_.get(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return local_; }

 private:
  const std::string remote_;
  const std::string local_;
  UniqueFd fd_;
  std::atomic<bool> closed_ = false;
  bool at_end_ = false;  // used by the reader only
};

// A TLS stream over a socket, on an io_context of its own run by one I/O thread. Blocking callers
// post each operation to that thread and wait for its completion, so one reader, one writer and
// close() never touch the stream at the same time: the TLS engine is not safe for concurrent use.
class TlsConn final : public Conn {
 public:
  // Decides who starts the handshake: a server connection starts it in the constructor, while a
  // client connection must have client_handshake() called before its first read or write.
  enum class Role { client, server };

  TlsConn(std::unique_ptr<asio::io_context> io, tcp::socket socket, std::shared_ptr<ssl::context> context, Role role)
      : io_(std::move(io)),
        context_(std::move(context)),
        work_(asio::make_work_guard(*io_)),
        remote_(remote_text(socket)),
        local_(local_text(socket)) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    stream_.emplace(std::move(socket), *context_);
    // Started last, once the stream and all the completions exist, because handlers on this thread
    // use them. The work guard keeps run() from returning while no operation is queued.
    runner_ = std::thread([io = io_.get()] { io->run(); });
    if (role == Role::server) {
      // The handshake runs at once; the first read or write waits for its outcome.
      asio::post(*io_, [this] {
        stream_->async_handshake(ssl::stream_base::server, [this](const error_code& ec) { handshake_.complete(ec); });
      });
    } else {
      // client_handshake() consumes the handshake's completion itself, so reads and writes must
      // not wait for it in ensure_handshake(): no second completion would come.
      handshake_done_ = true;
    }
  }

  ~TlsConn() override {
    // The order matters. Closing the socket aborts the pending operations, dropping the work guard
    // lets run() return once their handlers have run, and the join ensures that no handler touches
    // a member after it is destroyed.
    close();
    work_.reset();
    runner_.join();
  }

  // Client side: SNI, verification and the handshake, within `timeout` (no limit when <= 0).
  Status client_handshake(const TlsClientOptions& options, std::string_view dialled_host, Duration timeout) {
    const std::string name = options.server_name.empty() ? std::string(dialled_host) : options.server_name;
    error_code ec;
    if (options.insecure_skip_verify) {
      stream_->set_verify_mode(ssl::verify_none, ec);
    } else {
      stream_->set_verify_mode(ssl::verify_peer, ec);
      // verify_peer alone would accept a valid certificate issued for any host; this callback also
      // ties it to `name`.
      if (!ec) stream_->set_verify_callback(ssl::host_name_verification(name), ec);
    }
    if (ec) return std::unexpected(Error::wrap("tls", error_from(ec)));
    if (!SSL_set_tlsext_host_name(stream_->native_handle(), name.c_str())) {
      return fail("tls: cannot set server name {}", name);
    }
    asio::steady_timer timer(*io_);
    std::atomic<bool> timed_out = false;
    // The handlers refer to `timer` and `timed_out` on this stack frame. That works only because
    // the function waits for the handshake and then drains the queue before it returns.
    asio::post(*io_, [&] {
      if (timeout > Duration::zero()) {
        timer.expires_after(timeout);
        timer.async_wait([&](const error_code& wait_ec) {
          // A cancelled timer calls its handler too, with an error; only a real expiry gets past
          // here. Closing the socket then fails the pending handshake, which is what wakes the
          // waiting caller.
          if (wait_ec) return;
          timed_out = true;
          error_code ignored;
          stream_->lowest_layer().close(ignored);
        });
      }
      stream_->async_handshake(ssl::stream_base::client, [&](const error_code& handshake_ec) {
        timer.cancel();
        handshake_.complete(handshake_ec);
      });
    });
    auto [handshake_ec, unused] = handshake_.wait();
    // The timer's handler may still be queued; let the I/O thread pass it before `timer` goes.
    drain();
    // Tested before the handshake's error, which after an expiry would only say that the operation
    // was aborted.
    if (timed_out) return fail("dial tcp {}: i/o timeout", remote_);
    if (handshake_ec) return std::unexpected(Error::wrap("tls", error_from(handshake_ec)));
    return {};
  }

  Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (auto ready = ensure_handshake(); !ready) return std::unexpected(ready.error());
    if (closed_) return common::fail(kClosedConnectionError);
    if (at_end_) return common::fail(kEndOfStreamError);
    auto [ec, n] = run(read_, [&](auto handler) { stream_->async_read_some(asio::buffer(out), handler); });
    // Bytes that were delivered take precedence over an error reported with them.
    if (n > 0) return n;
    return std::unexpected(reader_error(ec));
  }

  Status read_full(std::span<std::uint8_t> out) override {
    if (out.empty()) return {};
    if (auto ready = ensure_handshake(); !ready) return ready;
    if (closed_) return common::fail(kClosedConnectionError);
    if (at_end_) return common::fail(kEndOfStreamError);
    auto [ec, n] = run(read_, [&](auto handler) { asio::async_read(*stream_, asio::buffer(out), handler); });
    if (n == out.size()) return {};
    const Error error = reader_error(ec);
    // When 16 bytes are wanted and the stream ends after 5, the caller gets kUnexpectedEofError;
    // when it ends after none, kEndOfStreamError passes through unchanged.
    if (n > 0 && error.is(kEndOfStreamError)) return common::fail(kUnexpectedEofError);
    return std::unexpected(error);
  }

  Status write_all(std::span<const ByteSpan> pieces) override {
    if (auto ready = ensure_handshake(); !ready) return ready;
    if (closed_) return common::fail(kClosedConnectionError);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (ByteSpan piece : pieces) buffers.emplace_back(piece.data(), piece.size());
    auto [ec, n] = run(write_, [&](auto handler) { asio::async_write(*stream_, buffers, handler); });
    if (!ec) return {};
    return std::unexpected(translate(ec));
  }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(*io_, [this] {
      error_code ignored;
      stream_->lowest_layer().close(ignored);
    });
  }

  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return local_; }

 private:
  // Posts `start(handler)` to the I/O thread and waits for the handler.
  template <typename Start>
  std::pair<error_code, std::size_t> run(Completion& completion, Start start) {
    // Capturing by reference is sound because the caller stays blocked in wait() until the handler
    // has run, which keeps `start` and the buffers it refers to alive.
    asio::post(*io_, [&] {
      start([&completion](const error_code& ec, std::size_t n) { completion.complete(ec, n); });
    });
    return completion.wait();
  }

  // Runs every handler already queued on the I/O thread.
  void drain() {
    asio::post(*io_, [this] { drained_.complete({}); });
    drained_.wait();
  }

  Status ensure_handshake() {
    // Fast path once the outcome is known: the acquire load pairs with the release store below, so
    // handshake_result_ can be read without the mutex. Before that, a reader and a writer may both
    // arrive; the first one in waits and the other, once it has the mutex, finds the flag set.
    // Both waiting would hang one of them, as the completion releases a single wait().
    if (handshake_done_.load(std::memory_order_acquire)) return handshake_result_;
    std::lock_guard lock(handshake_mutex_);
    if (handshake_done_.load(std::memory_order_relaxed)) return handshake_result_;
    auto [ec, unused] = handshake_.wait();
    if (ec) handshake_result_ = std::unexpected(closed_ ? kClosedConnectionError : Error::wrap("tls", error_from(ec)));
    handshake_done_.store(true, std::memory_order_release);
    return handshake_result_;
  }

  // The stream's end is remembered: Asio would wait for a readiness event that never comes again.
  Error reader_error(const error_code& ec) {
    Error error = translate(ec);
    if (error.is(kEndOfStreamError)) at_end_ = true;
    return error;
  }

  Error translate(const error_code& ec) const {
    // Comes first because a local close surfaces as an aborted operation or a similar socket
    // error, which would hide the real cause.
    if (closed_) return kClosedConnectionError;
    // Conn::close() sends no close_notify, so a peer using this same code ends its stream with
    // stream_truncated rather than eof; both count as the end.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return kEndOfStreamError;
    return error_from(ec);
  }

  // Declared ahead of the stream, as is the TLS context, so that both are destroyed after it: the
  // stream depends on them.
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<ssl::context> context_;
  std::optional<ssl::stream<tcp::socket>> stream_;  // used only on the I/O thread after construction
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;

  const std::string remote_;
  const std::string local_;
  std::atomic<bool> closed_ = false;
  bool at_end_ = false;  // used by the reader only
  // Reads and writes have separate completions because one of each may be pending at once; a
  // shared one could hand a read's result to the writer.
  Completion read_;
  Completion write_;
  Completion handshake_;
  Completion drained_;
  std::mutex handshake_mutex_;              // serialises waiting for the server handshake
  std::atomic<bool> handshake_done_ = false;
  Status handshake_result_;                 // written before handshake_done_ is released
};

// Accepts on an I/O thread of its own, so that close() can end a blocked accept() by closing the
// acceptor on that same thread. The single accepted_ completion is why only one accept() may run
// at a time.
class AsioListener final : public Listener {
 public:
  AsioListener(std::unique_ptr<asio::io_context> io, tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls)
      : io_(std::move(io)), acceptor_(std::move(acceptor)), tls_(std::move(tls)), work_(asio::make_work_guard(*io_)) {
    error_code ec;
    // Read back from the bound socket, so that a request for port 0 yields the port the system
    // picked. It happens before the I/O thread starts, while the acceptor still belongs to this
    // thread.
    const auto endpoint = acceptor_.local_endpoint(ec);
    address_ = endpoint_text(endpoint);
    port_ = endpoint.port();
    runner_ = std::thread([io = io_.get()] { io->run(); });
  }

  ~AsioListener() override {
    close();
    work_.reset();
    runner_.join();
  }

  Result<std::unique_ptr<Conn>> accept() override {
    if (closed_) return common::fail(kClosedConnectionError);
    // A TLS connection gets an io_context of its own for its I/O thread; a plain one needs none.
    auto conn_io = tls_ ? std::make_unique<asio::io_context>(1) : nullptr;
    // Declared after conn_io, so an early return destroys the socket before the io_context it is
    // bound to.
    std::optional<tcp::socket> socket;
    error_code accept_ec;
    asio::post(*io_, [&] {
      const auto done = [&](const error_code& ec, tcp::socket accepted) {
        accept_ec = ec;
        if (!ec) socket.emplace(std::move(accepted));
        accepted_.complete(ec);
      };
      if (conn_io) {
        acceptor_.async_accept(*conn_io, done);
      } else {
        acceptor_.async_accept(done);
      }
    });
    accepted_.wait();
    // Covers a close() that came after the first check: the aborted accept is reported as a closed
    // listener, and a connection accepted in the same moment is dropped.
    if (closed_) return common::fail(kClosedConnectionError);
    if (accept_ec) return std::unexpected(error_from(accept_ec));
    if (!tls_) return std::make_unique<PlainConn>(std::move(*socket));
    return std::make_unique<TlsConn>(std::move(conn_io), std::move(*socket), tls_, TlsConn::Role::server);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(*io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
  }

  std::string address() const override { return address_; }
  std::uint16_t port() const override { return port_; }

 private:
  std::unique_ptr<asio::io_context> io_;
  tcp::acceptor acceptor_;  // used only on the I/O thread after construction
  std::shared_ptr<ssl::context> tls_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closed_ = false;
  Completion accepted_;
};

}  // namespace

// Asks only for the part still missing, which is never empty inside the loop, as read_some()
// requires. For 10 bytes arriving as 4 and then 6, the second call gets the last 6 bytes of `out`.
// An empty `out` succeeds without a read.
Status read_full_by_parts(Conn& conn, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = conn.read_some(out.subspan(got));
    if (!n) {
      if (got > 0 && n.error().is(kEndOfStreamError)) return fail(kUnexpectedEofError);
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

std::size_t preferred_listen_address(std::span<const std::string> resolved) {
  const auto is_v4 = [](const std::string& text) {
    error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    return !ec && address.is_v4();
  };
  const auto v4 = std::ranges::find_if(resolved, is_v4);
  return v4 == resolved.end() ? 0 : std::size_t(v4 - resolved.begin());
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno_error(errno));
  return std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>(
      std::make_unique<PlainConn>(UniqueFd(fds[0]), "socketpair", "socketpair"),
      std::make_unique<PlainConn>(UniqueFd(fds[1]), "socketpair", "socketpair"));
}

Result<std::unique_ptr<Conn>> dial(std::string_view host, std::uint16_t port, Duration timeout,
                                   const TlsClientOptions* tls) {
  const std::string target = join_host_port(host, port);
  auto io = std::make_unique<asio::io_context>(1);
  tcp::resolver resolver(*io);
  tcp::socket socket(*io);
  // Stands for "not finished yet": it is replaced only when resolving fails or the connection
  // attempt ends, so finding it after the run below means that the time ran out.
  error_code result = asio::error::would_block;
  resolver.async_resolve(std::string(host), std::to_string(port),
                         [&](const error_code& ec, const tcp::resolver::results_type& endpoints) {
                           if (ec) {
                             result = ec;
                             return;
                           }
                           asio::async_connect(socket, endpoints,
                                               [&](const error_code& connect_ec, const tcp::endpoint&) {
                                                 result = connect_ec;
                                               });
                         });
  const auto started = std::chrono::steady_clock::now();
  if (timeout > Duration::zero()) {
    io->run_for(timeout);
  } else {
    io->run();
  }
  if (result == asio::error::would_block) {
    // The outstanding handlers refer to `socket` and `result` in this frame, so they are cancelled
    // and run to completion before it goes.
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
    io->restart();
    io->run();
    return fail("dial tcp {}: i/o timeout", target);
  }
  if (result) return std::unexpected(Error::wrap(fmt::format("dial tcp {}", target), error_from(result)));
  if (tls == nullptr) return std::make_unique<PlainConn>(std::move(socket));
  // A context that ran out of work counts as stopped, and the I/O thread's run() would return at
  // once without this.
  io->restart();

  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  restrict_versions(*context);
  error_code ec;
  // Given certificates replace the system's roots rather than add to them.
  if (!tls->ca_pem.empty()) {
    context->add_certificate_authority(asio::buffer(tls->ca_pem), ec);
  } else {
    context->set_default_verify_paths(ec);
  }
  if (ec) return std::unexpected(Error::wrap("tls", error_from(ec)));
  auto conn = std::make_unique<TlsConn>(std::move(io), std::move(socket), context, TlsConn::Role::client);
  // Zero tells client_handshake() that there is no limit, so a budget that is used up has to be
  // caught here and not passed on. With a timeout of 10 s and 3 s spent on resolving and
  // connecting, the handshake gets 7 s.
  Duration remaining = Duration::zero();
  if (timeout > Duration::zero()) {
    remaining = timeout - (std::chrono::steady_clock::now() - started);
    if (remaining <= Duration::zero()) return fail("dial tcp {}: i/o timeout", target);
  }
  if (auto shaken = conn->client_handshake(*tls, host, remaining); !shaken) return std::unexpected(shaken.error());
  return conn;
}

Result<std::unique_ptr<Listener>> Listener::listen(std::string_view address, const TlsServerFiles* tls) {
  const auto socket_error = [&](Error cause) {
    return std::unexpected(
        Error::marked(kListenError, Error::wrap(fmt::format("listen tcp {}", address), std::move(cause))));
  };
  auto parts = split_host_port(address);
  if (!parts) return socket_error(parts.error());
  std::shared_ptr<ssl::context> context;
  if (tls != nullptr) {
    context = std::make_shared<ssl::context>(ssl::context::tls_server);
    restrict_versions(*context);
    error_code ec;
    // The TLS files are loaded before any socket is opened, so a bad one fails without taking the
    // port, and its error does not carry kListenError.
    context->use_certificate_chain_file(tls->cert_file, ec);
    if (ec) return std::unexpected(Error::wrap(fmt::format("tls: certificate {}", tls->cert_file), error_from(ec)));
    context->use_private_key_file(tls->key_file, ssl::context::pem, ec);
    if (ec) return std::unexpected(Error::wrap(fmt::format("tls: key {}", tls->key_file), error_from(ec)));
  }

  auto io = std::make_unique<asio::io_context>(1);
  // An address in use gets kAddressInUseError on the cause and then kListenError around the
  // wrapped text; other socket errors get the outer mark only.
  const auto listen_error = [&](const error_code& ec) {
    Error cause = error_from(ec);
    return socket_error(ec == asio::error::address_in_use ? Error::marked(kAddressInUseError, std::move(cause))
                                                          : cause);
  };
  tcp::resolver resolver(*io);
  error_code ec;
  const std::string host(parts->host.empty() ? "0.0.0.0" : parts->host);
  // numeric_service accepts only a number as the port, so a service name such as "http" is an
  // error.
  const auto endpoints = resolver.resolve(host, parts->port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return listen_error(ec);
  if (endpoints.empty()) return listen_error(asio::error::host_not_found);
  // Kept in the same order as `endpoints`, so that the chosen index is valid for both.
  std::vector<std::string> resolved;
  for (const auto& entry : endpoints) resolved.push_back(entry.endpoint().address().to_string());
  const auto chosen = std::next(endpoints.begin(), std::ptrdiff_t(preferred_listen_address(resolved)));
  const tcp::endpoint endpoint = chosen->endpoint();
  tcp::acceptor acceptor(*io);
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind its port while connections of the previous run linger in
  // TIME_WAIT. It must be set before bind() to count. Each step runs only if the one before
  // succeeded, so `ec` keeps the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error(ec);
  return std::make_unique<AsioListener>(std::move(io), std::move(acceptor), std::move(context));
}

}  // namespace common::net
