#pragma once
// Tests only: the fake time a server takes to close a connection that stays
// quiet. The clock moves only once the server waits on the connection, so its
// deadline counts from the start, and stops at the limit, so neither a server
// thread nor a reader slow to run under load makes the close look later than it
// came.

#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "common/clock_test_support.h"
#include "common/net.h"

namespace common::testing {

// Blocks until a thread of this process waits in a receive, as a server's
// connection task does once it has armed its deadline; false after ten seconds
// of real time.
inline bool wait_for_a_receiving_thread() {
  return eventually([] {
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream state(
          task.path() /
          "syscall"); // the call a blocked thread is in; "running" else
      long call = -1;
      if (state >> call && call == SYS_recvfrom)
        return true;
    }
    return false;
  });
}

// With the server about to wait on `conn` and nothing of its answers left
// unread: advances `clock` a second at a time, letting the deadline watcher
// look after every step, until the server closes the connection (end of stream
// or reset) or `limit` has passed, then waits for the close. The fake time by
// the close; nullopt when the server never started waiting, or did not close by
// `limit` (found a minute of real time later, so a fault fails the test instead
// of hanging it).
inline std::optional<Duration> advance_until_closed(SleepCountingClock &clock,
                                                    net::Conn &conn,
                                                    Duration limit) {
  using namespace std::chrono_literals;
  if (!wait_for_a_receiving_thread())
    return std::nullopt;
  const auto started = clock.steady_now();
  std::promise<std::optional<Duration>> closed;
  std::future<std::optional<Duration>> elapsed = closed.get_future();
  std::thread reader([&] {
    Bytes one(1);
    const auto read = conn.read_some(one);
    const bool by_server =
        !read && !read.error().is(net::kClosedConnectionError);
    closed.set_value(by_server ? std::optional(clock.steady_now() - started)
                               : std::nullopt);
  });
  const auto seen = [&](std::chrono::seconds patience) {
    return elapsed.wait_for(patience) == std::future_status::ready;
  };
  while (!seen(0s) && clock.steady_now() - started < limit)
    clock.step_loop(1s);
  if (!seen(60s))
    conn.close(); // not closed at its limit: free the reader
  reader.join();
  return elapsed.get();
}

} // namespace common::testing
