/*
 * Finds gateway URLs and orders them by how quickly they answer. discover_relay_urls() loads the
 * cache into the book, expands the known hosts to candidate URLs and hands them to one of two
 * rankings, chosen by whether the node has an identity. Both rankings run their probe through
 * probe_urls(), which spreads the work over threads, and put answered URLs before failed ones. A
 * failed probe moves a URL back but does not drop it.
 */
#include "tarvel/relay/gateway_discovery.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/duration.h"
#include "common/net.h"
#include "common/strconv.h"
#include "tarvel/relay/client.h"

namespace tarvel::relay {
namespace {

struct Ranked {
  std::vector<ProbeOutcome> answered;  // by round-trip time
  std::vector<ProbeOutcome> failed;    // in the order the probes ended
};

// Outcomes of 30 ms, an error and 10 ms become answered {10 ms, 30 ms} and failed {error}. Only
// answered outcomes are sorted, as a failed one has no time to read; equal times keep the order in
// which the probes ended.
Ranked split_by_answer(std::vector<ProbeOutcome> outcomes) {
  Ranked ranked;
  for (ProbeOutcome& outcome : outcomes) (outcome.rtt ? ranked.answered : ranked.failed).push_back(std::move(outcome));
  std::ranges::stable_sort(ranked.answered, {}, [](const ProbeOutcome& outcome) { return *outcome.rtt; });
  return ranked;
}

std::vector<std::string> urls_of(const std::vector<ProbeOutcome>& first, const std::vector<ProbeOutcome>& then) {
  std::vector<std::string> urls;
  for (const auto* list : {&first, &then}) {
    for (const ProbeOutcome& outcome : *list) urls.push_back(outcome.url);
  }
  return unique_urls(urls);
}

}  // namespace

// Workers draw indexes from a shared counter, so each URL is probed once and a slow one holds up
// only its own worker. The probe runs on several threads at once and outside the lock, so it must
// allow concurrent calls. Results come in the order the probes end, not in the order of the URLs.
std::vector<ProbeOutcome> probe_urls(const std::vector<std::string>& urls, std::size_t width, const UrlProbe& probe) {
  std::vector<ProbeOutcome> outcomes;
  std::mutex outcomes_mu;
  std::atomic<std::size_t> next{0};
  {
    // The block's end joins the workers, so the outcomes are complete before the return and the
    // locals captured by reference outlive the threads.
    std::vector<std::jthread> workers;
    // A width of 0 still gives one worker, and there are never more workers than URLs: width 8
    // with 3 URLs starts 3, and an empty list starts none.
    const std::size_t count = std::min(std::max<std::size_t>(width, 1), urls.size());
    for (std::size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < urls.size(); i = next++) {
          auto rtt = probe(urls[i]);
          std::lock_guard lock(outcomes_mu);
          outcomes.push_back({urls[i], std::move(rtt)});
        }
      });
    }
  }
  return outcomes;
}

// The returned probe keeps a reference to the clock, which must outlive it. The URL has to name
// its port; none is derived from the scheme.
UrlProbe tcp_connect_probe(common::Duration timeout, common::Clock& clock) {
  return [timeout, &clock](const std::string& url) -> common::Result<common::Duration> {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return common::fail("{}", parsed.error().message());
    // host_address() gives an IPv6 literal without its brackets, so [::1] is dialled as ::1.
    const std::string host = parsed->host_address();
    if (host.empty()) return common::fail("relay: probe url without host");
    if (!parsed->has_port()) return common::fail("relay: probe url without port");
    auto port = common::parse_uint(parsed->port(), 10, 16);
    if (!port) return common::fail("relay: probe url without port");
    const auto started = clock.steady_now();
    auto conn = common::net::dial(host, static_cast<std::uint16_t>(*port), timeout);
    if (!conn) return std::unexpected(conn.error());
    (*conn)->close();
    return std::chrono::duration_cast<common::Duration>(clock.steady_now() - started);
  };
}

UrlProbe websocket_ping_probe(std::shared_ptr<const Identity> identity, std::uint32_t magic, common::Duration timeout,
                              bool insecure_skip_verify, common::Clock& clock) {
  return [identity = std::move(identity), magic, timeout, insecure_skip_verify,
          &clock](const std::string& url) -> common::Result<common::Duration> {
    ClientOptions options;
    options.timeout = timeout;
    options.insecure_skip_verify = insecure_skip_verify;
    auto client = Client::dial(url, identity, magic, options, clock);
    if (!client) return std::unexpected(client.error());
    // Only the ping is timed, so the cost of setting up the connection does not affect the
    // ranking. The result is held until after the close, so the connection is closed even when the
    // ping fails.
    auto rtt = (*client)->ping(timeout);
    (*client)->close();
    return rtt;
  };
}

std::vector<std::string> rank_relay_urls_by_tcp_probe(const std::vector<std::string>& urls, const UrlProbe& probe) {
  Ranked ranked = split_by_answer(probe_urls(urls, kTcpProbeWidth, probe));
  return urls_of(ranked.answered, ranked.failed);
}

std::vector<std::string> rank_relay_urls_by_ws_probe(const std::vector<std::string>& urls, const UrlProbe& probe,
                                                     common::Logger& log) {
  Ranked ranked = split_by_answer(probe_urls(urls, kWebSocketProbeWidth, probe));
  for (const ProbeOutcome& outcome : ranked.answered) {
    log.printf("relay probe ok url={} rtt={}\n", outcome.url, common::format_duration(*outcome.rtt));
  }
  for (const ProbeOutcome& outcome : ranked.failed) {
    log.printf("relay probe failed url={} err={}\n", outcome.url, outcome.rtt.error().message());
  }
  if (!ranked.answered.empty()) {
    log.printf("relay selected best url={} rtt={}\n", ranked.answered.front().url,
               common::format_duration(*ranked.answered.front().rtt));
  }
  // Failed probes end in an order that varies between runs; sorting by URL makes the tail of the
  // result repeatable. The log lines above keep the order in which they ended.
  std::ranges::stable_sort(ranked.failed, {}, &ProbeOutcome::url);
  return urls_of(ranked.answered, ranked.failed);
}

std::vector<std::string> discover_relay_urls(std::vector<std::string> urls, GatewayBook& book, GatewayCacheFile& cache,
                                             const DiscoverySettings& settings, common::Clock& clock,
                                             common::Logger& log, const UrlProbe& probe) {
  const std::vector<GatewayCacheEntry> cached = cache.load();
  if (auto rewrite = book.load(cached, clock.now())) (void)cache.save(*rewrite, clock.now());  // a failed save is retried by the next one
  // URLs given by the caller are returned as they are, without probing. The cache is loaded before
  // this, so the book knows the cached names and hosts in that case too.
  if (!urls.empty()) return urls;

  std::vector<std::string> hosts = book.bootstrap_hosts();
  // entries() lists the bootstrap hosts again; unique_urls() takes care of the repeats.
  for (const GatewayCacheEntry& entry : book.entries()) hosts.push_back(entry.host);
  const std::vector<std::string> candidates =
      unique_urls(expand_relay_hosts_to_urls(hosts, settings.ports, settings.prefer_default_port));

  const common::Duration timeout = settings.probe_timeout > common::Duration::zero() ? settings.probe_timeout : kDefaultProbeTimeout;
  // The WebSocket probe dials with the node's identity, so without one only the TCP connect can be
  // timed. The configured timeout applies to the WebSocket probe alone. A probe passed in by the
  // caller replaces either default.
  if (settings.identity == nullptr) {
    urls = rank_relay_urls_by_tcp_probe(candidates, probe ? probe : tcp_connect_probe(kTcpProbeTimeout, clock));
  } else {
    urls = rank_relay_urls_by_ws_probe(
        candidates,
        probe ? probe : websocket_ping_probe(settings.identity, settings.magic, timeout, settings.insecure_skip_verify, clock),
        log);
  }
  if (!urls.empty()) {
    // The bound keeps the end iterator inside the list: 3 URLs log 3, and 8 log the first 5.
    std::vector<std::string> top(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(urls.size(), 5)));
    log.printf("relay candidates (top): {}\n", fmt::join(top, ", "));
  }
  return urls;
}

}  // namespace tarvel::relay
