/*
 * Hashes files and keeps each digest by path, with the identity the file had at its fstat. A
 * lookup under the lock answers when the identity matches; otherwise the file is read without the
 * lock, and the digest is stored only if the file had settled before reading began. Threads that
 * miss together may each hash the same file.
 */
#include "tarvel/merchant/downloads/file_digests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "common/files.h"
#include "common/hex.h"
#include "primitives/digest.h"

namespace tarvel::merchant {
namespace {

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// The wall clock the file system stamps files with, so the two can be compared.
std::int64_t file_system_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

FileIdentity FileIdentity::of(const struct stat& st) {
  return {.device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modified_ns = nanoseconds(st.st_mtim),
          .changed_ns = nanoseconds(st.st_ctim)};
}

bool FileIdentity::settled_at(std::int64_t started_ns) const {
  // The later time counts, since a modification time can be set back while the change time moves
  // on. A change at 10 s is not settled for a read started at 11 s exactly, only for one after it;
  // a time in the future never is.
  return started_ns - std::max(modified_ns, changed_ns) > kRacyMarginNanoseconds;
}

FileDigestCache::FileDigestCache(FileSystemClock now) : now_(now ? std::move(now) : FileSystemClock(file_system_now)) {}

common::Result<std::string> FileDigestCache::sha256_hex(int fd, const struct stat& st,
                                                         const std::filesystem::path& path) {
  const FileIdentity identity = FileIdentity::of(st);
  const std::string key = path.string();
  {
    common::MutexLock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.identity == identity) {
      it->second.last_use = ++uses_;
      return it->second.digest;
    }
  }

  // Taken before the first read: taken afterwards, a file changed 0.5 s earlier would pass as
  // settled once reading took more than another 0.5 s.
  const std::int64_t started = now_();
  primitives::Sha256 hasher;
  std::array<std::uint8_t, 1 << 16> buffer;
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::path_error("read", path, errno));
    if (n == 0) break;
    hasher.update(common::ByteSpan(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  std::string digest = common::to_hex(hasher.finish());

  common::MutexLock lock(mu_);
  ++files_hashed_;
  if (!identity.settled_at(started)) {
    // Whatever is kept for this path belongs to another identity or is no longer to be relied on,
    // so it goes.
    entries_.erase(key);
    return digest;
  }
  // Only a path not yet kept needs room; a known one is overwritten in place. The smallest
  // last_use marks the entry unused for longest.
  if (!entries_.contains(key) && entries_.size() >= kCapacity) {
    entries_.erase(std::ranges::min_element(entries_, {}, [](const auto& e) { return e.second.last_use; }));
  }
  entries_.insert_or_assign(key, Entry{.identity = identity, .digest = digest, .last_use = ++uses_});
  return digest;
}

common::Result<std::string> FileDigestCache::file_sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(common::path_error("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The error is built before closer runs, so errno still holds the reason fstat gave.
  if (::fstat(fd, &st) != 0) return common::fail(common::path_error("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return common::fail(common::path_error("read", path, EISDIR));
  return sha256_hex(fd, st, path);
}

std::size_t FileDigestCache::files_hashed() const {
  common::MutexLock lock(mu_);
  return files_hashed_;
}

}  // namespace tarvel::merchant
