/*
 * Names a short-lived thread from inside, reads the name back there and compares it after the
 * join, leaving the test runner's own thread alone.
 */
#include "common/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <thread>

namespace common {
namespace {

std::string name_set_in_a_thread(std::string_view name) {
  // Zero-filled, so a failed read yields an empty string.
  std::array<char, 64> read{};
  std::thread([&] {
    set_current_thread_name(name);
    (void)pthread_getname_np(pthread_self(), read.data(), read.size());
  }).join();
  return read.data();
}

TEST(ThreadName, LongNamesAreCutToFifteenBytes) {
  EXPECT_EQ(name_set_in_a_thread("murok-session-prover"), "murok-session-p");
  EXPECT_EQ(name_set_in_a_thread("exactly-15-byte"), "exactly-15-byte");
  EXPECT_EQ(name_set_in_a_thread("short"), "short");
}

}  // namespace
}  // namespace common
