#pragma once
// Stop requests from the operator: the first SIGINT or SIGTERM asks the command to stop cleanly (its
// stop token is requested); later ones change nothing, so a second Ctrl-C cannot cut the clean stop
// short and leave the store unclosed.
//
// Both signals are blocked in the thread that constructs StopSignals and in every thread it starts
// afterwards (threads inherit the mask), and taken by one watching thread with sigwait, so no
// handler ever runs inside an arbitrary thread. Construct it first, before any other thread starts.

#include <csignal>
#include <functional>
#include <stop_token>
#include <thread>

namespace tarvel::cli {

class StopSignals {
 public:
  StopSignals();
  // Ends the watching thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  bool stop_requested() const { return stop_.stop_requested(); }

 private:
  void watch();

  sigset_t set_{};
  std::stop_source stop_;
  std::thread watcher_;
};

}  // namespace tarvel::cli
