#include "common/mutex.h"

#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

// A store's operation that takes the mutex inside a transaction releases its take, not the
// transaction's: the mutex stays the thread's until the last release, and never another thread's.
TEST(RecursiveMutex, IsHeldByTheThreadThatTookItUntilItsLastRelease) {
  RecursiveMutex mutex;
  EXPECT_FALSE(mutex.held_by_this_thread());
  std::unique_lock<RecursiveMutex> transaction(mutex);
  {
    std::unique_lock<RecursiveMutex> operation(mutex);
    EXPECT_TRUE(mutex.held_by_this_thread());
  }
  EXPECT_TRUE(mutex.held_by_this_thread());
  bool seen_by_another = true;
  std::thread([&] { seen_by_another = mutex.held_by_this_thread(); }).join();
  EXPECT_FALSE(seen_by_another);
  transaction.unlock();
  EXPECT_FALSE(mutex.held_by_this_thread());
  // Free again: another thread takes it.
  std::thread([&] {
    std::unique_lock<RecursiveMutex> other(mutex);
    seen_by_another = mutex.held_by_this_thread();
  }).join();
  EXPECT_TRUE(seen_by_another);
}

}  // namespace
}  // namespace common
