/*
 * Keeps the bootstrap list, the two name maps and the host times in step under one lock. load()
 * feeds them from the cache file and learn() from verified maps. Both prune old hosts, and when
 * the file is due for a rewrite they return a snapshot that the caller has to save, since the book
 * does no file work itself. Helpers ending in _locked expect mu_ to be held; it is not recursive,
 * so they must not call the public methods.
 */
#include "tarvel/relay/gateway_book.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/strings.h"

namespace tarvel::relay {

void GatewayBook::set_bootstrap_hosts(const std::vector<std::string>& hosts) {
  std::lock_guard lock(mu_);
  bootstrap_.clear();
  for (const std::string& raw : hosts) {
    const std::string_view host = common::trim_space(raw);
    if (!host.empty()) bootstrap_.emplace_back(host);
  }
  // Numbering follows the trimmed list: {" ", "a", "b"} makes a Tarvel-Gateway1 and b
  // Tarvel-Gateway2. try_emplace leaves names already taken from the cache or a map in force. In
  // an empty book {"a", "a"} names a Tarvel-Gateway1, yet both numbered names lead to a.
  for (std::size_t i = 0; i < bootstrap_.size(); ++i) {
    const std::string name = fmt::format("Tarvel-Gateway{}", i + 1);
    name_by_host_.try_emplace(bootstrap_[i], name);
    host_by_name_.try_emplace(name, bootstrap_[i]);
  }
}

std::vector<std::string> GatewayBook::bootstrap_hosts() const {
  std::lock_guard lock(mu_);
  return bootstrap_;
}

std::optional<std::vector<GatewayCacheEntry>> GatewayBook::load(const std::vector<GatewayCacheEntry>& entries,
                                                                const common::Time& now) {
  std::lock_guard lock(mu_);
  for (const GatewayCacheEntry& entry : entries) {
    const std::string host(common::trim_space(entry.host));
    if (host.empty()) continue;
    const std::string name(common::trim_space(entry.name));
    if (!name.empty()) set_name_locked(host, name);
    // A host from a file without times counts as seen now, so it gets the full lifetime.
    const std::int64_t seen_at = entry.seen_at > 0 ? entry.seen_at : now.unix_seconds();
    HostTimes& times = hosts_[host];
    // The later time wins, so a host listed with 100 and 50 ends at 100 in either order. stored_at
    // is set as well, because learn() measures the refresh from it.
    if (seen_at > times.seen_at) times = {seen_at, seen_at};
  }
  if (!prune_locked(now, kMaxLearnedGatewayHosts)) return std::nullopt;
  return snapshot_locked();
}

std::optional<std::vector<GatewayCacheEntry>> GatewayBook::learn(const std::vector<GatewayMapAnnounce>& maps,
                                                                 std::uint32_t magic, const common::Time& now) {
  std::vector<const GatewayMapAnnounce*> verified;
  for (const GatewayMapAnnounce& map : maps) {
    if (map.verify(magic, kDefaultAnnounceSkew, now)) verified.push_back(&map);
  }
  std::lock_guard lock(mu_);
  // Pruning comes first, so a learned host past its lifetime is forgotten even if a map names it
  // now; it then returns below as a new host.
  bool rewrite = prune_locked(now, kMaxLearnedGatewayHosts);
  for (const GatewayMapAnnounce* map : verified) {
    for (const GatewayMapEntry& entry : map->entries) {
      const std::string host(common::trim_space(entry.host));
      if (host.empty()) continue;
      const std::string name(common::trim_space(entry.name));
      if (!name.empty()) set_name_locked(host, name);
      auto found = hosts_.find(host);
      if (found != hosts_.end()) {
        found->second.seen_at = std::max(found->second.seen_at, now.unix_seconds());
        // Compares with the stored time, not the last sighting, so frequent sightings cannot put
        // the rewrite off. A host stored at hour 0 and seen at hours 10 and 20 triggers nothing;
        // seen at hour 24 it does, and the snapshot restarts the count.
        if (now - common::Time::from_unix(found->second.stored_at) >= kGatewaySeenRefresh) rewrite = true;
        continue;
      }
      if (is_bootstrap_locked(host)) {
        // Known already: its time reaches the file with the next rewrite.
        hosts_[host] = {now.unix_seconds(), now.unix_seconds()};
        continue;
      }
      // Makes room before the insert: with 64 learned hosts, the bound of 63 evicts one and the
      // new host brings the count back to 64. Pruning after the insert could evict the new host
      // itself when times tie.
      prune_locked(now, kMaxLearnedGatewayHosts - 1);
      hosts_[host] = {now.unix_seconds(), 0};
      if (!name.empty()) set_name_locked(host, name);  // the eviction may have taken the name away
      rewrite = true;
    }
  }
  if (!rewrite) return std::nullopt;
  return snapshot_locked();
}

std::string GatewayBook::name_of(std::string_view host) const {
  std::lock_guard lock(mu_);
  auto found = name_by_host_.find(std::string(host));
  return found == name_by_host_.end() ? std::string() : found->second;
}

std::string GatewayBook::host_of(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto found = host_by_name_.find(std::string(name));
  return found == host_by_name_.end() ? std::string() : found->second;
}

std::vector<GatewayCacheEntry> GatewayBook::entries() const {
  std::lock_guard lock(mu_);
  return entries_locked();
}

// Overwrites both directions but removes no earlier pair: after h goes from name a to name b,
// name_of(h) gives b while host_of(a) still gives h.
void GatewayBook::set_name_locked(const std::string& host, const std::string& name) {
  name_by_host_[host] = name;
  host_by_name_[name] = host;
}

bool GatewayBook::is_bootstrap_locked(const std::string& host) const {
  return std::ranges::find(bootstrap_, host) != bootstrap_.end();
}

// Expired hosts do not count toward the bound. If 66 others remain and the bound is 64, the two
// with the lowest seen_at go too, ties broken by host text.
bool GatewayBook::prune_locked(const common::Time& now, std::size_t bound) {
  std::vector<std::pair<std::int64_t, std::string>> learned;  // (seen_at, host), oldest first after sorting
  std::vector<std::string> forgotten;
  for (const auto& [host, times] : hosts_) {
    if (is_bootstrap_locked(host)) continue;
    if (now - common::Time::from_unix(times.seen_at) >= kGatewayHostLifetime) {
      forgotten.push_back(host);
    } else {
      learned.emplace_back(times.seen_at, host);
    }
  }
  if (learned.size() > bound) {
    std::ranges::sort(learned);
    for (std::size_t i = 0; i < learned.size() - bound; ++i) forgotten.push_back(learned[i].second);
  }
  // Erasing waits until the loop over hosts_ has ended, as it would invalidate the loop's
  // iterator. The copied strings also stay valid in forget_locked(), which uses the host after its
  // hosts_ entry is gone.
  for (const std::string& host : forgotten) forget_locked(host);
  return !forgotten.empty();
}

void GatewayBook::forget_locked(const std::string& host) {
  hosts_.erase(host);
  auto name = name_by_host_.find(host);
  if (name == name_by_host_.end()) return;
  auto back = host_by_name_.find(name->second);
  // The name may have passed to another host: if h1 and later h2 were named a, forgetting h1 must
  // leave a leading to h2.
  if (back != host_by_name_.end() && back->second == host) host_by_name_.erase(back);
  name_by_host_.erase(name);
}

std::vector<GatewayCacheEntry> GatewayBook::snapshot_locked() {
  for (auto& [host, times] : hosts_) times.stored_at = times.seen_at;
  return entries_locked();
}

std::vector<GatewayCacheEntry> GatewayBook::entries_locked() const {
  std::vector<GatewayCacheEntry> out;
  // The views point into bootstrap_ and hosts_, which do not change while mu_ is held. A bootstrap
  // host that is repeated or also has times is listed once.
  std::set<std::string_view> listed;
  auto add = [&](const std::string& host) {
    if (!listed.insert(host).second) return;
    auto name = name_by_host_.find(host);
    auto times = hosts_.find(host);
    out.push_back({name == name_by_host_.end() ? std::string() : name->second, host,
                   times == hosts_.end() ? 0 : times->second.seen_at});
  };
  for (const std::string& host : bootstrap_) add(host);
  for (const auto& [host, times] : hosts_) add(host);
  return out;
}

}  // namespace tarvel::relay
