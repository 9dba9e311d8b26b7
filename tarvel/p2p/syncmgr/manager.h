#pragma once
// Manager: the scheduler of parallel block download. It keeps one node-wide queue of block hashes
// and hands each to one outbound peer as a block request, keeping a bounded number of requests in
// flight; the hashes a pass hands to one peer go in one request, so that a download costs each
// peer one message per pass rather than one per block. A request left unanswered past the timeout
// puts its hash back at the front of the queue and charges the slow peer; a hash that times out
// three times is given up (a later announcement queues it afresh), so that a block nobody delivers
// cannot occupy the flight for ever.
//
// Peers are known only through `Peer`. A hash goes preferably to a peer of the pass that announced
// it, and only a peer that announced the hash is charged for not delivering it: a peer asked for a
// block it never offered is not at fault.
//
// Invariant: a hash is never queued twice, nor queued and in flight at once. New hashes are taken
// while fewer than kMaxQueued are queued (the rest are dropped until room frees; a later
// announcement names them again); expired requests always come back, so the queue never holds
// more than kMaxQueued plus the flight.
//
// Threading: every method may be called from any thread; one lock serialises them and is held
// while Fill calls the peers' methods, so those come before any lock that the peers take.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::syncmgr {

using hash::Hash;

inline constexpr std::int64_t kDefaultMaxInFlight = 128;
inline constexpr common::Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxQueued = 16'384;
inline constexpr int kMaxTimeouts = 3;
// Announcers remembered per hash; later ones are not (the first few suffice to choose from).
inline constexpr std::size_t kMaxAnnouncers = 16;

// One connected peer as the scheduler asks it for blocks.
class Peer {
 public:
  virtual ~Peer() = default;
  // Stable for the peer's connection: requests and announcements are matched by it.
  virtual std::string id() const = 0;
  // The peer left a block request unanswered past the timeout.
  virtual void penalize_slow() = 0;
  // Asks the peer for whole blocks with one request. An error means it did not go out.
  virtual common::Status send_get_data_blocks(std::span<const Hash> hashes) = 0;
};

class Manager {
 public:
  // A `max_in_flight` below 1 becomes 128, a `timeout` of zero or less 30 s. The generator that
  // picks peers is seeded with the clock's wall time. REQUIRES: `clock` outlives the manager.
  explicit Manager(const common::Clock& clock, std::int64_t max_in_flight = kDefaultMaxInFlight,
                   common::Duration timeout = kDefaultTimeout);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Appends the hashes not yet queued or in flight to the back of the queue, in order, while it
  // has room. `announcer` (a peer id; empty: none) is remembered as having each hash, including
  // the hashes already queued or in flight, unless kMaxAnnouncers are already.
  void add_to_queue(std::span<const Hash> hashes, std::string_view announcer = {});
  // The block arrived: its request leaves the flight. A hash that a timeout has queued again stays
  // queued and is asked for once more.
  void on_block(const Hash& hash);
  // One pass: expires the overdue requests, then takes hashes from the queue until the flight would
  // be full or the queue is empty, each for a peer of `peers` drawn at random (among those that
  // announced the hash, when any did), and asks each peer for its share with one request. The
  // hashes of a request that failed go back to the front of the queue in their order, for the next
  // pass to draw again. Nothing happens without peers. REQUIRES: no peer's methods call back into
  // the manager.
  void fill(std::span<Peer* const> peers);

  struct View {
    std::vector<Hash> queue;                   // front first
    std::map<Hash, std::string> in_flight;     // hash -> id of the peer asked
    std::map<Hash, int> timeouts;              // hashes queued or in flight that have timed out
  };
  View view() const;

 private:
  using SteadyTime = common::Clock::SteadyTime;

  struct Request {
    std::string peer_id;
    SteadyTime sent_at;
    std::uint64_t sequence = 0;  // order of sending, for putting expired hashes back in order
  };
  // What is known of a hash that is queued or in flight.
  struct Tracked {
    bool queued = false;
    int timeouts = 0;
    std::vector<std::string> announcers{};  // distinct, at most kMaxAnnouncers
  };

  // The expiry step of fill().
  void cleanup_timeouts_locked(std::span<Peer* const> peers, std::span<const std::string> ids) REQUIRES(mu_);
  std::size_t pick_peer_locked(const Tracked& tracked, std::span<const std::string> ids) REQUIRES(mu_);

  const common::Clock& clock_;
  const std::size_t max_in_flight_;
  const common::Duration timeout_;

  mutable common::Mutex mu_;
  std::deque<Hash> queue_ GUARDED_BY(mu_);
  std::map<Hash, Tracked> tracked_ GUARDED_BY(mu_);  // every hash queued or in flight
  std::map<Hash, Request> in_flight_ GUARDED_BY(mu_);
  std::uint64_t next_sequence_ GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
};

}  // namespace tarvel::syncmgr
