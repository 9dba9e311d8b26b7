#pragma once
// The gateways a node knows by name and host: its bootstrap hosts, the hosts of its gateway
// cache and the hosts learned from the signed gateway maps of the gateways it connects to.
//
// Learned hosts are bounded and age out, so a stream of forged-looking but validly signed maps
// cannot grow the cache without end: every host carries the time a verified map last named it;
// at most kMaxLearnedGatewayHosts hosts beside the bootstrap hosts are kept, a new one replacing
// the least recently seen; a host unseen for kGatewayHostLifetime is forgotten when the cache is
// loaded or learning runs. Bootstrap hosts are never forgotten and do not count.
//
// The cache is rewritten only when it would change in substance: a new or forgotten host, or a
// host seen again whose stored time is kGatewaySeenRefresh old. A known host seen again sooner, or
// only renamed, leaves the file alone.
//
// Threading: every method may be called from any thread; one internal lock guards all state and
// is never held while verifying signatures.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/timestamp.h"
#include "tarvel/relay/announce.h"
#include "tarvel/relay/gateway_cache.h"

namespace tarvel::relay {

inline constexpr std::size_t kMaxLearnedGatewayHosts = 64;
inline constexpr common::Duration kGatewayHostLifetime = std::chrono::hours(24 * 30);
inline constexpr common::Duration kGatewaySeenRefresh = std::chrono::hours(24);

class GatewayBook {
 public:
  // The bootstrap hosts (trimmed, blanks dropped, order and repeats kept). The n-th host (from 1)
  // is named "Tarvel-Gateway<n>" when it has no name yet, and that name maps to it when the name
  // maps to no host yet; nothing is removed from the names.
  void set_bootstrap_hosts(const std::vector<std::string>& hosts);
  std::vector<std::string> bootstrap_hosts() const;

  // Takes in the entries of the cache file at `now`: named entries set both names (replacing what
  // was there), every host becomes known (an entry without a time counts as seen at `now`), hosts
  // unseen for the lifetime are forgotten and the most recently seen kMaxLearnedGatewayHosts
  // learned hosts kept. Returns the entries to write back when a host was forgotten.
  std::optional<std::vector<GatewayCacheEntry>> load(const std::vector<GatewayCacheEntry>& entries,
                                                     const common::Time& now);

  // Learns from the map announcements of one gateway's directory: each that verifies against
  // `magic` within 600 s of `now` names its hosts and refreshes their times. Returns the entries
  // to write when the cache should be rewritten (see above).
  std::optional<std::vector<GatewayCacheEntry>> learn(const std::vector<GatewayMapAnnounce>& maps, std::uint32_t magic,
                                                      const common::Time& now);

  // The name of a host, or empty.
  std::string name_of(std::string_view host) const;
  // The host of a name, or empty.
  std::string host_of(std::string_view name) const;
  // Every known host, bootstrap hosts first, each with its name and time.
  std::vector<GatewayCacheEntry> entries() const;

 private:
  struct HostTimes {
    std::int64_t seen_at = 0;    // last named by a verified map (or first loaded)
    std::int64_t stored_at = 0;  // seen_at as the cache file holds it
  };

  void set_name_locked(const std::string& host, const std::string& name);
  bool is_bootstrap_locked(const std::string& host) const;
  // Forgets hosts unseen for the lifetime and, above the bound, the least recently seen learned
  // hosts. Returns whether any host was forgotten.
  bool prune_locked(const common::Time& now, std::size_t bound);
  void forget_locked(const std::string& host);
  // entries_locked() after marking every time as stored: the caller writes the result.
  std::vector<GatewayCacheEntry> snapshot_locked();
  std::vector<GatewayCacheEntry> entries_locked() const;

  mutable std::mutex mu_;
  std::vector<std::string> bootstrap_;                  // guarded by mu_
  std::map<std::string, std::string> name_by_host_;     // guarded by mu_
  std::map<std::string, std::string> host_by_name_;     // guarded by mu_
  std::map<std::string, HostTimes> hosts_;              // guarded by mu_: hosts of the cache and of maps
};

}  // namespace tarvel::relay
