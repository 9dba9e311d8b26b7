#pragma once
// TCP connections and listeners behind the Conn interface. Sockets are blocking (one reader thread
// per connection); close() from another thread wakes a blocked reader, writer or accept.
// Every accepted or dialled connection has TCP_NODELAY set, so small frames leave at once.
//
// Error texts follow the form "<op> tcp <address>: <system error>", for example "listen tcp
// 127.0.0.1:28444: bind: address already in use" or "dial tcp 127.0.0.1:9: connect: connection
// refused"; a dial that runs out of time ends with "i/o timeout".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net_addr.h"
#include "tarvel/p2p/conn.h"

namespace tarvel::p2p {

class TcpConn final : public Conn {
 public:
  // Takes ownership of the connected socket `fd`.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override;
  common::Status write(common::ByteSpan data) override;
  // One gathered send for all parts (continued where the socket took only some of them, once it
  // has room again).
  common::Status write_parts(std::span<const common::ByteSpan> parts) override;
  void close() override;
  std::uint64_t bytes_accepted() const override { return accepted_.load(); }
  std::string remote_address() const override { return remote_; }
  std::string local_address() const override { return local_; }

 private:
  common::Error io_error(std::string_view op, int error_number) const;

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> accepted_{0};  // bytes sendmsg took
  std::string remote_;
  std::string local_;
};

class TcpListener {
 public:
  // Binds and listens on "host:port": an IP literal or a local name as host (empty: every
  // interface, IPv6 and IPv4), port 0 for a port the system picks. address() then tells the
  // real one. An address another socket holds is refused with common::net::kAddressInUseError.
  static common::Result<std::unique_ptr<TcpListener>> listen(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks until a peer connects. Fails with kClosedError once close() was called (also when
  // called during the wait), or with the system's accept error.
  common::Result<std::shared_ptr<Conn>> accept();
  // Wakes a blocked accept(); every later accept() fails. The socket itself is released when the
  // listener is destroyed. Safe from any thread.
  void close();

  // The bound address, "ip:port", with the real port.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

 private:
  TcpListener(int fd, int wake_fd);

  const int fd_;
  const int wake_fd_;  // an eventfd that close() signals
  std::atomic<bool> closed_{false};
  std::string address_;
  std::uint16_t port_ = 0;
};

// Connects to "host:port" (a name is resolved by the system resolver), giving up after `timeout`.
common::Result<std::shared_ptr<Conn>> dial_tcp(std::string_view address, std::chrono::milliseconds timeout);
using Dialer = std::function<common::Result<std::shared_ptr<Conn>>(std::string_view address,
                                                                   std::chrono::milliseconds timeout)>;

// The addresses of a host name by the system resolver, IPv4 first (an IP literal gives itself).
// May block as long as the system resolver does. Errors: "lookup tcp <host>:0: lookup <host>: <cause>".
common::Result<std::vector<common::net::IpAddress>> lookup_host(std::string_view host);
using HostResolver = std::function<common::Result<std::vector<common::net::IpAddress>>(std::string_view host)>;

}  // namespace tarvel::p2p
