/*
 * Runs a callable on a pthread with a chosen stack size. start() moves the callable to the heap
 * and passes its address to run_body, which owns it on the new thread. joinable_ marks a handle
 * still to be joined; moving transfers that duty and join() clears it, so a thread is joined once.
 */
#include "common/large_stack_thread.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "common/posix.h"

namespace common {
namespace {

void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

LargeStackThread::~LargeStackThread() { join(); }

LargeStackThread::LargeStackThread(LargeStackThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

LargeStackThread& LargeStackThread::operator=(LargeStackThread&& other) noexcept {
  if (this != &other) {
    // Blocks until the thread held so far ends; overwriting its handle would leave it unjoined.
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Result<LargeStackThread> LargeStackThread::start(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  std::size_t default_bytes = 0;
  ::pthread_attr_getstacksize(&attributes, &default_bytes);
  int rc = ::pthread_attr_setstacksize(&attributes, std::max(stack_bytes, default_bytes));
  LargeStackThread thread;
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // Passes get(), not release(), so the callable is still freed here if creation fails.
  if (rc == 0) rc = ::pthread_create(&thread.handle_, &attributes, run_body, owned.get());
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return fail("start thread: {}", system_error_text(rc));
  owned.release();  // run_body owns it now
  thread.joinable_ = true;
  return thread;
}

void LargeStackThread::join() {
  if (!std::exchange(joinable_, false)) return;
  ::pthread_join(handle_, nullptr);
}

std::size_t stack_bytes_from_environment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const std::string_view text(value);
  std::size_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // The whole text must be a number: "8M" stops at the M and gives the fallback, as do zero and
  // overflow.
  if (error != std::errc() || end != text.data() + text.size() || bytes == 0) return fallback;
  return bytes;
}

}  // namespace common
