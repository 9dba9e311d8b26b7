/*
 * Turns host and port text into blocking TCP connections. resolve yields candidate addresses,
 * listen and dial_tcp try them in order and keep the first that works, and both accepted and
 * dialled sockets end up in a TcpConn that owns the descriptor. Closing a connection or listener
 * sets closed_ before waking a blocked call, so the woken call sees the flag and reports
 * kClosedError. The descriptor itself stays open until the destructor, so the object has to
 * outlive every call running on it.
 */
#include "tarvel/p2p/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/posix.h"

#include "common/net.h"
#include "common/net_addr.h"

namespace tarvel::p2p {
namespace {

struct SocketAddress {
  common::net::IpAddress ip;
  std::uint16_t port = 0;
};

// Address bytes are already in network order and are copied as they stand; only the port needs
// ntohs. The IPv6 scope id is not carried over, so a link-local address loses its zone. Families
// other than IPv4 and IPv6 give nullopt, which address_text turns into an empty string.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return SocketAddress{common::net::IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(in.sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto ip = common::net::IpAddress::from_bytes(common::ByteSpan(in6.sin6_addr.s6_addr, 16));
    return SocketAddress{*ip, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

std::string address_text(const std::optional<SocketAddress>& address) {
  return address ? common::net::join_host_port(address->ip.to_string(), address->port) : std::string();
}

// Fails when the socket is no longer connected, for instance after an early reset by the peer; the
// caller then gets an empty address text, not an error.
std::optional<SocketAddress> peer_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return from_sockaddr(storage);
}

std::optional<SocketAddress> local_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return from_sockaddr(storage);
}

// Turns off Nagle's algorithm, so small messages are sent without waiting for earlier data to be
// acknowledged. The result is ignored, since the connection works without it.
void set_no_delay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Frees the lookup result on every way out of resolve; head stays null when the lookup yields no
// list.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

// Resolves "host:port" into candidate socket addresses, IPv4 first. `passive` lets an empty host
// mean every interface.
common::Result<std::vector<sockaddr_storage>> resolve(std::string_view op, std::string_view address, bool passive) {
  auto split = common::net::split_host_port(address);
  if (!split) return std::unexpected(common::Error(fmt::format("{} tcp {}: {}", op, address, split.error().message())));
  const std::string host(split->host), port(split->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type gives one entry per address; otherwise the same address would come back
  // once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  AddrInfoList list;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list.head);
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno; the other codes have their own text from
    // gai_strerror.
    const std::string why =
        rc == EAI_SYSTEM ? common::system_error_text(errno) : common::lower_first(::gai_strerror(rc));
    return std::unexpected(common::Error(fmt::format("{} tcp {}: lookup {}: {}", op, address, host, why)));
  }
  std::vector<sockaddr_storage> v4, v6;
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage storage{};
    // Copied out because the list is freed when this function returns.
    std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
    (ai->ai_family == AF_INET ? v4 : v6).push_back(storage);
  }
  // Every interface: the dual-stack IPv6 socket serves IPv4 peers too.
  if (passive && host.empty()) std::swap(v4, v6);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// bind and connect are given the size of the family's own structure, not that of the larger
// sockaddr_storage.
socklen_t sockaddr_length(const sockaddr_storage& storage) {
  return storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

common::Result<std::vector<common::net::IpAddress>> lookup_host(std::string_view host) {
  // Port 0 only completes the host:port form that resolve expects; the ports in the result are not
  // used.
  const auto found = resolve("lookup", common::net::join_host_port(host, 0), false);
  if (!found) return std::unexpected(found.error());
  std::vector<common::net::IpAddress> ips;
  for (const sockaddr_storage& storage : *found) {
    std::optional<common::net::IpAddress> ip;
    if (storage.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
      ip = common::net::IpAddress::from_bytes({reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), 4});
    } else if (storage.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
      ip = common::net::IpAddress::from_bytes({reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr), 16});
    }
    // Keeps the first occurrence of each address, so the order from resolve (IPv4 first) is
    // preserved.
    if (ip && std::ranges::find(ips, *ip) == ips.end()) ips.push_back(*ip);
  }
  return ips;
}

// ---- TcpConn ----

TcpConn::TcpConn(int fd)
    : fd_(fd), remote_(address_text(peer_of(fd))), local_(address_text(local_of(fd))) {}

// No other thread may still be using the connection here: once closed, the descriptor number can
// be reused for an unrelated file.
TcpConn::~TcpConn() { ::close(fd_); }

common::Error TcpConn::io_error(std::string_view op, int error_number) const {
  // After a local close the errno of the interrupted call is only a consequence of the shutdown,
  // so the close is reported instead.
  if (closed_.load()) return kClosedError;
  return common::Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, common::system_error_text(error_number)));
}

// Returns as soon as some bytes are there, possibly fewer than out holds. The buffer must not be
// empty: recv of zero bytes returns 0, which reads as the end of the stream.
common::Result<std::size_t> TcpConn::read_some(std::span<std::uint8_t> out) {
  if (closed_.load()) return common::fail(kClosedError);
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n > 0) return std::size_t(n);
    // Zero comes both from the peer ending the stream and from our own shutdown; closed_ tells the
    // two apart.
    if (n == 0) return common::fail(closed_.load() ? kClosedError : kEofError);
    if (errno != EINTR) return std::unexpected(io_error("read", errno));
  }
}

common::Status TcpConn::write(common::ByteSpan data) { return write_parts({&data, 1}); }

// Sends the parts in order as one stream, looping until all bytes are accepted by the kernel. An
// error can therefore come after some of the data has gone out. Nothing here locks, so two
// concurrent writers could interleave their bytes.
common::Status TcpConn::write_parts(std::span<const common::ByteSpan> parts) {
  std::vector<iovec> pending;
  pending.reserve(parts.size());
  for (const common::ByteSpan part : parts) {
    // Empty parts are left out, so a call with nothing but empty parts succeeds without touching
    // the socket. The const_cast is only for iovec's type; sendmsg does not write to the data.
    if (!part.empty()) pending.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
  }
  std::span<iovec> rest(pending);
  while (!rest.empty()) {
    if (closed_.load()) return common::fail(kClosedError);
    msghdr message{};
    message.msg_iov = rest.data();
    // sendmsg rejects more than IOV_MAX parts; the remainder goes in later rounds.
    message.msg_iovlen = std::min<std::size_t>(rest.size(), IOV_MAX);
    // Without waiting in the send itself: a blocking send returns only once all of it went, so
    // what a peer that reads slowly took of a large frame would show nowhere until then.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd_, POLLOUT, 0};
        // Waits without a time limit for room in the send buffer. close() ends the wait too, since
        // a shut-down socket polls as ready, and the loop then checks closed_ again.
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return std::unexpected(io_error("write", errno));
        continue;
      }
      return std::unexpected(io_error("write", errno));
    }
    // Counted after each partial send, so progress on a large write shows while it is still
    // running.
    accepted_ += std::uint64_t(n);
    // Drop the parts that went out whole, then the sent front of the one cut short.
    std::size_t sent = std::size_t(n);
    // With parts of 10 and 20 bytes and 15 sent, the first part is dropped, sent becomes 5, and
    // the second is left with its last 15 bytes.
    while (!rest.empty() && sent >= rest.front().iov_len) {
      sent -= rest.front().iov_len;
      rest = rest.subspan(1);
    }
    if (sent > 0) {
      rest.front().iov_base = static_cast<std::uint8_t*>(rest.front().iov_base) + sent;
      rest.front().iov_len -= sent;
    }
  }
  return {};
}

void TcpConn::close() {
  // Shutting down (rather than closing) the socket wakes a thread blocked in recv or send without
  // freeing the descriptor under it; the descriptor is closed with the object.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// ---- TcpListener ----

TcpListener::TcpListener(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {
  // Read back from the socket, not taken from the requested text, so listening on port 0 yields
  // the port the kernel chose.
  const auto local = local_of(fd);
  address_ = address_text(local);
  port_ = local ? local->port : 0;
}

TcpListener::~TcpListener() {
  ::close(fd_);
  ::close(wake_fd_);
}

common::Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view address) {
  auto candidates = resolve("listen", address, /*passive=*/true);
  if (!candidates) return std::unexpected(candidates.error());
  // These values stand only if there is no candidate to try; otherwise the last failing step
  // replaces them.
  int last_error = EADDRNOTAVAIL;
  std::string_view last_step = "bind";
  for (const sockaddr_storage& candidate : *candidates) {
    // UniqueFd closes the socket on each continue, so a failed candidate leaves nothing open.
    common::UniqueFd fd(::socket(candidate.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = errno, last_step = "socket";
      continue;
    }
    // SO_REUSEADDR lets a restarted node bind while old connections on the port are still in
    // TIME_WAIT. Clearing IPV6_V6ONLY lets a socket bound to [::] accept IPv4 peers, whatever the
    // system default is.
    const int on = 1, off = 0;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (candidate.ss_family == AF_INET6) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&candidate), sockaddr_length(candidate)) != 0) {
      last_error = errno, last_step = "bind";
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last_error = errno, last_step = "listen";
      continue;
    }
    // The eventfd is what close() uses to wake accept, which waits on it beside the socket.
    common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return common::fail("listen tcp {}: eventfd: {}", address, common::system_error_text(errno));
    return std::unique_ptr<TcpListener>(new TcpListener(fd.release(), wake.release()));
  }
  common::Error refused(
      fmt::format("listen tcp {}: {}: {}", address, last_step, common::system_error_text(last_error)));
  // Marked so that callers can recognise a port already in use without parsing the message.
  if (last_error == EADDRINUSE) refused = common::Error::marked(common::net::kAddressInUseError, std::move(refused));
  return common::fail(std::move(refused));
}

common::Result<std::shared_ptr<Conn>> TcpListener::accept() {
  for (;;) {
    if (closed_.load()) return common::fail(kClosedError);
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return common::fail("accept tcp {}: poll: {}", address_, common::system_error_text(errno));
    }
    // The wake descriptor is never read, so after close() it stays readable and ends every waiting
    // or later accept.
    if (closed_.load() || waits[1].revents != 0) return common::fail(kClosedError);
    if (waits[0].revents == 0) continue;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A peer that gave up between poll and accept is no error of ours.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return common::fail("accept tcp {}: {}", address_, common::system_error_text(errno));
    }
    set_no_delay(fd);
    // TcpConn asks the socket for both of its addresses itself, which is why accept4 is given no
    // address buffer.
    return std::make_shared<TcpConn>(fd);
  }
}

void TcpListener::close() {
  // exchange lets only the first call write to the eventfd. The listening socket stays open, and
  // its port taken, until the destructor runs.
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// ---- dialling ----

common::Result<std::shared_ptr<Conn>> dial_tcp(std::string_view address, std::chrono::milliseconds timeout) {
  auto candidates = resolve("dial", address, /*passive=*/false);
  if (!candidates) return std::unexpected(candidates.error());
  std::string failure = fmt::format("dial tcp {}: connect: {}", address, common::system_error_text(EADDRNOTAVAIL));
  for (const sockaddr_storage& candidate : *candidates) {
    const std::string target = address_text(from_sockaddr(candidate));
    // Non-blocking, so that connect returns at once and the poll below can bound the wait.
    common::UniqueFd fd(::socket(candidate.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      failure = fmt::format("dial tcp {}: socket: {}", target, common::system_error_text(errno));
      continue;
    }
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&candidate), sockaddr_length(candidate));
    if (rc != 0 && errno != EINPROGRESS) {
      failure = fmt::format("dial tcp {}: connect: {}", target, common::system_error_text(errno));
      continue;
    }
    if (rc != 0) {
      pollfd wait{fd.get(), POLLOUT, 0};
      // The timeout applies to each candidate separately: three silent addresses at 5 s each take
      // about 15 s. A negative value waits without limit.
      do rc = ::poll(&wait, 1, int(timeout.count()));
      while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        failure = fmt::format("dial tcp {}: i/o timeout", target);
        continue;
      }
      // A socket turns writable when the connect ends either way; SO_ERROR tells whether it
      // succeeded (0) or why it failed.
      int error_number = 0;
      socklen_t length = sizeof error_number;
      (void)::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error_number, &length);
      if (rc < 0) error_number = errno;
      if (error_number != 0) {
        failure = fmt::format("dial tcp {}: connect: {}", target, common::system_error_text(error_number));
        continue;
      }
    }
    // Back to blocking mode, because read_some treats EAGAIN as a failure and relies on recv to
    // wait.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    set_no_delay(fd.get());
    return std::make_shared<TcpConn>(fd.release());
  }
  // Carries the failure of the last candidate tried; earlier ones are overwritten.
  return std::unexpected(common::Error(failure));
}

}  // namespace tarvel::p2p
