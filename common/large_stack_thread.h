#pragma once
// A joinable thread with a stack of at least a given size, for work that recurses deeply (the
// transfer prover). std::thread takes the platform's default stack, often 8 MiB.

#include <cstddef>
#include <functional>

#include <pthread.h>

#include "common/error.h"

namespace common {

class LargeStackThread {
 public:
  LargeStackThread() = default;
  ~LargeStackThread();  // joins a thread not yet joined
  LargeStackThread(LargeStackThread&& other) noexcept;
  LargeStackThread& operator=(LargeStackThread&& other) noexcept;
  LargeStackThread(const LargeStackThread&) = delete;
  LargeStackThread& operator=(const LargeStackThread&) = delete;

  // Runs `body` on a new thread with at least `stack_bytes` of stack (the platform's default when
  // that is larger). Error: the system's, when no such thread can be made.
  [[nodiscard]] static Result<LargeStackThread> start(std::size_t stack_bytes, std::function<void()> body);

  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// The stack size that the environment variable `name` asks for in decimal bytes, or `fallback`
// when it is unset or not a positive number.
std::size_t stack_bytes_from_environment(const char* name, std::size_t fallback);

}  // namespace common
