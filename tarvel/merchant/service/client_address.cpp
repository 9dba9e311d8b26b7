/*
 * Works out which client address a request came from when proxies may stand in front of the
 * service. A comma-separated list becomes a set of networks, held in 16-byte form with IPv4 as
 * IPv4-mapped addresses, so one bit comparison serves both families. The address of the connecting
 * peer is tested against that set first, and X-Forwarded-For is read only if the peer belongs to
 * it. Whenever the header gives no usable answer, the result falls back to the peer.
 */
#include "tarvel/merchant/service/client_address.h"

#include <charconv>

#include "common/strings.h"

namespace tarvel::merchant {
namespace {

// Whether the first `bits` bits of `a` and `b` agree.
bool same_prefix(const common::net::IpAddress& a, const common::net::IpAddress& b, int bits) {
  // Whole bytes are compared first, then the remaining high bits: for 100 bits, 12 full bytes and
  // then a mask of 0xf0. With 0 bits nothing is compared and any two addresses agree.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a.bytes()[i] & mask) != (b.bytes()[i] & mask)) return false;
  }
  return true;
}

// `address` with every bit from `bits` on cleared.
common::net::IpAddress masked(const common::net::IpAddress& address, int bits) {
  auto bytes = address.bytes();
  for (int i = 0; i < 16; ++i, bits -= 8) {
    if (bits >= 8) continue;
    bytes[i] &= static_cast<std::uint8_t>(bits <= 0 ? 0 : 0xff << (8 - bits));
  }
  return *common::net::IpAddress::from_bytes(bytes);
}

// A decimal prefix length of at most `largest`.
std::optional<int> parse_bits(std::string_view text, int largest) {
  int bits = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
  // from_chars stops at the first character it cannot use and accepts a minus sign, so "24x" is
  // caught by the end check and "-1" by the range check.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || bits < 0 || bits > largest) {
    return std::nullopt;
  }
  return bits;
}

}  // namespace

// Never fails: an entry that does not parse is skipped and the others still count, so a mistyped
// network is simply not trusted.
TrustedProxies TrustedProxies::parse(std::string_view list) {
  TrustedProxies proxies;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = common::trim_space(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const std::string_view address_text = entry.substr(0, slash);
    const auto address = common::net::IpAddress::parse(address_text);
    if (!address) continue;
    if (slash == std::string_view::npos) {
      // A bare address is a network of one, so all 128 bits must match, for IPv4 too.
      proxies.networks_.push_back({*address, 128, address->is_v4()});
      continue;
    }
    // An IPv4 network counts its bits after the 96 of the IPv4-mapped form; a network written in
    // IPv6 form is an IPv4 one when its masked address is IPv4-mapped.
    const bool written_v4 = address_text.find(':') == std::string_view::npos;
    const auto bits = parse_bits(entry.substr(slash + 1), written_v4 ? 32 : 128);
    if (!bits) continue;
    const int mapped_bits = written_v4 ? 96 + *bits : *bits;
    const common::net::IpAddress base = masked(*address, mapped_bits);
    proxies.networks_.push_back({base, mapped_bits, written_v4 || base.is_v4()});
  }
  return proxies;
}

TrustedProxies TrustedProxies::from_environment(const params::EnvLookup& env) {
  const auto list = env(std::string(kTrustedProxyVariable));
  // Unset and blank both mean the default list. To trust no proxy at all, the variable needs text
  // without a valid entry, such as a lone comma.
  if (!list || common::trim_space(*list).empty()) return parse(kDefaultTrustedProxies);
  return parse(*list);
}

bool TrustedProxies::contains(const common::net::IpAddress& address) const {
  for (const Network& network : networks_) {
    // The families must match as well as the bits, so ::/0 covers no IPv4 peer even though its 0
    // bits agree with anything.
    if (network.v4 == address.is_v4() && same_prefix(address, network.base, network.bits)) return true;
  }
  return false;
}

std::string remote_ip_only(const common::http::Request& request) {
  const std::string_view remote = common::trim_space(request.remote_address);
  auto split = common::net::split_host_port(remote);
  // Text that does not split into host and port is taken whole, as a bare address would be.
  return std::string(split ? split->host : remote);
}

bool request_from_trusted_proxy(const common::http::Request& request, const TrustedProxies& proxies) {
  const auto peer = common::net::IpAddress::parse(remote_ip_only(request));
  // A peer that is not an IP address is not trusted.
  return peer && proxies.contains(*peer);
}

std::string request_ip(const common::http::Request& request, const TrustedProxies& proxies) {
  std::string peer = remote_ip_only(request);
  if (!request_from_trusted_proxy(request, proxies)) return peer;
  const std::string_view forwarded = common::trim_space(request.headers.get("X-Forwarded-For").value_or(""));
  if (forwarded.empty()) return peer;
  std::string_view rest = forwarded;
  std::string_view entry;
  for (;;) {
    const std::size_t comma = rest.rfind(',');
    entry = common::trim_space(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    const auto address = common::net::IpAddress::parse(entry);
    // An empty or malformed entry ends the walk with the peer's address, because nothing to its
    // left can be attributed to a trusted proxy.
    if (!address) return peer;
    if (!proxies.contains(*address)) return std::string(entry);
    if (comma == std::string_view::npos) return std::string(entry);  // all trusted: the left-most
    rest = rest.substr(0, comma);
  }
}

bool request_secure(const common::http::Request& request) {
  if (request.tls) return true;
  return common::equal_fold_ascii(common::trim_space(request.headers.get("X-Forwarded-Proto").value_or("")), "https");
}

}  // namespace tarvel::merchant
