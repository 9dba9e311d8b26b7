#pragma once
// FutureBlocks: the blocks this node turned away because their time lay beyond the allowed drift
// of its clock. Such a block is not stored (its time would steer the difficulty of the blocks after
// it) and its sender pays nothing (an honest peer's clock can be off); once its time comes within
// the drift it is asked for again, from whichever peer's turn comes first, at most once a minute.
// At most 64 are remembered: a 65th displaces the one remembered first.
//
// Threading: every method takes the record's own lock, a leaf lock held only inside the call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::p2p {

inline constexpr std::size_t kMaxFutureBlocks = 64;
inline constexpr common::Duration kFutureBlockAskEvery = std::chrono::minutes(1);

class FutureBlocks {
 public:
  using SteadyTime = common::Clock::SteadyTime;

  // A block dated `time` (Unix seconds) was turned away; remembering it again changes nothing.
  void remember(const hash::Hash& hash, std::uint32_t time);
  // The block arrived again (stored or refused): nothing more to ask for.
  void forget(const hash::Hash& hash);
  // The blocks dated at or before `latest_time` (now plus the drift) that were not asked for
  // within the last minute before `now`; each is marked asked at `now`.
  std::vector<hash::Hash> due(std::uint32_t latest_time, SteadyTime now);

 private:
  struct Entry {
    hash::Hash hash;
    std::uint32_t time;
    std::optional<SteadyTime> asked;
  };

  mutable common::Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // the one remembered first at the front
};

}  // namespace tarvel::p2p
