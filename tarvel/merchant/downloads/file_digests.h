#pragma once
// SHA-256 digests of download packages, kept while the file they were taken of stays the same, so
// that a manifest or a download does not read whole packages on every request.
//
// A digest belongs to the file's path and identity (FileIdentity). A file replaced (new inode) or
// rewritten (new times, or a new size) is hashed again. Since a file system may give two writes
// within one clock tick the same times, a digest taken of a file that had not settled is not
// trusted: the file is hashed again on its next use, until a digest is taken of it once it has.
//
// Threading: every method may be called from any thread; hashing runs outside the lock.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/mutex.h"

namespace tarvel::merchant {

// What tells one state of a file from another without reading it: its device, inode, size, and
// modification and change times to the nanosecond.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileIdentity of(const struct stat& st);
  // Whether what was read of the file from `started_ns` on (on the file system's clock) can stand
  // for this identity later: the file's last change lies more than kRacyMarginNanoseconds before,
  // since a write within the same clock tick may leave every time as it was.
  bool settled_at(std::int64_t started_ns) const;
  bool operator==(const FileIdentity&) const = default;

  static constexpr std::int64_t kRacyMarginNanoseconds = 1'000'000'000;
};

// Nanoseconds since the Unix epoch on the clock the file system stamps files with.
std::int64_t file_system_now();

class FileDigestCache {
 public:
  // file_system_now unless a test gives a clock of its own.
  using FileSystemClock = std::function<std::int64_t()>;
  // REQUIRES: `now`, when given, is callable from any thread (tests pass a fixed time).
  explicit FileDigestCache(FileSystemClock now = {});

  // Entries beyond this many paths evict the one used longest ago.
  static constexpr std::size_t kCapacity = 64;

  // The digest of the open file `fd`, whose fstat() is `st` and whose name is `path`, as 64
  // lower-case hex digits; read from `fd` itself (from offset 0, without moving its offset) when no
  // trusted digest of this identity is kept. Errors: "read <path>: <reason>".
  common::Result<std::string> sha256_hex(int fd, const struct stat& st, const std::filesystem::path& path);

  // Opens `path` read-only and gives its digest as above. Errors: "open <path>: <reason>", the stat
  // and read errors; a directory gives a read error.
  common::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

  // How many times a file was read in full since construction (for tests and measurements).
  std::size_t files_hashed() const;

 private:
  struct Entry {
    FileIdentity identity;
    std::string digest;
    std::uint64_t last_use = 0;
  };

  const FileSystemClock now_;
  mutable common::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);  // by path
  std::uint64_t uses_ GUARDED_BY(mu_) = 0;
  std::size_t files_hashed_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvel::merchant
