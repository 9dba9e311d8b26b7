#pragma once
// PeerSync: the initial-block-download state of one peer. The node pulls blocks from a peer in
// pages: "getblocks" answered by an "inv" page of up to 500 block hashes, which are fetched with
// "getdata" through a window of at most 64 requests in flight; when the window has drained the
// next page is asked for. New headers queue their blocks through the same window. The window
// refills in batches, one "getdata" for at least half of it, so that a long download costs the
// peer one request per 32 blocks rather than one per block.
//
// The record also keeps what this node has asked the peer for and not yet received, in the window
// or outside it (the parallel download, the replay of a missing ring payload, a compact block given
// up, a future block whose time came): each request of a block awaits one block, whole or compact,
// and one ring payload. A frame that answers such a request is this node's own doing and passes
// the peer's limits (PeerPolicy::Solicitation::answer); each answer is taken once.
//
// The queue holds each hash at most once (nor one already in flight) and at most 2,000 items; more
// are dropped, since a later header poll or page names them again. The record decides, the node
// sends: the methods return what to send and never write to the peer.
//
// Threading: every method takes the record's own lock (the connection's task and its header poller
// share the record); it is a leaf lock, never held across a write.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "tarvel/p2p/messages.h"

namespace tarvel::p2p {

inline constexpr std::size_t kIbdWindow = 64;
inline constexpr std::size_t kMaxIbdQueue = 2'000;
inline constexpr std::size_t kIbdFullPage = 500;
// Blocks whose answers are awaited: more than the window and a parallel download's default flight.
inline constexpr std::size_t kMaxAwaited = 1'024;
inline constexpr common::Duration kGetBlocksEvery = std::chrono::milliseconds(750);
inline constexpr common::Duration kStallAfter = std::chrono::seconds(3);
// Header requests whose answers are awaited: an honest peer answers each within seconds, one asked
// every 15 s that never answers stops being recorded here.
inline constexpr std::size_t kMaxAwaitedHeaders = 64;

class PeerSync {
 public:
  using SteadyTime = common::Clock::SteadyTime;

  // An "inv" arrived with `block_items` block entries: the peer has sent inventory, and an awaited
  // page is no longer awaited (an empty page ends the download with this peer: true then).
  bool note_inv_page(std::size_t block_items);
  // Queues one block item (type 2 or 3) and marks the download active; false when it was already
  // queued or in flight, or the queue is full.
  bool enqueue(const InvVector& item);
  bool in_flight(const Hash& hash) const;
  // A requested block arrived (or was refused): it leaves the window.
  void received(const Hash& hash);
  // Moves queued items into flight, as many as the window has room for, once at least half the
  // window is free or the whole queue fits; returns them in queue order, to be asked for with one
  // "getdata" (their answers awaited); empty when nothing moves.
  std::vector<InvVector> take_window();

  // Forgets the download: not active, no page awaited, nothing queued or in flight, and no
  // "getblocks" throttle, so that a restart goes out at once (the handshake time stays, and so do
  // the header requests awaiting their answers).
  void reset();

  // The block `hash` is asked for outside the window: its block and its ring payload are awaited
  // as a window's are. Every request for blocks registers here, or through take_window.
  void await_block(const Hash& hash);
  // Whether a block of `hash`, whole or compact, answers a request of this node that no block has
  // answered yet; the answer is taken.
  bool take_awaited_block(const Hash& hash);
  // Whether a ring payload for `hash` answers a request of this node that no payload has answered
  // yet; the answer is taken.
  bool take_awaited_payload(const Hash& hash);

  // A "getheaders" went out with a locator whose first block (the tip when it was taken) is at
  // `locator_height`. A peer answers every "getheaders" in order, so the next "headers" answers the
  // oldest one sent. Beyond kMaxAwaitedHeaders unanswered ones a request is not recorded, so that a
  // peer that never answers holds bounded memory; an answer may then be matched to a later request's
  // locator, whose height is still one this node had, so the remote tip never rises past the node's
  // own height through it.
  void sent_getheaders(std::int64_t locator_height);
  // A "headers" arrived: the locator height of the request it answers, nullopt when none is awaited.
  std::optional<std::int64_t> headers_answered();

  // A "getblocks" is wanted at `now`: records the wish and says whether one may go out (at most
  // one every 750 ms).
  bool want_getblocks(SteadyTime now);
  // One went out at `at` (the time want_getblocks was asked): a page is awaited.
  void sent_getblocks(SteadyTime at);

  enum class Next { nothing, end, ask };
  // After a received block: whether to ask for the next page, end the download (the window has
  // drained after a short page and `caught_up` says the local tip reached the remote one), or do
  // nothing. `caught_up` is only called when it matters.
  template <typename CaughtUp>
  Next after_block(CaughtUp&& caught_up) {
    bool short_page = false;
    {
      common::MutexLock lock(mu_);
      if (!active_ || !queue_.empty() || !in_flight_.empty()) return Next::nothing;
      short_page = last_page_len_ < kIbdFullPage;
    }
    // Asked without the lock: it reads the chain.
    if (short_page && caught_up()) {
      common::MutexLock lock(mu_);
      active_ = false;
      return Next::end;
    }
    return Next::ask;
  }

  // The poller's checks, outbound peers only: a page more than 3 s overdue, or a download that
  // started at the handshake (`handshake_done`) and has seen no inventory for more than 2 s since
  // then and 5 s since the last wish for a page.
  bool stalled(SteadyTime now) const;
  void set_handshake_at(SteadyTime at);
  bool cold_start_due(SteadyTime now) const;

  struct View {
    bool active = false;
    bool awaiting_inv = false;
    bool saw_inv = false;
    std::size_t last_page_len = 0;
    std::size_t queued = 0;
    std::size_t in_flight = 0;
    std::optional<SteadyTime> last_getblocks;
    std::optional<SteadyTime> last_kick;
  };
  View view() const;

 private:

  mutable common::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  bool awaiting_inv_ GUARDED_BY(mu_) = false;
  bool saw_inv_ GUARDED_BY(mu_) = false;
  std::size_t last_page_len_ GUARDED_BY(mu_) = 0;
  std::optional<SteadyTime> last_getblocks_ GUARDED_BY(mu_);
  std::optional<SteadyTime> last_kick_ GUARDED_BY(mu_);
  std::optional<SteadyTime> handshake_at_ GUARDED_BY(mu_);
  std::deque<std::int64_t> awaited_headers_ GUARDED_BY(mu_);  // locator heights, oldest first
  std::deque<InvVector> queue_ GUARDED_BY(mu_);
  std::set<Hash> queued_ GUARDED_BY(mu_);  // the hashes of queue_
  std::set<Hash> in_flight_ GUARDED_BY(mu_);
  // The blocks asked for with the answers still awaited, as many of each kind as requests went
  // out; the blocks asked for last are kept, kMaxAwaited of them (asking again counts as the latest).
  class Awaited {
   public:
    void add(const Hash& hash);
    bool take_block(const Hash& hash);
    bool take_payload(const Hash& hash);

   private:
    struct Expected {
      std::uint32_t blocks = 0;
      std::uint32_t payloads = 0;
      std::uint64_t sequence = 0;  // of the latest request, matched in order_
    };
    bool take(const Hash& hash, std::uint32_t Expected::*answers);

    std::map<Hash, Expected> expected_;
    std::deque<std::pair<std::uint64_t, Hash>> order_;  // requests, oldest first; a stale one is skipped
    std::uint64_t next_sequence_ = 0;
  };
  Awaited awaited_ GUARDED_BY(mu_);
};

}  // namespace tarvel::p2p
