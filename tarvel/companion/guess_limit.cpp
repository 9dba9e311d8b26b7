#include "tarvel/companion/guess_limit.h"

#include <algorithm>

namespace tarvel::companion {

// Six doublings of the first pause pass the longest, so the shift below never needs more.
static_assert(kFirstGuessPause * (1 << 6) >= kLongestGuessPause);

std::int64_t VaultGuessLimit::wait_seconds(std::string_view vault) const {
  const common::MutexLock lock(mu_);
  const auto found = vaults_.find(vault);
  if (found == vaults_.end()) return 0;
  const common::Duration left = found->second.closed_until - clock_.steady_now();
  if (left <= common::Duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

void VaultGuessLimit::failed(std::string_view vault) {
  const common::MutexLock lock(mu_);
  auto found = vaults_.find(vault);
  if (found == vaults_.end()) found = vaults_.emplace(std::string(vault), Guesses{}).first;
  Guesses& guesses = found->second;
  ++guesses.wrong;
  if (guesses.wrong < kFreeGuesses) return;
  // The pause doubles with each wrong proof past the free ones; the shift stops where the cap holds.
  const int doublings = std::min(guesses.wrong - kFreeGuesses, 6);
  const common::Duration pause = std::min(kFirstGuessPause * (1 << doublings), kLongestGuessPause);
  guesses.closed_until = clock_.steady_now() + pause;
}

void VaultGuessLimit::passed(std::string_view vault) {
  const common::MutexLock lock(mu_);
  if (const auto found = vaults_.find(vault); found != vaults_.end()) vaults_.erase(found);
}

}  // namespace tarvel::companion
