#pragma once
// HardBans: peers whose connection ended with a ban score of 100 or more are refused for 24 hours
// by IP; when three or more IPs of one IPv4 /24 range are banned within an hour, the whole range
// is refused for 24 hours. Expired entries are removed lazily, by is_banned for the keys it checks
// and by stats for all. At exactly its stored time an entry neither bans nor expires.
//
// Threading: every method may be called from any thread; one lock (the node's ban lock) guards
// all tables and counters and is a leaf: nothing else is locked or called while it is held.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"

namespace tarvel::p2p {

struct HardBanStats {
  std::uint64_t bans_recorded = 0;     // since start
  std::uint64_t rejects = 0;           // connections refused because of a ban
  std::size_t banned_ips = 0;
  std::size_t banned_ranges = 0;
  bool operator==(const HardBanStats&) const = default;
};

class HardBans {
 public:
  // The escalation line goes to `events`. REQUIRES: `clock` and `events` outlive the object.
  HardBans(const common::Clock& clock, common::Logger& events) : clock_(clock), events_(events) {}

  // Bans `ip` (the caller's IP key) for 24 hours, replacing an earlier ban. Unless the range is
  // already banned, notes the IP among the range's recent bans (dropping those older than an hour)
  // and bans the range when that leaves more than two, printing
  // "peer hardban /24 escalate ip24=<range> distinct=<n> trigger=<trigger>". An empty `ip` records
  // nothing; an empty `ip24` bans the IP alone.
  void record(std::string_view ip, std::string_view ip24, std::string_view trigger);

  // True while the range (when `ip24` is not empty) or the IP is banned.
  bool is_banned(std::string_view ip, std::string_view ip24);

  // Counts one connection refused because of a ban.
  void note_reject();

  // Removes expired bans and counts the rest.
  HardBanStats stats();

 private:
  using SteadyTime = common::Clock::SteadyTime;
  template <typename V>
  using Table = std::map<std::string, V, std::less<>>;

  const common::Clock& clock_;
  common::Logger& events_;

  common::Mutex mu_;
  Table<SteadyTime> banned_ip_until_ GUARDED_BY(mu_);
  Table<SteadyTime> banned_range_until_ GUARDED_BY(mu_);
  Table<Table<SteadyTime>> range_recent_bans_ GUARDED_BY(mu_);  // range -> IP -> time of its ban
  std::uint64_t bans_recorded_ GUARDED_BY(mu_) = 0;
  std::uint64_t rejects_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvel::p2p
