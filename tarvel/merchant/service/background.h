#pragma once
// A background loop of the merchant service: one task that runs a pass every interval, as a ticker
// drives it. The first pass runs one full interval after the start; passes never overlap; of the
// ticks that fall due while a pass runs, one is kept and the rest dropped, so a pass that outlasts
// the interval is followed at once by exactly one more pass, which keeps the ticker's phase.

#include <functional>
#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "common/duration.h"

namespace tarvel::merchant {

// One pass of a loop. It watches the token only to end early when the service stops.
using BackgroundPass = std::function<void(std::stop_token)>;

class PeriodicTask {
 public:
  // Starts the task at once. REQUIRES: interval > 0; `clock` outlives the task.
  PeriodicTask(common::Clock& clock, common::Duration interval, BackgroundPass pass);
  // Requests the stop and joins.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the wait for the next tick, or lets the running pass finish, then joins. Idempotent.
  // REQUIRES: not called from the pass.
  void stop();

 private:
  void run(std::stop_token stop);

  common::Clock& clock_;
  const common::Duration interval_;
  const BackgroundPass pass_;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace tarvel::merchant
