#pragma once
// RestoredHold: the ring transactions that a rewind to a seed's fork put back in the pool, held from
// every peer until the node has the branch it rewound for. Pushed at the rewind, before the node has
// asked for a block of that branch, they would go to the seed, whose branch holds most of them and
// refuses each as spending a key image its chain has spent, and to peers that take the branch too.
// Held, a transaction goes out only if it is still pooled once the branch is here: those the branch
// mined have left the pool with its payloads, and those it lacks go to every peer, the seed included.
//
// A hold is let go at the first of: the download from the seed that the rewind started has ended
// and every ring payload of the chain is applied; the seed's connection has ended; kRestoredHoldFor
// has passed since the rewind. The record decides; the node keeps the time and pushes. One hold at
// most waits for each connection: a later rewind for it joins its transactions to that hold.
//
// Threading: any thread; the lock is a leaf.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "tarvel/p2p/conn.h"
#include "tarvel/p2p/messages.h"

namespace tarvel::p2p {

inline constexpr common::Duration kRestoredHoldFor = std::chrono::minutes(2);

class RestoredHold {
 public:
  // A new hold, which the caller lets go (release) once its time is up or its connection has
  // ended, unless `released` is requested first: it was let go for its download.
  struct Started {
    std::uint64_t number = 0;
    std::stop_token released;
  };
  // What one hold let go: the seed it waited for, and its transactions in the order held.
  struct Released {
    std::string seed;
    std::vector<Hash> ids;
  };

  // Holds `ids` for the download from `seed` over `conn`: in a new hold, or in the one that waits
  // for that connection (nullopt then). Nothing is held for no ids (nullopt).
  std::optional<Started> hold(std::string_view seed, const Conn* conn, std::span<const Hash> ids);
  // The download over `conn` has ended: its hold waits only for the payloads now.
  void download_ended(const Conn* conn);
  // With `payloads_applied`, lets go of every hold whose download has ended; nothing otherwise.
  std::vector<Released> release_downloaded(bool payloads_applied);
  // Lets go of hold `number` (its `released` is not requested: its caller is the one it would
  // wake); nullopt when it was let go already.
  std::optional<Released> release(std::uint64_t number);
  bool empty() const;

 private:
  struct Held {
    std::uint64_t number = 0;
    std::string seed;
    const Conn* conn = nullptr;  // only compared, never used
    std::vector<Hash> ids;
    bool downloaded = false;
    std::stop_source released;
  };

  mutable common::Mutex mu_;
  std::vector<Held> holds_ GUARDED_BY(mu_);
  std::uint64_t next_number_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvel::p2p
