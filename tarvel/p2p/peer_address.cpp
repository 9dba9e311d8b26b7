/*
 * Reduces peer address text to a bare host or a network prefix, or checks that it holds an IP
 * address and a port. Text that does not split into host and port fails the two checks, while the
 * other functions work on the whole of it. No name is looked up: a host name is kept as text or
 * refused.
 */
#include "tarvel/p2p/peer_address.h"

#include <fmt/format.h>

#include "common/net_addr.h"
#include "common/strings.h"

namespace tarvel::p2p {

// Brackets or a zone still in the host are kept, unlike in host_of_addr.
std::string seed_host_of(std::string_view text) {
  const std::string_view trimmed = common::trim_space(text);
  const auto split = common::net::split_host_port(trimmed);
  if (!split || split->host.empty()) return std::string(trimmed);
  return std::string(split->host);
}

// Bytes 10, 1, 2, 3 give "10.1.2"; IPv6 and host names give an empty string.
std::string ip24_of(std::string_view text) {
  const auto split = common::net::split_host_port(text);
  const auto ip = common::net::IpAddress::parse(split ? split->host : text);
  if (!ip || !ip->is_v4()) return "";
  const auto b = ip->v4_bytes();
  return fmt::format("{}.{}.{}", b[0], b[1], b[2]);
}

std::string net_group_key(std::string_view text) {
  const std::string_view trimmed = common::trim_space(text);
  const auto split = common::net::split_host_port(trimmed);
  const std::string_view host = split ? split->host : trimmed;
  if (host.empty()) return "";
  const auto ip = common::net::IpAddress::parse(host);
  if (!ip) return common::to_lower(host);
  const auto& b = ip->bytes();
  // The IPv4 octets start at byte 12 of the address bytes, so these are the first two.
  if (ip->is_v4()) return fmt::format("v4:{}.{}.0.0/16", b[12], b[13]);
  // Bytes 20 01 0d b8 give "v6:2001:db8::/32", without leading zeros.
  return fmt::format("v6:{:x}:{:x}::/32", b[0] << 8 | b[1], b[2] << 8 | b[3]);
}

std::string normalize_host_only(std::string_view text) {
  std::string_view host = common::trim_space(text);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (const std::size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  return std::string(host);
}

std::string host_of_addr(std::string_view text) {
  const std::string_view trimmed = common::trim_space(text);
  const auto split = common::net::split_host_port(trimmed);
  if (!split || split->host.empty()) return normalize_host_only(trimmed);
  return normalize_host_only(split->host);
}

bool is_dialable_ip_port(std::string_view text) {
  const auto split = common::net::split_host_port(text);
  if (!split) return false;
  const auto ip = common::net::IpAddress::parse(split->host);
  return ip && ip->is_global_unicast();
}

// Unlike is_dialable_ip_port, accepts an address of any scope but needs a port that parses.
bool is_ip_port(std::string_view text) {
  const auto split = common::net::split_host_port(text);
  return split && common::net::IpAddress::parse(split->host) && common::net::parse_port(split->port);
}

}  // namespace tarvel::p2p
