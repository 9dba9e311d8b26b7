#pragma once
// Gateway URL lists: de-duplication, the host part of a URL, and the candidate URLs of bootstrap
// hosts (scheme "wss" before "ws", the path "/ws").

#include <string>
#include <string_view>
#include <vector>

namespace tarvel::relay {

inline constexpr int kDefaultRelayPortMin = 8440;
inline constexpr int kDefaultRelayPortMax = 8450;

// Each entry trimmed of white space; empty entries and repeats (after trimming) dropped; first-seen
// order kept.
std::vector<std::string> unique_urls(const std::vector<std::string>& urls);

// The host of a URL without port, IPv6 brackets or surrounding white space; empty when the URL does
// not parse or has no host.
std::string url_hostname(std::string_view url);

struct RelayPortRange {
  int min = kDefaultRelayPortMin;  // <= 0: 8440
  int max = kDefaultRelayPortMax;  // <= 0: 8450; below min: min
};

// For each host (trimmed; empty and already expanded hosts skipped), for each scheme in the order
// "wss", "ws": with `prefer_default_port` and a host without ":", scheme://host/ws; then
// scheme://host:port/ws for every port of the range, both ends included. Ports outside 1..65535
// are left out.
std::vector<std::string> expand_relay_hosts_to_urls(const std::vector<std::string>& hosts, RelayPortRange range,
                                                    bool prefer_default_port);

}  // namespace tarvel::relay
