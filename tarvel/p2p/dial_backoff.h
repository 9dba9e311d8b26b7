#pragma once
// DialBackoff: every address that failed to connect waits before the next attempt, 15 seconds after
// the first failure, doubling with each further consecutive failure up to 300 seconds; a success
// clears the wait.
//
// Threading: every method may be called from any thread; the one lock is a leaf.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/mutex.h"

namespace tarvel::p2p {

class DialBackoff {
 public:
  using SteadyTime = common::Clock::SteadyTime;

  // REQUIRES: `clock` outlives the object.
  explicit DialBackoff(const common::Clock& clock) : clock_(clock) {}

  struct Decision {
    bool allowed = true;
    std::optional<SteadyTime> retry_at;  // set when not allowed
  };
  // Allowed when the address has no pending wait or its wait has run out.
  Decision can_dial_now(std::string_view address) const;

  void record_failure(std::string_view address);
  void record_success(std::string_view address);

 private:
  struct State {
    int fail_count = 0;                       // consecutive failed dials
    std::optional<SteadyTime> next_retry_at;  // unset: no wait
  };

  const common::Clock& clock_;
  mutable common::Mutex mu_;
  std::map<std::string, State, std::less<>> states_ GUARDED_BY(mu_);
};

}  // namespace tarvel::p2p
