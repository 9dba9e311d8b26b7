#pragma once
// SHA-256 digests of download packages, kept while the file they were taken of stays the same, so
// that a manifest or a download does not read whole packages on every request.
//
// A digest belongs to the file's identity: its path, device, inode, size, and modification and
// change times to the nanosecond. A file replaced (new inode) or rewritten (new times, or a new
// size) is hashed again. Since a file system may give two writes within one clock tick the same
// times, a digest taken less than kRacyMargin after the file's last change is not trusted: the
// file is hashed again on its next use, until a digest is taken of it once it has settled.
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

namespace tarvel::merchant {

class FileDigestCache {
 public:
  // Nanoseconds since the Unix epoch on the clock the file system stamps files with.
  using FileSystemClock = std::function<std::int64_t()>;
  // REQUIRES: `now`, when given, is callable from any thread (tests pass a fixed time).
  explicit FileDigestCache(FileSystemClock now = {});

  // Entries beyond this many paths evict the one used longest ago.
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::int64_t kRacyMarginNanoseconds = 1'000'000'000;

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
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    std::string digest;
    std::uint64_t last_use = 0;
  };

  const FileSystemClock now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by path; guarded by mu_
  std::uint64_t uses_ = 0;                // guarded by mu_
  std::size_t files_hashed_ = 0;          // guarded by mu_
};

}  // namespace tarvel::merchant
