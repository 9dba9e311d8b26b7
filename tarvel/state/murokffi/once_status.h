#pragma once
// A process-wide one-shot set-up: the first caller runs the work, concurrent first callers wait for
// it, and every caller from then on gets the same result (success or the first error). Nothing is
// retried, so a failed set-up stays failed for the life of the object (normally the process).

#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"

namespace tarvel::murokffi {

class OnceStatus {
 public:
  // Runs `work` (callable returning common::Status) if no call has run it yet, and returns the
  // remembered result. Thread-safe.
  template <typename Work>
  [[nodiscard]] common::Status get(Work&& work) {
    std::call_once(once_, [&] { result_.emplace(std::forward<Work>(work)()); });
    return *result_;
  }

 private:
  std::once_flag once_;
  std::optional<common::Status> result_;  // set once, inside call_once, then only read
};

}  // namespace tarvel::murokffi
