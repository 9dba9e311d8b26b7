/*
 * Sends and receives IPv4 datagrams under one deadline that open() fixes on the caller's clock.
 * send_to() refuses once that moment has come, while receive() polls in short slices and reads the
 * clock between them, so a test that moves its clock ends the wait too.
 */
#include "tarvel/p2p/nat_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarvel::p2p::nat_detail {

namespace {

// How long one poll waits before the deadline is looked at again; the deadline is on the caller's
// clock, which may be a test's, so the socket cannot simply be given it.
constexpr int kPollSliceMs = 10;

}  // namespace

common::Result<UdpSocket> UdpSocket::open(common::Clock& clock, common::Duration deadline_in) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return common::fail("socket: {}", common::system_error_text(errno));
  // The span becomes an absolute moment here, so later sends and receives share one budget instead
  // of each getting deadline_in afresh.
  return UdpSocket(std::move(fd), clock, clock.steady_now() + deadline_in);
}

common::Status UdpSocket::send_to(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    return common::fail("write udp {}:{}: invalid address", ip, port);
  }
  if (clock_->steady_now() >= deadline_) return common::fail("write udp {}:{}: i/o timeout", ip, port);
  const ssize_t sent = ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                sizeof(to));
  if (sent < 0) return common::fail("write udp {}:{}: {}", ip, port, common::system_error_text(errno));
  return {};
}

common::Result<std::size_t> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    pollfd waiting{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // Past the deadline the poll gets a zero timeout, so each call still looks at the queue once
    // before it can report a timeout.
    const int ready = ::poll(&waiting, 1, clock_->steady_now() >= deadline_ ? 0 : kPollSliceMs);
    if (ready < 0 && errno != EINTR) return common::fail("read udp: {}", common::system_error_text(errno));
    if (ready > 0) {
      // MSG_TRUNC makes recv report the datagram's full length even when it was cut, hence the
      // clamp: 3000 bytes into a 2048-byte buffer return 2048.
      const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
      if (got < 0) return common::fail("read udp: {}", common::system_error_text(errno));
      return std::min(static_cast<std::size_t>(got), buffer.size());
    }
    if (clock_->steady_now() >= deadline_) return common::fail("read udp: i/o timeout");
  }
}

}  // namespace tarvel::p2p::nat_detail
