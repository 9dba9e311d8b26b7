/*
 * Keeps ban deadlines per IP and per range, plus a table of recent bans per range that decides
 * when single bans widen to the whole range. record() fills all three, while is_banned() and
 * stats() read the deadlines and drop expired ones as they go. Times come from the steady clock,
 * read before the lock is taken.
 */
#include "tarvel/p2p/hard_bans.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

namespace tarvel::p2p {
namespace {

constexpr auto kBanLength = std::chrono::hours(24);
constexpr auto kEscalationWindow = std::chrono::hours(1);
// Two distinct IPs are tolerated; the third within the window bans the range.
constexpr std::size_t kMaxRecentBansPerRange = 2;

}  // namespace

void HardBans::record(std::string_view ip, std::string_view ip24, std::string_view trigger) {
  if (ip.empty()) return;
  const SteadyTime now = clock_.steady_now();
  // Filled under the lock but printed after its release, so the logger is never called with mu_
  // held.
  std::optional<std::string> escalation;
  {
    common::MutexLock lock(mu_);
    banned_ip_until_.insert_or_assign(std::string(ip), now + kBanLength);
    ++bans_recorded_;
    if (ip24.empty()) return;
    // The IP's own ban is already stored here; a running range ban is not prolonged.
    if (const auto range = banned_range_until_.find(ip24); range != banned_range_until_.end() && range->second > now) {
      return;
    }
    auto& recent = range_recent_bans_[std::string(ip24)];
    recent.insert_or_assign(std::string(ip), now);
    // Keyed by IP, so a repeated ban only refreshes its time. The entry just added has age zero
    // and stays, as does one exactly an hour old.
    std::erase_if(recent, [&](const auto& entry) { return now - entry.second > kEscalationWindow; });
    if (recent.size() > kMaxRecentBansPerRange) {
      banned_range_until_.insert_or_assign(std::string(ip24), now + kBanLength);
      escalation =
          fmt::format("peer hardban /24 escalate ip24={} distinct={} trigger={}", ip24, recent.size(), trigger);
    }
  }
  if (escalation) events_.print(*escalation);
}

bool HardBans::is_banned(std::string_view ip, std::string_view ip24) {
  const SteadyTime now = clock_.steady_now();
  common::MutexLock lock(mu_);
  if (!ip24.empty()) {
    if (const auto range = banned_range_until_.find(ip24); range != banned_range_until_.end()) {
      if (now < range->second) return true;
      // After dropping an expired range the check goes on to the IP, whose own ban may have been
      // renewed later and still run.
      if (now > range->second) {
        banned_range_until_.erase(range);
        if (const auto recent = range_recent_bans_.find(ip24); recent != range_recent_bans_.end()) {
          range_recent_bans_.erase(recent);
        }
      }
    }
  }
  if (const auto entry = banned_ip_until_.find(ip); entry != banned_ip_until_.end()) {
    if (now < entry->second) return true;
    if (now > entry->second) banned_ip_until_.erase(entry);
  }
  return false;
}

void HardBans::note_reject() {
  common::MutexLock lock(mu_);
  ++rejects_;
}

HardBanStats HardBans::stats() {
  const SteadyTime now = clock_.steady_now();
  common::MutexLock lock(mu_);
  std::erase_if(banned_ip_until_, [&](const auto& entry) { return entry.second < now; });
  for (auto range = banned_range_until_.begin(); range != banned_range_until_.end();) {
    if (range->second < now) {
      // The recent table goes first because its key is read through `range`, which the next erase
      // invalidates.
      range_recent_bans_.erase(range->first);
      range = banned_range_until_.erase(range);
    } else {
      ++range;
    }
  }
  return {bans_recorded_, rejects_, banned_ip_until_.size(), banned_range_until_.size()};
}

}  // namespace tarvel::p2p
