/*
 * Keeps the peer book in two places: encoded records in the store, and an in-memory ranking that
 * gives the count and the next record to evict. The constructor fills the ranking with one scan;
 * after that a save commits to the store first and touches the ranking only if the commit
 * succeeded. The candidate and mark calls all run through update, which reads, changes and saves
 * one record under mu_. Selections share walk_acceptable, which filters the store's records
 * without taking mu_, and then order and cut what it yields.
 */
#include "tarvel/p2p/addr_man.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/strings.h"
#include "tarvel/p2p/peer_address.h"

namespace tarvel::p2p {
namespace {

constexpr std::int64_t kMaxBookBanScore = 10'000;
constexpr std::int64_t kBannedScore = 100;
constexpr std::int64_t kFailurePenalty = 5;
// The ceiling is tested before the penalty is added, so a score of 94, left by a success at 95,
// can still rise to 99, which is below kBannedScore.
constexpr std::int64_t kFailurePenaltyCeiling = 95;
// Undecodable records rank above every clamped score, so they are evicted first.
constexpr std::int64_t kUndecodableRank = kMaxBookBanScore + 1;

// The inner copy returns the position just after the prefix, which is where the outer copy puts
// the address.
common::Bytes key_of(std::string_view address) {
  common::Bytes key(kPeerKeyPrefix.size() + address.size());
  std::copy(address.begin(), address.end(), std::copy(kPeerKeyPrefix.begin(), kPeerKeyPrefix.end(), key.begin()));
  return key;
}

// The view borrows the bytes, so it must not outlive them; callers copy what they keep.
std::string_view text_of(common::ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Multiplies without wrapping, giving the largest size_t instead. n must not be negative, since
// the cast would make it huge; both callers return early for n <= 0.
std::size_t scaled(int n, std::size_t factor) {
  return std::size_t(n) > std::numeric_limits<std::size_t>::max() / factor ? std::numeric_limits<std::size_t>::max()
                                                                             : std::size_t(n) * factor;
}

// The first n entries without later duplicates.
std::vector<std::string> first_distinct(const std::vector<std::string>& addresses, std::size_t n) {
  std::vector<std::string> out;
  // The views point into addresses rather than out, because out may move its strings as it grows.
  std::unordered_set<std::string_view> seen;
  for (const std::string& address : addresses) {
    if (out.size() == n) break;
    if (seen.insert(address).second) out.push_back(address);
  }
  return out;
}

}  // namespace

AddrMan::AddrMan(store::DB& db, IsSelf is_self, const common::Clock& clock, common::RandomSource& random,
                 std::size_t capacity)
    : db_(db), is_self_(std::move(is_self)), clock_(clock), random_(random), capacity_(capacity) {
  common::MutexLock lock(mu_);
  const auto index = [&](common::ByteSpan key, common::ByteSpan value) REQUIRES(mu_) {
    // Ranked by the key's address, not the record's own, so that eviction deletes the key that is
    // really there.
    const std::string address(text_of(key.subspan(kPeerKeyPrefix.size())));
    const auto record = decode_peer_record(text_of(value));
    index_locked(address, record ? record->ban_score : kUndecodableRank, record ? record->last_seen : 0);
    return true;
  };
  (void)db_.iter_prefix(common::as_bytes(kPeerKeyPrefix), index);
}

std::optional<PeerRecord> AddrMan::get_peer(std::string_view address) const {
  const std::string_view trimmed = common::trim_space(address);
  if (trimmed.empty()) return std::nullopt;
  const auto value = db_.get(key_of(trimmed));
  // Three cases read as absent here: a failed read, a missing key and an empty value.
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  auto record = decode_peer_record(text_of(**value));
  if (!record) return std::nullopt;
  if (record->address.empty()) record->address = trimmed;
  return std::move(*record);
}

void AddrMan::save_peer(PeerRecord record) {
  const std::string address(common::trim_space(record.address));
  if (address.empty() || !is_dialable_ip_port(address) || is_self_(address)) return;
  common::MutexLock lock(mu_);
  save_locked(address, std::move(record));
}

// Expects an address already trimmed and checked by the caller. The eviction and the new record go
// in one batch, so a refused write loses neither.
void AddrMan::save_locked(const std::string& address, PeerRecord record) {
  classify_buckets(record);
  record.ban_score = std::clamp<std::int64_t>(record.ban_score, 0, kMaxBookBanScore);
  const std::string json = encode_peer_record(record);

  store::Batch batch;
  std::optional<std::string> evicted;
  // Rewriting a known address does not grow the book, so it evicts nothing even at capacity.
  if (!ranks_.contains(address) && ranks_.size() >= capacity_) {
    evicted = std::get<2>(*eviction_order_.begin());
    batch.del(key_of(*evicted));
  }
  batch.put(key_of(address), common::as_bytes(json));
  if (!db_.write_batch(batch)) return;
  if (evicted) unindex_locked(*evicted);
  index_locked(address, record.ban_score, record.last_seen);
}

void AddrMan::index_locked(const std::string& address, std::int64_t ban_score, std::int64_t last_seen) {
  // The old rank must go first: with a changed score or time it would stay in eviction_order_ as a
  // second entry for the same address.
  unindex_locked(address);
  // Negating the score puts the worst record at begin(): with scores 40 and 0, -40 sorts before 0.
  Rank rank{-ban_score, last_seen, address};
  eviction_order_.insert(rank);
  ranks_.emplace(address, std::move(rank));
}

void AddrMan::unindex_locked(const std::string& address) {
  const auto found = ranks_.find(address);
  if (found == ranks_.end()) return;
  // The set is searched by the full rank, so this must come before the map entry holding it is
  // erased.
  eviction_order_.erase(found->second);
  ranks_.erase(found);
}

void AddrMan::update(std::string_view address, Update kind) {
  const std::string trimmed(common::trim_space(address));
  if (trimmed.empty() || !is_dialable_ip_port(trimmed) || is_self_(trimmed)) return;
  const std::int64_t now = clock_.now().unix_seconds();

  common::MutexLock lock(mu_);
  // get_peer takes no lock, so it can be called with mu_ held. An absent or undecodable record
  // starts again from a blank one.
  PeerRecord record = get_peer(trimmed).value_or(PeerRecord{});
  record.address = trimmed;
  switch (kind) {
    case Update::kCandidate:
      record.last_seen = std::max(record.last_seen, now);
      break;
    case Update::kAttempt:
      record.last_seen = record.last_try = now;
      ++record.attempts;
      break;
    case Update::kFailure:
      record.last_seen = record.last_try = now;
      ++record.attempts;
      ++record.fail_count;
      if (record.ban_score < kFailurePenaltyCeiling) record.ban_score += kFailurePenalty;
      break;
    case Update::kSuccess:
      record.last_seen = record.last_success = now;
      record.fail_count = 0;
      if (record.ban_score > 0) --record.ban_score;
      break;
  }
  save_locked(trimmed, std::move(record));
}

void AddrMan::add_candidate(std::string_view address) { update(address, Update::kCandidate); }
void AddrMan::mark_attempt(std::string_view address) { update(address, Update::kAttempt); }
void AddrMan::mark_failure(std::string_view address) { update(address, Update::kFailure); }
void AddrMan::mark_success(std::string_view address) { update(address, Update::kSuccess); }

void AddrMan::walk_acceptable(const std::function<bool(std::string, const PeerRecord&)>& visit) const {
  (void)db_.iter_prefix(common::as_bytes(kPeerKeyPrefix), [&](common::ByteSpan key, common::ByteSpan value) {
    const auto record = decode_peer_record(text_of(value));
    if (!record) return true;
    std::string address(common::trim_space(record->address));
    if (address.empty()) address = text_of(key.subspan(kPeerKeyPrefix.size()));
    // Checked again on reading, since the answer of is_self_ may have changed after the record was
    // stored.
    if (address.empty() || record->ban_score >= kBannedScore || !is_dialable_ip_port(address) || is_self_(address)) {
      return true;
    }
    return visit(std::move(address), *record);
  });
}

std::vector<std::string> AddrMan::get_good_peers(int n) const {
  if (n <= 0) return {};
  const std::size_t wanted = scaled(n, 10);
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  walk_acceptable([&](std::string address, const PeerRecord& record) {
    ranked.emplace_back(record.last_success != 0 ? record.last_success : record.last_seen, std::move(address));
    return ranked.size() < wanted;
  });
  // The sort is stable, so records with equal times stay in key order.
  std::ranges::stable_sort(ranked, std::greater<>{}, &decltype(ranked)::value_type::first);
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < ranked.size() && i < std::size_t(n); ++i) {
    addresses.push_back(std::move(ranked[i].second));
  }
  // Duplicates are dropped after the cut to n, so the result can be shorter than n even when
  // further addresses were ranked.
  return first_distinct(addresses, std::size_t(n));
}

std::vector<std::string> AddrMan::get_random_peers(int n) const {
  if (n <= 0) return {};
  const std::size_t wanted = scaled(n, 20);
  std::vector<std::string> addresses;
  walk_acceptable([&](std::string address, const PeerRecord&) {
    addresses.push_back(std::move(address));
    return addresses.size() < wanted;
  });
  // The whole window is shuffled before first_distinct picks, so a duplicate is replaced by a
  // later address.
  common::shuffle(std::span(addresses), random_);
  return first_distinct(addresses, std::size_t(n));
}

std::size_t AddrMan::purge_self() {
  // Matches are collected first and deleted afterwards, which keeps is_self_ outside the lock and
  // the store unchanged during the scan.
  std::vector<std::string> own;
  (void)db_.iter_prefix(common::as_bytes(kPeerKeyPrefix), [&](common::ByteSpan key, common::ByteSpan value) {
    const std::string_view key_address = text_of(key.subspan(kPeerKeyPrefix.size()));
    std::string address(key_address);
    if (const auto record = decode_peer_record(text_of(value)); record) {
      if (const std::string_view stored = common::trim_space(record->address); !stored.empty()) address = stored;
    }
    // The key's address is kept even when the record's matched, because deletion goes by key.
    if (is_self_(address)) own.emplace_back(key_address);
    return true;
  });
  common::MutexLock lock(mu_);
  for (const std::string& key_address : own) {
    if (db_.del(key_of(key_address))) unindex_locked(key_address);
  }
  return own.size();
}

std::size_t AddrMan::size() const {
  common::MutexLock lock(mu_);
  return ranks_.size();
}

}  // namespace tarvel::p2p
