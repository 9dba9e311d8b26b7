#pragma once
// The writer lock of a store directory: one process at a time may open a store for writing.
//
// The lock is a file of three lines, "pid=<id>", "started_unix_nano=<ns>" and "hostname=<name>",
// each ended by a line feed. It is created exclusively and, for as long as the lock is held, also
// held with an exclusive flock, which the kernel drops when the holder exits, however it exits. So
// a lock file whose flock this process obtains has no live holder, whatever its age: it was left by
// a crash or a forced exit and is taken over at once, with the line "stale lock from pid N taken
// over"; a live holder, however long it has run, is never taken over.
//
// Thread safety: a WriterLock is owned by one store and not shared.

#include <filesystem>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"

namespace tarvel::store {

// Every refusal of the writer lock. Commands tell a locked data directory from other open failures
// by this sentinel, never by the words of an error text.
inline constexpr common::Sentinel kDatadirLockedError{"datadir is locked (another process may be running)"};

class WriterLock {
 public:
  // Takes the lock at `path`, stamping its lines with `clock`'s time. A takeover is said on `log`
  // (null: standard error, timestamped). Every refusal fails with kDatadirLockedError.
  static common::Result<WriterLock> acquire(const std::filesystem::path& path, const common::Clock& clock,
                                            common::Logger* log = nullptr);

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
