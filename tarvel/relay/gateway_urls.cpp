/*
 * Cleans lists of gateway URLs, takes the host out of a URL, and turns bootstrap hosts into
 * candidate URLs. The functions are independent and keep no state between calls. Both list
 * builders trim each entry and use a set to drop blanks and repeats, while the output vector keeps
 * input order.
 */
#include "tarvel/relay/gateway_urls.h"

#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/strings.h"

namespace tarvel::relay {

std::vector<std::string> unique_urls(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  // Holds views rather than copies, so the strings in urls must stay unchanged while the loop
  // runs.
  std::set<std::string_view> seen;
  out.reserve(urls.size());
  for (const std::string& url : urls) {
    const std::string_view trimmed = common::trim_space(url);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::string url_hostname(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  // A relative reference such as "/ws" parses but has no authority, so parsing alone does not
  // prove there is a host.
  if (!parsed || !parsed->has_authority()) return {};
  const std::string address = parsed->host_address();
  std::string_view host = address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(common::trim_space(host));
}

std::vector<std::string> expand_relay_hosts_to_urls(const std::vector<std::string>& hosts, RelayPortRange range,
                                                    bool prefer_default_port) {
  if (range.min <= 0) range.min = kDefaultRelayPortMin;
  if (range.max <= 0) range.max = kDefaultRelayPortMax;
  // Runs after the defaults: {9000, 0} first becomes {9000, 8450}, then {9000, 9000}, a single
  // port.
  if (range.max < range.min) range.max = range.min;
  std::vector<std::string> urls;
  std::set<std::string_view> expanded;
  for (const std::string& raw : hosts) {
    const std::string_view host = common::trim_space(raw);
    if (host.empty() || !expanded.insert(host).second) continue;
    for (std::string_view scheme : {"wss", "ws"}) {
      // A colon means the host already carries a port or is an IPv6 literal, so no portless URL is
      // added.
      if (prefer_default_port && host.find(':') == std::string_view::npos) urls.push_back(fmt::format("{}://{}/ws", scheme, host));
      for (int port = std::max(range.min, 1); port <= std::min(range.max, 65535); ++port) {
        urls.push_back(fmt::format("{}://{}:{}/ws", scheme, host, port));
      }
    }
  }
  return urls;
}

}  // namespace tarvel::relay
