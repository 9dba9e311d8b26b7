#pragma once
// The UDP socket the NAT mappers talk through: IPv4 only, with a deadline on the caller's clock.
// Internal to the NAT mapping code.

#include <cstdint>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/posix.h"

namespace tarvel::p2p::nat_detail {

class UdpSocket {
 public:
  // A socket on any local port. Errors: "socket: <reason>".
  static common::Result<UdpSocket> open(common::Clock& clock, common::Duration deadline_in);

  // Sends one datagram to `ip` (dotted IPv4) and `port`. Errors: "write udp <ip>:<port>: <reason>".
  common::Status send_to(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> data);
  // Receives one datagram into `buffer` (a longer one is cut). Datagrams already waiting are read
  // before the deadline is looked at, so answers that arrived in time are never lost to it.
  // Errors: "read udp: i/o timeout" once the deadline passed, or the system's reason.
  common::Result<std::size_t> receive(std::span<std::uint8_t> buffer);

 private:
  UdpSocket(common::UniqueFd fd, common::Clock& clock, common::Clock::SteadyTime deadline)
      : fd_(std::move(fd)), clock_(&clock), deadline_(deadline) {}

  common::UniqueFd fd_;
  common::Clock* clock_;
  common::Clock::SteadyTime deadline_;
};

}  // namespace tarvel::p2p::nat_detail
