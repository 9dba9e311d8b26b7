#pragma once
// Finding gateways before the node starts: the bootstrap hosts and the cached hosts are expanded
// into candidate URLs, every candidate is probed (a WebSocket hello and ping with the node's relay
// identity, or a bare TCP connect without one) and the list is ranked by round-trip time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "tarvel/relay/gateway_book.h"
#include "tarvel/relay/gateway_cache.h"
#include "tarvel/relay/gateway_urls.h"
#include "tarvel/relay/identity.h"

namespace tarvel::relay {

inline constexpr std::size_t kWebSocketProbeWidth = 8;
inline constexpr std::size_t kTcpProbeWidth = 16;
inline constexpr common::Duration kDefaultProbeTimeout = std::chrono::milliseconds(1500);
inline constexpr common::Duration kTcpProbeTimeout = std::chrono::milliseconds(300);

// One probe of one URL: its round-trip (or connect) time, or why it does not answer. Called from
// several threads at once.
using UrlProbe = std::function<common::Result<common::Duration>(const std::string& url)>;

struct ProbeOutcome {
  std::string url;
  common::Result<common::Duration> rtt;
};

// Probes every URL, each in its own task and at most `width` at once (width 0 counts as 1), and
// returns the outcomes in the order the probes ended.
std::vector<ProbeOutcome> probe_urls(const std::vector<std::string>& urls, std::size_t width, const UrlProbe& probe);

// A TCP connect to the URL's host and explicit port within `timeout`, timed on `clock`. Errors:
// the URL parser's, "relay: probe url without host", "relay: probe url without port", the dial's.
UrlProbe tcp_connect_probe(common::Duration timeout, common::Clock& clock);

// Client::dial with `identity` and `magic` (no server name), then a ping, both within `timeout`;
// the ping's round trip. The client is closed afterwards. REQUIRES: `clock` outlives the probe.
UrlProbe websocket_ping_probe(std::shared_ptr<const Identity> identity, std::uint32_t magic,
                              common::Duration timeout, bool insecure_skip_verify, common::Clock& clock);

// unique_urls of the answering URLs by connect time, then the others in the order their probes
// ended; 16 at a time. Logs nothing.
std::vector<std::string> rank_relay_urls_by_tcp_probe(const std::vector<std::string>& urls, const UrlProbe& probe);

// unique_urls of the answering URLs by round-trip time, then the others by URL text; 8 at a time.
// Logs "relay probe ok url=%s rtt=%s" per answering URL in rank order, "relay probe failed url=%s
// err=%v" per other URL in the order its probe ended, then "relay selected best url=%s rtt=%s".
std::vector<std::string> rank_relay_urls_by_ws_probe(const std::vector<std::string>& urls, const UrlProbe& probe,
                                                     common::Logger& log);

struct DiscoverySettings {
  std::shared_ptr<const Identity> identity;  // absent: rank by TCP connect (300 ms)
  std::uint32_t magic = 0;
  bool insecure_skip_verify = false;
  RelayPortRange ports;
  bool prefer_default_port = false;
  common::Duration probe_timeout = kDefaultProbeTimeout;  // <= 0: 1.5 s
};

// The start-up discovery of a node whose cache is `cache`: the cache's names enter `book` (a
// cache that loses hosts to age or the bound is written back); when `urls` is not empty it is
// returned unchanged and nothing is probed; otherwise the bootstrap hosts and then the cached
// hosts are expanded, probed and ranked, and "relay candidates (top): %s" logged with the first
// five. The probes use `probe` when given, else the settings' WebSocket or TCP probe.
std::vector<std::string> discover_relay_urls(std::vector<std::string> urls, GatewayBook& book, GatewayCacheFile& cache,
                                             const DiscoverySettings& settings, common::Clock& clock,
                                             common::Logger& log, const UrlProbe& probe = {});

}  // namespace tarvel::relay
