/*
 * Classifies hosts from their text alone. The three checks build on each other: a header value is
 * tested as an address, whose host part is tested as a literal IP or "localhost".
 */
#include "common/loopback.h"

#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/net_addr.h"

namespace common::net {

bool is_loopback_ip(std::string_view host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool is_loopback_addr(std::string_view addr) {
  auto split = split_host_port(addr);
  if (!split) return false;
  return is_loopback_ip(split->host) || split->host == "localhost";
}

bool host_header_is_loopback(std::string_view host) {
  if (is_loopback_addr(host)) return true;
  // Without a port: the same test on the host alone.
  return is_loopback_addr(std::string(host) + ":0");
}

}  // namespace common::net
