#pragma once
// Checks a row of independent items on a few threads and reports the first failure in row order, so
// that a parallel run answers exactly what a loop from the front would have answered.
//
// Threading: `check` is called from several threads at once, each index exactly once or not at
// all; it must be safe for that. The call returns only after every started check has returned.
// The helper threads are started when a scan first needs them and then kept, idle between scans,
// for the life of the process.

#include <cstddef>
#include <functional>
#include <optional>

namespace common {

// The machine's hardware threads, at least 1 and at most `cap`.
unsigned hardware_threads_up_to(unsigned cap);

// The threads a scan started on this thread may use: unbounded outside any scan; inside a check,
// the enclosing scan's own allowance divided among the threads it runs (at least 1). A scan nested
// in the checks of another (a block's transfers, then each transfer's amounts) so never adds threads
// beyond what the outermost scan was given.
unsigned scan_thread_allowance();

// Runs `check(i)` for i in [0, count) on up to `threads` threads (fewer when scan_thread_allowance()
// is smaller), the caller's among them, and returns the lowest i whose check returned false, or
// nullopt when all passed. Indexes are handed out in increasing order and an index above the lowest
// failure seen so far is not checked, so every index below the answer was checked and passed. With
// `threads` <= 1, or when no further thread can be started, the caller checks them all in order.
// REQUIRES: `check` does not throw.
std::optional<std::size_t> lowest_failing_index(std::size_t count, unsigned threads,
                                                const std::function<bool(std::size_t)>& check);

}  // namespace common
