#pragma once
// Which client a merchant-service request came from, and whether it came over TLS. The
// X-Forwarded-For header is believed only when the connection itself comes from a trusted proxy,
// and then read from the right: the right-most address outside the trusted networks is the client,
// so a client cannot pick its own address by writing entries on the left.
//
// Nothing here reports an error: malformed input gives the conservative answer (an unparsable peer
// is not trusted, an unparsable proxy entry is skipped, an unparsable forwarded entry makes the
// peer the client). Pure functions; any number of request tasks may call them at once.

#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.h"
#include "common/net_addr.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::merchant {

// The variable naming the trusted proxies (comma-separated networks and addresses). Its last word
// is CJDRS, as deployments have always spelled it.
inline constexpr std::string_view kTrustedProxyVariable = "TARVEL_TRUSTED_PROXY_CJDRS";
// The trusted proxies when the variable is unset or blank.
inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.1/32,::1/128";

// Networks whose connections may speak for their clients.
class TrustedProxies {
 public:
  // Reads a comma-separated list: each entry trimmed, empty ones skipped; "address/bits" is a
  // network, a lone address stands for itself (/32 for IPv4, also written IPv4-mapped; /128
  // otherwise); an entry that does not parse is skipped silently.
  static TrustedProxies parse(std::string_view list);
  // The variable's list, or kDefaultTrustedProxies when it is unset or blank. A set variable of
  // which no entry parses trusts no one.
  static TrustedProxies from_environment(const params::EnvLookup& env);

  // True when a network holds `address`. IPv4 addresses, plain or IPv4-mapped, match IPv4 networks
  // only; other IPv6 addresses match IPv6 networks only.
  bool contains(const common::net::IpAddress& address) const;

 private:
  struct Network {
    common::net::IpAddress base;  // masked to `bits`
    int bits = 0;         // of the 128-bit form (an IPv4 /24 is 96 + 24)
    bool v4 = false;
  };
  std::vector<Network> networks_;
};

// The peer's address without its port ("[::1]:80" gives "::1"), or the trimmed remote address as it
// is when it does not split.
std::string remote_ip_only(const common::http::Request& request);

// Whether the peer's address parses and lies in a trusted network.
bool request_from_trusted_proxy(const common::http::Request& request, const TrustedProxies& proxies);

// The client's address: the peer's, unless the peer is a trusted proxy with a non-empty
// X-Forwarded-For. Its entries are then walked from the right, each trimmed: one that is not an IP
// address ends the walk with the peer's address; the first outside every trusted network is the
// client; when all are trusted, the left-most is.
std::string request_ip(const common::http::Request& request, const TrustedProxies& proxies);

// True over TLS, or when X-Forwarded-Proto is "https" in any case (whoever the peer is: it only
// decides the session cookie's Secure attribute).
bool request_secure(const common::http::Request& request);

}  // namespace tarvel::merchant
