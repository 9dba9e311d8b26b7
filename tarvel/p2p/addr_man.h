#pragma once
// AddrMan: the node's persistent memory of peer addresses, one PeerRecord per address under
// "b2:peer:" + address in the key-value store, so a restarted node can dial peers it knew. Records
// enter through "addr" messages and the node's own dials and handshakes, and are offered back as
// good (recently reached) or random candidates.
//
// Only dialable addresses (is_dialable_ip_port) that are not the node's own are ever stored. The
// book holds at most `capacity` records: storing a new address when it is full first removes the
// record with the highest ban score (the oldest last_seen among equals; undecodable records go
// first). The count and that order are kept in memory, read from the store once at construction.
//
// No operation reports an error: read errors and undecodable values read as absent records, write
// and delete errors leave the store (and the book's view of it) as it was.
//
// Threading: every method may be called from any thread. Updates (read, change, write) run under
// the book's own lock, so concurrent updates of one address do not lose changes; selections read a
// snapshot of the store without it. `is_self` is never called with that lock held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/random.h"
#include "tarvel/p2p/peer_record.h"
#include "tarvel/state/store/db.h"

namespace tarvel::p2p {

inline constexpr std::string_view kPeerKeyPrefix = "b2:peer:";

class AddrMan {
 public:
  static constexpr std::size_t kDefaultCapacity = 20'000;
  using IsSelf = std::function<bool(std::string_view address)>;

  // REQUIRES: `db`, `clock` and `random` outlive the book; capacity > 0.
  AddrMan(store::DB& db, IsSelf is_self, const common::Clock& clock, common::RandomSource& random = common::os_random(),
          std::size_t capacity = kDefaultCapacity);

  // The stored record of the trimmed address (its address filled in when the record's own is
  // empty); nullopt when absent, unreadable or the address is empty.
  std::optional<PeerRecord> get_peer(std::string_view address) const;
  // Stores the record under its trimmed address after classify_buckets and clamping the ban score
  // into 0..10,000; nothing for an empty, undialable or own address.
  void save_peer(PeerRecord record);

  // Updates of one dialable address that is not the node's own, with now in Unix seconds:
  //   add_candidate  last_seen raised to now (never lowered)
  //   mark_attempt   last_seen = last_try = now, attempts + 1
  //   mark_failure   last_seen = last_try = now, attempts + 1, fail_count + 1, ban_score + 5 below 95
  //   mark_success   last_seen = last_success = now, fail_count = 0, ban_score - 1 above 0
  // Failures alone lift a score to 95 and no further; nothing here reaches 100.
  void add_candidate(std::string_view address);
  void mark_attempt(std::string_view address);
  void mark_failure(std::string_view address);
  void mark_success(std::string_view address);

  // Up to n addresses, most recently successful first (last_success, or last_seen when never
  // reached), without duplicates, among the first 10 n acceptable records in key order (dialable,
  // not own, ban score below 100).
  std::vector<std::string> get_good_peers(int n) const;
  // Up to n distinct addresses drawn uniformly from the first 20 n acceptable records.
  std::vector<std::string> get_random_peers(int n) const;

  // Removes every record whose address (the record's, else its key's) is the node's own; returns
  // how many were found.
  std::size_t purge_self();

  // Records in the store under the book's prefix.
  std::size_t size() const;

 private:
  enum class Update { kCandidate, kAttempt, kFailure, kSuccess };
  // Eviction order: highest ban score first, then oldest last_seen, then key.
  using Rank = std::tuple<std::int64_t /*-ban score*/, std::int64_t /*last_seen*/, std::string /*address*/>;

  void update(std::string_view address, Update kind);
  void save_locked(const std::string& address, PeerRecord record) REQUIRES(mu_);
  void index_locked(const std::string& address, std::int64_t ban_score, std::int64_t last_seen) REQUIRES(mu_);
  void unindex_locked(const std::string& address) REQUIRES(mu_);
  // Visits acceptable records in key order until `visit` answers false.
  void walk_acceptable(const std::function<bool(std::string address, const PeerRecord& record)>& visit) const;

  store::DB& db_;
  const IsSelf is_self_;
  const common::Clock& clock_;
  common::RandomSource& random_;
  const std::size_t capacity_;

  mutable common::Mutex mu_;
  std::map<std::string, Rank, std::less<>> ranks_ GUARDED_BY(mu_);  // trimmed address -> its rank
  std::set<Rank> eviction_order_ GUARDED_BY(mu_);
};

}  // namespace tarvel::p2p
