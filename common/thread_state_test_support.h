#pragma once
// Tests only: what the threads of this process are doing, as the kernel tells in /proc. A test that
// must know a thread has done all it will do on its own (it waits on a lock, a condition or a socket,
// where nothing the test can wait on tells it) asks whether that thread, or every other thread,
// sleeps in the kernel, instead of guessing a time. The looks never sleep; each gives up after its
// patience, so a thread that never settles fails the test instead of hanging it.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/patience_test_support.h"

namespace common::testing {

inline pid_t own_thread_id() { return pid_t(::syscall(SYS_gettid)); }

// The text of a file under /proc/self/task; nullopt once its thread has ended, which it may do
// between being listed and being read (the read then fails, which the stream reports by throwing).
inline std::optional<std::string> task_file(const std::filesystem::path& path) {
  try {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    if (!file.good() && !file.eof()) return std::nullopt;
    return text;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

// The state letter of thread `tid` of this process: 'R' running or ready to, 'S' asleep in the kernel
// until something wakes it, and so on; 0 once it has ended.
inline char thread_state(pid_t tid) {
  const std::string text = task_file("/proc/self/task/" + std::to_string(tid) + "/stat").value_or("");
  const auto after_name = text.rfind(')');  // the name may hold spaces and parentheses
  return after_name != std::string::npos && after_name + 2 < text.size() ? text[after_name + 2] : '\0';
}

// Blocks until thread `tid` sleeps in the kernel: true then; false once `patience` has passed first.
inline bool wait_until_blocked(pid_t tid, std::chrono::nanoseconds patience = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (thread_state(tid) != 'S') {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Every other thread of this process, each with how often it has left the processor so far (the
// kernel's voluntary and involuntary switches), while each of them sleeps in the kernel; nullopt
// when one does not.
inline std::optional<std::map<pid_t, std::uint64_t>> other_threads_asleep() {
  std::map<pid_t, std::uint64_t> switches;
  const pid_t self = own_thread_id();
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = pid_t(std::stol(task.path().filename()));
    if (tid == self) continue;
    if (thread_state(tid) != 'S') return std::nullopt;
    std::uint64_t count = 0;
    const std::optional<std::string> text = task_file(task.path() / "status");
    if (!text) return std::nullopt;  // it ended meanwhile
    std::istringstream status(*text);
    for (std::string line; std::getline(status, line);) {
      if (const auto colon = line.find("ctxt_switches:"); colon != std::string::npos) {
        count += std::stoull(line.substr(colon + std::string_view("ctxt_switches:").size()));
      }
    }
    switches.emplace(tid, count);
  }
  return switches;
}

// Blocks until every thread of this process but the caller sleeps in the kernel, and none of them
// ran between two looks: whatever the caller woke (a fake clock moved on, a connection released)
// has done its round and waits again. True then; false once `patience` has passed first.
inline bool wait_until_idle(std::chrono::nanoseconds patience = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (auto before = other_threads_asleep();;) {
    std::this_thread::yield();
    const auto now = other_threads_asleep();
    if (now && before && *now == *before) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    before = now;
  }
}

}  // namespace common::testing
