#pragma once
// RefusedBranches: the heavier branches this node stored but would not switch to, because the
// switch would disconnect more blocks than the reorganisation limit allows. Nothing takes such a
// branch by itself (its operator has to act), so the refusal is said: at the first refusal of a
// branch, and again only when one of its blocks is refused kRefusedBranchRelogAfter or more after
// its last line. A branch is known by its fork block. At most kMaxRefusedBranches forks are
// remembered; a new one displaces the fork whose line is the oldest.
//
// Threading: every method takes the record's own lock, a leaf lock held only inside the call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/clock.h"
#include "common/mutex.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::p2p {

inline constexpr std::size_t kMaxRefusedBranches = 8;
inline constexpr common::Duration kRefusedBranchRelogAfter = std::chrono::minutes(30);

class RefusedBranches {
 public:
  using SteadyTime = common::Clock::SteadyTime;

  // A block of the branch forking at `fork` (of height `fork_height`) was refused at `now`. True
  // when a line is due, which is then taken as written at `now`.
  bool line_due(const hash::Hash& fork, std::int64_t fork_height, SteadyTime now);
  // The fork height of the branch said last, when its line is less than kRefusedBranchRelogAfter
  // older than `now`; nullopt otherwise.
  std::optional<std::int64_t> said_lately(SteadyTime now) const;

 private:
  struct Entry {
    hash::Hash fork;
    std::int64_t fork_height;
    SteadyTime said;
  };

  mutable common::Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // the oldest line at the front
};

}  // namespace tarvel::p2p
