#pragma once
// The writer lock of a store directory: one process at a time may open a store for writing.
//
// The lock is a file of three lines, "pid=<id>", "started_unix_nano=<ns>" and "hostname=<name>",
// each ended by a line feed. It is created exclusively and, for as long as the lock is held, also
// held with an exclusive flock, which the kernel drops when the holder exits. An existing file is
// taken over only when it is stale (modified 120 seconds or more ago) and its flock can be had, so
// a live holder, however long it has run, is never taken over; a holder that crashed leaves a file
// that is taken over once it is stale.
//
// Thread safety: a WriterLock is owned by one store and not shared.

#include <filesystem>

#include "common/clock.h"
#include "common/error.h"

namespace tarvel::store {

// Every refusal of the writer lock. Commands tell a locked data directory from other open failures
// by this sentinel, never by the words of an error text.
inline constexpr common::Sentinel kDatadirLockedError{"datadir is locked (another process may be running)"};

// Age at which a lock file whose flock is free counts as left behind.
inline constexpr common::Duration kStaleLockAge = std::chrono::seconds(120);

class WriterLock {
 public:
  // Takes the lock at `path`, judging staleness by `clock`. Every refusal fails with
  // kDatadirLockedError.
  static common::Result<WriterLock> acquire(const std::filesystem::path& path, const common::Clock& clock);

  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() { release(); }

  // Removes the file, then drops the flock; a no-op once released.
  void release();

 private:
  WriterLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;  // holds the flock; -1 once released
};

}  // namespace tarvel::store
