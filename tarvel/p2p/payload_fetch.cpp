/*
 * Keeps a locked table of blocks whose payload is missing and decides which peers to ask and when.
 * An entry starts in track, gathers sources from repeated track and cue calls, and ends in forget
 * or when a lower block displaces it. Requests come from due and cue; both go through
 * claim_locked, whose per-peer times are shared by all blocks, so asking a peer for one block can
 * delay another.
 */
#include "tarvel/p2p/payload_fetch.h"

#include <algorithm>
#include <utility>

namespace tarvel::p2p {

// Sources stay in order of arrival: a repeated one keeps its place, and a ninth pushes out the
// oldest.
void PayloadFetch::add_source(Entry& entry, std::string_view peer) {
  if (peer.empty() || std::ranges::find(entry.sources, peer) != entry.sources.end()) return;
  if (entry.sources.size() == kMaxPayloadSources) entry.sources.erase(entry.sources.begin());
  entry.sources.emplace_back(peer);
}

bool PayloadFetch::track(const hash::Hash& block, std::int64_t height, std::string commitment, std::string_view source,
                         SteadyTime now, FirstRound first, bool hold_announcement) {
  common::MutexLock lock(mu_);
  if (const auto found = entries_.find(block); found != entries_.end()) {
    add_source(found->second, source);
    return true;
  }
  if (entries_.size() == kMaxFetchedPayloads) {
    // The lowest blocks are kept: the native state waits for them first.
    const auto highest = std::ranges::max_element(entries_, {}, [](const auto& kv) { return kv.second.height; });
    // An equal height is refused too: a newcomer must be strictly lower to displace an entry.
    if (highest->second.height <= height) return false;
    entries_.erase(highest);
  }
  Entry& entry = entries_[block];
  entry.height = height;
  entry.commitment = std::move(commitment);
  add_source(entry, source);
  // The maximum time parks the entry: due skips it until follow_up_done pulls the time down.
  entry.next_round = first == FirstRound::now ? now : SteadyTime::max();
  entry.announcement_held = hold_announcement;
  return true;
}

bool PayloadFetch::follow_up_done(const hash::Hash& block, SteadyTime now) {
  common::MutexLock lock(mu_);
  const auto found = entries_.find(block);
  if (found == entries_.end()) return false;
  Entry& entry = found->second;
  // A cue leaves rounds_started false, so a block already asked for that way still gets its first
  // round here.
  if (!entry.rounds_started) entry.next_round = std::min(entry.next_round, now);
  return std::exchange(entry.announcement_held, false);
}

std::optional<PayloadFetch::Ask> PayloadFetch::cue(const hash::Hash& block, std::string_view peer, SteadyTime now) {
  common::MutexLock lock(mu_);
  const auto found = entries_.find(block);
  if (found == entries_.end()) return std::nullopt;
  // Recorded before the claim, so a peer asked too recently still counts as a source in later
  // rounds.
  add_source(found->second, peer);
  if (!claim_locked(peer, now)) return std::nullopt;
  found->second.asked.insert_or_assign(std::string(peer), now);
  found->second.requested = true;
  return Ask{std::string(peer), block, found->second.commitment};
}

std::vector<PayloadFetch::Ask> PayloadFetch::due(SteadyTime now, const std::vector<std::string>& connected) {
  common::MutexLock lock(mu_);
  std::vector<Ask> asks;
  for (auto& [block, entry] : entries_) {
    if (entry.next_round > now) continue;
    // A peer found disconnected when a round is due loses its time, and ranks as never asked if it
    // returns.
    std::erase_if(entry.asked,
                  [&](const auto& kv) { return std::ranges::find(connected, kv.first) == connected.end(); });
    std::vector<std::string> candidates;
    for (const std::string& source : entry.sources) {
      if (std::ranges::find(connected, source) != connected.end()) candidates.push_back(source);
    }
    if (candidates.empty()) candidates = connected;
    // Never asked first, then the one asked longest ago; the order of arrival breaks ties.
    std::ranges::stable_sort(candidates, [&](const std::string& a, const std::string& b) {
      // With sources a, b and c all unasked, the first round takes a and b; the next puts c first,
      // then a, which ties with b.
      const auto at = entry.asked.find(a);
      const auto bt = entry.asked.find(b);
      if (bt == entry.asked.end()) return false;
      return at == entry.asked.end() || at->second < bt->second;
    });
    std::size_t asked = 0;
    for (const std::string& peer : candidates) {
      if (asked == kPayloadAsksPerRound) break;
      if (!claim_locked(peer, now)) continue;
      entry.asked.insert_or_assign(peer, now);
      entry.requested = true;
      asks.push_back({peer, block, entry.commitment});
      ++asked;
    }
    if (asked == 0) continue;
    // The interval is used before it doubles: a first round at 101 s is followed by 111, 131, 171
    // and 231, as 80 s is capped to 60.
    entry.next_round = now + entry.interval;
    entry.interval = std::min<common::Duration>(entry.interval * 2, kPayloadAskAgainAtMost);
    entry.rounds_started = true;
  }
  return asks;
}

bool PayloadFetch::claim(std::string_view peer, SteadyTime now) {
  common::MutexLock lock(mu_);
  return claim_locked(peer, now);
}

// Drops times a full second old, so emplace succeeds only for a peer with none left. A refusal
// keeps the old time: repeated tries do not lengthen the wait.
bool PayloadFetch::claim_locked(std::string_view peer, SteadyTime now) {
  std::erase_if(last_asked_, [&](const auto& kv) { return now - kv.second >= kPayloadAskPeerEvery; });
  return last_asked_.emplace(std::string(peer), now).second;
}

PayloadFetch::Forgotten PayloadFetch::forget(const hash::Hash& block) {
  common::MutexLock lock(mu_);
  const auto found = entries_.find(block);
  if (found == entries_.end()) return {};
  const Forgotten forgotten{found->second.requested, found->second.announcement_held};
  entries_.erase(found);
  return forgotten;
}

bool PayloadFetch::tracks(const hash::Hash& block) const {
  common::MutexLock lock(mu_);
  return entries_.contains(block);
}

std::vector<hash::Hash> PayloadFetch::tracked() const {
  common::MutexLock lock(mu_);
  std::vector<hash::Hash> blocks;
  for (const auto& [block, entry] : entries_) blocks.push_back(block);
  return blocks;
}

bool PayloadFetch::empty() const {
  common::MutexLock lock(mu_);
  return entries_.empty();
}

}  // namespace tarvel::p2p
