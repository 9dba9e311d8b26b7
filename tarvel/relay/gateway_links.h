#pragma once
// The node's connections to relay gateways. Up to three gateways are kept at once, chosen from the
// node's URL list by measured round trip and failure history; a slow gateway is dropped when a
// clearly better one is free. Every stream a gateway bridges to the node is wrapped in the
// end-to-end channel as responder and handed on, named "relay:<first 6 bytes of the source id in
// hex>", as an inbound connection. A maintenance loop does this every 3 s.
//
// Score of a URL (lower is better): its last round-trip time (unmeasured: 1.5 s), plus 750 ms per
// failure since its last good dial (at most 12), plus the time left until it may be dialled again,
// less 150 ms when a client for it is connected and the sum exceeds 150 ms. Rank order: unique
// URLs by score, equal scores by URL text. A failure n sets the next dial at 2^min(n,6) s, at most
// 60 s.
//
// Threading: every public method may be called from any thread. `mu_` guards the client tables,
// the failure history and the URL list; no dial, ping, handshake or close runs under it, except
// that an accept task closes its own lost client under it (closing does not wait on the network).
// Lock order: mu_, then the GatewayBook's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/net.h"
#include "tarvel/relay/client.h"
#include "tarvel/relay/gateway_book.h"
#include "tarvel/relay/gateway_cache.h"
#include "tarvel/relay/identity.h"

namespace tarvel::relay {

// The maintenance loop's pace and the time-outs of its network calls.
inline constexpr common::Duration kRelayTick = std::chrono::seconds(3);
inline constexpr common::Duration kRelayPingTimeout = std::chrono::seconds(2);
inline constexpr common::Duration kRelayDialTimeout = std::chrono::seconds(10);

// The score's terms (see above); the dashboard counts an unmeasured client a little under a second.
inline constexpr common::Duration kUnmeasuredScore = std::chrono::milliseconds(1500);
inline constexpr common::Duration kFailurePenalty = std::chrono::milliseconds(750);
inline constexpr int kMaxCountedFailures = 12;
inline constexpr common::Duration kConnectedBonus = std::chrono::milliseconds(150);
inline constexpr common::Duration kUnmeasuredStatusRtt = std::chrono::milliseconds(999);

// A failing URL waits at most this long before its next dial.
inline constexpr common::Duration kMaxRelayBackoff = std::chrono::seconds(60);

// Trimming closes a client scoring more than the best one plus the margin plus this slack; closed
// clients wait out a cooldown before they may be dialled again.
inline constexpr common::Duration kTrimSlack = std::chrono::milliseconds(1200);
inline constexpr common::Duration kTrimCooldown = std::chrono::seconds(15);
inline constexpr common::Duration kCutoverCooldown = std::chrono::seconds(10);

inline constexpr int kDefaultRelayMaxActive = 3;
inline constexpr common::Duration kDefaultCutoverMargin = std::chrono::milliseconds(250);

// A stream a gateway bridged to this node, as a connection, and the node that opened it.
struct AcceptedStream {
  std::shared_ptr<common::net::Conn> conn;
  NodeId source{};
};

// What the links need of one connected gateway; Client is the real one.
//
// Threading: as Client: accept(), directory() and ping() may run at once; close() from any thread
// wakes a blocked accept().
class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  virtual common::Result<AcceptedStream> accept() = 0;
  virtual common::Result<Directory> directory() = 0;
  virtual common::Result<common::Duration> ping(common::Duration timeout) = 0;
  virtual void close() = 0;
};

// Opens a link to one URL.
using GatewayDialer = std::function<common::Result<std::shared_ptr<GatewayLink>>(const std::string& url)>;

// Client::dial with the identity and magic, a 10-s time-out and no server name.
GatewayDialer client_dialer(std::shared_ptr<const Identity> identity, std::uint32_t magic, bool insecure_skip_verify,
                            common::Clock& clock);

// Receives each relayed connection, already wrapped and named. Called on the gateway's accept
// task: it must hand the connection to a task of its own and return.
using RelayedConnHandler = std::function<void(std::shared_ptr<common::net::Conn> conn)>;

// "relay:" and the first 6 bytes of the node id in lower-case hex.
std::string relayed_peer_name(const NodeId& source);

struct GatewayLinksConfig {
  std::shared_ptr<const Identity> identity;  // absent: no gateway is used
  std::uint32_t magic = 0;
  std::vector<std::string> urls;  // the URLs that may be dialled; kept in rank order
  int max_active = kDefaultRelayMaxActive;               // <= 0: 3
  common::Duration cutover_margin = kDefaultCutoverMargin;  // <= 0: 250 ms
};

// The connection reported on the dashboard.
struct RelayStatus {
  bool connected = false;
  std::string label;  // the gateway's name, else its URL
  bool ok = false;
};

class GatewayLinks {
 public:
  // REQUIRES: `book`, `cache`, `clock` and `log` outlive the links.
  GatewayLinks(GatewayLinksConfig config, GatewayDialer dialer, RelayedConnHandler on_conn, GatewayBook& book,
               GatewayCacheFile& cache, common::Clock& clock, common::Logger& log);
  ~GatewayLinks() { stop(); }
  GatewayLinks(const GatewayLinks&) = delete;
  GatewayLinks& operator=(const GatewayLinks&) = delete;

  // Starts the maintenance loop: every 3 s on the clock, one tick.
  void start();
  // Ends the loop, closes every client so their accept tasks end, and joins all tasks.
  void stop();

  // One round of maintenance: measure, trim, maybe cut over, dial at most one new gateway. Does
  // nothing without an identity or URLs.
  void tick();

  RelayStatus status() const;
  // The URLs of the connected clients (any order), or when none, the URL list in rank order.
  std::vector<std::string> gateway_urls() const;

  common::Duration score(const std::string& url) const;
  std::vector<std::string> ranked(const std::vector<std::string>& urls) const;
  // Forgets and closes the client of `url`; a cooldown above 0 holds off its next dial. Logs
  // "relay cutover url=%s reason=%s cooldown=%s" with a reason. False when none was connected.
  bool close_url(const std::string& url, common::Duration cooldown, const std::string& reason);

 private:
  void refresh_perf();
  void trim();
  bool maybe_cutover(const std::vector<std::string>& candidates);
  void dial_next(const std::vector<std::string>& ranked_urls);
  void accept_loop(const std::string& url, std::shared_ptr<GatewayLink> link, std::stop_token stop);
  void learn_from(std::shared_ptr<GatewayLink> link);
  void spawn(std::function<void(std::stop_token)> task);

  common::Duration score_locked(const std::string& url) const;
  std::vector<std::string> ranked_locked(const std::vector<std::string>& urls) const;
  std::vector<std::string> connected_urls_locked() const;
  void back_off_locked(const std::string& url);
  bool may_dial_locked(const std::string& url) const;

  const GatewayLinksConfig config_;
  const int max_active_;
  const common::Duration margin_;
  const GatewayDialer dialer_;
  const RelayedConnHandler on_conn_;
  GatewayBook& book_;
  GatewayCacheFile& cache_;
  common::Clock& clock_;
  common::Logger& log_;

  mutable std::mutex mu_;
  std::vector<std::string> urls_;                                   // guarded by mu_ (writes)
  std::map<std::string, std::shared_ptr<GatewayLink>> clients_;     // guarded by mu_
  std::map<std::string, common::Duration> rtt_;                     // guarded by mu_
  std::map<std::string, int> failures_;                             // guarded by mu_
  std::map<std::string, common::Clock::SteadyTime> next_try_;       // guarded by mu_

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;  // guarded by tasks_mu_
  bool stopped_ = false;             // guarded by tasks_mu_
};

}  // namespace tarvel::relay
