/*
 * Entries stay in order of their last line, since a fork said again is erased and appended anew:
 * the front is displaced first, the back answers said_lately.
 */
#include "tarvel/p2p/refused_branches.h"

#include <algorithm>

namespace tarvel::p2p {

bool RefusedBranches::line_due(const hash::Hash& fork, std::int64_t fork_height, SteadyTime now) {
  common::MutexLock lock(mu_);
  const auto known = std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.fork == fork; });
  if (known != entries_.end()) {
    // A suppressed refusal leaves `said` alone, so steady refusals cannot postpone the next line:
    // said at minute 0, silent at 29, due at 30.
    if (now - known->said < kRefusedBranchRelogAfter) return false;
    entries_.erase(known);
  } else if (entries_.size() == kMaxRefusedBranches) {
    entries_.pop_front();
  }
  entries_.push_back({fork, fork_height, now});
  return true;
}

std::optional<std::int64_t> RefusedBranches::said_lately(SteadyTime now) const {
  common::MutexLock lock(mu_);
  // The back has the latest line, so if it is too old, all are.
  if (entries_.empty() || now - entries_.back().said >= kRefusedBranchRelogAfter) return std::nullopt;
  return entries_.back().fork_height;
}

}  // namespace tarvel::p2p
