/*
 * Gathers the addresses that mean this node and decides whether a given address is one of them.
 * collect_self_hosts() builds the starting list for add_hosts(), and remember() adds single
 * addresses later. is_self() looks hosts up by text, except loopback and unspecified IPs, which it
 * judges by port. Each method does its parsing before it takes the lock that guards the set and
 * the port.
 */
#include "tarvel/p2p/self_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/posix.h"
#include "common/strings.h"
#include "tarvel/p2p/peer_address.h"

namespace tarvel::p2p {
namespace {

// The canonical text of an IP host; any other host unchanged.
std::string canonical_host(std::string_view host) {
  // The set compares texts, so spellings such as 2001:DB8:0::1 and 2001:db8::1 must become one.
  const auto ip = common::net::IpAddress::parse(host);
  return ip ? ip->to_string() : std::string(host);
}

}  // namespace

common::Result<std::vector<common::net::IpAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::fail("list interfaces: {}", common::system_error_text(errno));
  std::vector<common::net::IpAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can list an interface that has no address.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      addresses.push_back(common::net::IpAddress::v4(b[0], b[1], b[2], b[3]));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // Only the 16 address bytes are passed on; the scope id stays behind, so the result has no
      // zone.
      addresses.push_back(*common::net::IpAddress::from_bytes(common::ByteSpan(in6->sin6_addr.s6_addr, 16)));
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<std::string> collect_self_hosts(std::string_view listen_addr, const InterfaceLister& interfaces) {
  std::vector<std::string> hosts = {"127.0.0.1", "::1", "0.0.0.0", "::"};
  // A listen address such as ":28444" has an empty host and adds nothing.
  if (const auto split = common::net::split_host_port(listen_addr); split && !split->host.empty()) {
    hosts.push_back(normalize_host_only(split->host));
  }
  if (auto listed = interfaces(); listed) {
    for (const common::net::IpAddress& ip : *listed) hosts.push_back(ip.to_string());
  }
  return hosts;
}

void SelfAddresses::add_hosts(const std::vector<std::string>& hosts) {
  common::MutexLock lock(mu_);
  // Texts go in unchanged, so an IP must already be in canonical form for is_self() to find it.
  hosts_.insert(hosts.begin(), hosts.end());
}

void SelfAddresses::remember(std::string_view address) {
  const std::string host = host_of_addr(address);
  if (host.empty()) return;
  std::string key = canonical_host(host);
  common::MutexLock lock(mu_);
  hosts_.insert(std::move(key));
}

void SelfAddresses::set_listen_port(std::optional<std::uint16_t> port) {
  common::MutexLock lock(mu_);
  listen_port_ = port;
}

bool SelfAddresses::is_self(std::string_view address) const {
  const std::string host = host_of_addr(address);
  if (host.empty()) return false;
  const auto ip = common::net::IpAddress::parse(host);
  if (ip && (ip->is_loopback() || ip->is_unspecified())) {
    const auto split = common::net::split_host_port(common::trim_space(address));
    // Without a port there is nothing to tell this node from another on the same machine, so the
    // address counts as its own.
    if (!split) return true;
    const auto port = common::net::parse_port(split->port);
    common::MutexLock lock(mu_);
    return port && port == listen_port_;
  }
  // For other hosts the port is ignored: a known external address is this node on any port.
  const std::string key = ip ? ip->to_string() : host;
  common::MutexLock lock(mu_);
  return hosts_.contains(key);
}

}  // namespace tarvel::p2p
