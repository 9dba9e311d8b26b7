#pragma once
// The node's own addresses, so it never dials itself and its address book drops its own entries:
// a set of host texts (loopback and unspecified addresses, the listen host, every interface
// address, external addresses learned from NAT mapping; entries are added, never removed), and the
// port the node listens on. IP hosts are kept in their canonical text, other hosts as given.
//
// A loopback or unspecified address names this node only on its own listening port (or when the
// text carries no port), so several nodes on one machine can reach each other over 127.0.0.1.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/net_addr.h"

namespace tarvel::p2p {

// The addresses of the machine's network interfaces (getifaddrs), IPv4 and IPv6, without zones.
common::Result<std::vector<common::net::IpAddress>> list_interface_addresses();
using InterfaceLister = std::function<common::Result<std::vector<common::net::IpAddress>>()>;

// "127.0.0.1", "::1", "0.0.0.0", "::", the listen address's host (normalised; nothing for ":port"
// or an address that does not split) and the canonical text of every interface address; without
// the interface list when `interfaces` fails.
std::vector<std::string> collect_self_hosts(std::string_view listen_addr, const InterfaceLister& interfaces);

// Threading: every method may be called from any thread; the one lock is a leaf.
class SelfAddresses {
 public:
  void add_hosts(const std::vector<std::string>& hosts);
  // Adds the host of `address` (host_of_addr), canonical when it is an IP; nothing when empty.
  void remember(std::string_view address);
  // The port the node listens on; nullopt while it has none.
  void set_listen_port(std::optional<std::uint16_t> port);

  // Whether `address` ("host:port" or a bare host) is this node: a loopback or unspecified IP when
  // the text has no port or its port is the listening port; any other host when the set holds it
  // (an IP by its canonical text, a name byte for byte).
  bool is_self(std::string_view address) const;

 private:
  mutable common::Mutex mu_;
  std::set<std::string, std::less<>> hosts_ GUARDED_BY(mu_);
  std::optional<std::uint16_t> listen_port_ GUARDED_BY(mu_);
};

}  // namespace tarvel::p2p
