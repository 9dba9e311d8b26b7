#include "tarvel/cli/stop_signals.h"

#include <pthread.h>

namespace tarvel::cli {
namespace {

// Wakes the watching thread when StopSignals goes away; never sent from outside.
constexpr int kWakeSignal = SIGUSR2;

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  pthread_kill(watcher_.native_handle(), kWakeSignal);
  watcher_.join();
}

void StopSignals::watch() {
  for (;;) {
    int signal = 0;
    if (sigwait(&set_, &signal) != 0) continue;
    if (signal == kWakeSignal) return;
    stop_.request_stop();  // a no-op once requested: a second signal cannot cut the clean stop short
  }
}

}  // namespace tarvel::cli
