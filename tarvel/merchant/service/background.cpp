#include "tarvel/merchant/service/background.h"

#include <cassert>
#include <utility>

#include "common/thread_name.h"

namespace tarvel::merchant {

PeriodicTask::PeriodicTask(common::Clock& clock, common::Duration interval, BackgroundPass pass)
    : clock_(clock), interval_(interval), pass_(std::move(pass)) {
  assert(interval_ > common::Duration::zero());
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::run(std::stop_token stop) {
  common::set_current_thread_name("merchant-loop");
  auto next_tick = clock_.steady_now() + interval_;
  while (true) {
    // A tick already due (kept from the last pass) makes the sleep return at once.
    clock_.sleep(next_tick - clock_.steady_now(), stop);
    if (stop.stop_requested()) return;
    pass_(stop);
    next_tick += interval_;
    const auto now = clock_.steady_now();
    // Ticks that fell due during the pass: the latest is kept, the others dropped.
    if (next_tick < now) next_tick += (now - next_tick) / interval_ * interval_;
  }
}

}  // namespace tarvel::merchant
