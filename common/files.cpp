/*
 * Reads, creates and replaces files through POSIX calls, turning each failure's errno into an
 * error that names the operation and the path. Writers share one sequence: fill a temporary file
 * beside the target, sync it, give it the final name by rename or link, then sync the directory.
 * Changing that order could let a crash leave the final name on incomplete content. The
 * size-limited readers share a pair of helpers that first learn the size and then fill a buffer of
 * exactly that size.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/hex.h"
#include "common/posix.h"
#include "common/random.h"

namespace common {
namespace {

// 0, or the errno of the write that failed.
int write_all(int fd, ByteSpan data) {
  // write may accept fewer bytes than offered: if 60 of 100 are taken, the next round offers the
  // remaining 40. An interrupted call wrote nothing, so it is repeated with the same span.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

bool has_zero_byte(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// open(2), refusing a name with a zero byte as EINVAL: the system would read the name only up to
// that byte and so open another file.
int open_path(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  if (has_zero_byte(path)) {
    // Set by hand so that callers can read errno just as after a failed open.
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

Status sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(open_path(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(path_error("open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(path_error("sync", dir, errno));
  return {};
}

// A fresh name beside `path` for a file that is written before it takes `path`'s place.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  std::array<std::uint8_t, 8> suffix;
  os_random().fill(suffix);
  // += extends the last component without adding a separator, so "dir/key" becomes "dir/key.tmp-"
  // plus 16 hex digits. The name stays in the same directory, as rename and link cannot cross file
  // systems.
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + to_hex(suffix);
  return temporary;
}

// Writes `content` to the file at `path`, opened with O_CREAT and `flags` (O_TRUNC or O_EXCL), and
// syncs it.
Status write_synced(const std::filesystem::path& path, ByteSpan content, mode_t mode, int flags) {
  // `mode` takes effect only when this call creates the file; one that already exists and is
  // truncated keeps its permissions.
  UniqueFd fd(open_path(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (fd.get() < 0) return std::unexpected(path_error("open", path, errno));
  if (const int error_number = write_all(fd.get(), content); error_number != 0) {
    return std::unexpected(path_error("write", path, error_number));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(path_error("sync", path, errno));
  // Closed explicitly because a destructor could not report a failure.
  if (fd.close() != 0) return std::unexpected(path_error("close", path, errno));
  return {};
}

}  // namespace

Error errno_error(int error_number) {
  if (error_number == ENOENT) return kNotExistError;
  if (error_number == EEXIST) return kExistError;
  return Error(system_error_text(error_number));
}

Error path_error(std::string_view op, const std::filesystem::path& path, int error_number) {
  return Error::wrap(fmt::format("{} {}", op, path.string()), errno_error(error_number));
}

// Works from the leaf upward: for /a/b/c where only /a exists, the call for c recurses to b, finds
// /a there, and creates b and then c as the calls return.
Status make_directories(const std::filesystem::path& dir, mode_t mode) {
  if (has_zero_byte(dir)) return std::unexpected(path_error("mkdir", dir, EINVAL));
  struct stat info;
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(path_error("mkdir", dir, ENOTDIR));
  }
  const auto parent = dir.parent_path();
  // These two tests end the recursion: a relative path runs out of parents, and the root is its
  // own parent.
  if (!parent.empty() && parent != dir) {
    if (auto made = make_directories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once, since the stat below may overwrite errno.
    const int error_number = errno;
    // Made by someone else meanwhile is fine; a name that exists as something else is not.
    if (error_number == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(path_error("mkdir", dir, error_number));
  }
  return {};
}

Result<std::optional<mode_t>> restrict_permissions(const std::filesystem::path& path, mode_t allowed) {
  if (has_zero_byte(path)) return std::unexpected(path_error("stat", path, EINVAL));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(path_error("stat", path, errno));
  // Drops the file type and keeps the permission bits along with set-user-ID, set-group-ID and
  // sticky. With 0644 and `allowed` 0600, the bits outside are 0044, so the mode becomes 0600 and
  // 0644 is returned; 0400 would be left alone.
  const mode_t bits = info.st_mode & 07777;
  if ((bits & ~allowed) == 0) return std::nullopt;
  if (::chmod(path.c_str(), bits & allowed) != 0) return std::unexpected(path_error("chmod", path, errno));
  return bits;
}

Result<std::optional<Bytes>> read_file_if_exists(const std::filesystem::path& path) {
  UniqueFd fd(open_path(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(path_error("open", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(path_error("stat", path, errno));
  Bytes content;
  // The size is only a hint for the allocation. The loop reads until end of file, so a file that
  // grows meanwhile, or reports size 0 as those in /proc do, is still read to its end.
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error("read", path, errno));
    }
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  return content;
}

Status replace_file_durably(const std::filesystem::path& path, const std::filesystem::path& temp_path,
                            ByteSpan content, mode_t mode) {
  // Opening checks `temp_path`, but `path` goes straight to rename, so it is checked here, before
  // anything is written.
  if (has_zero_byte(path)) return std::unexpected(path_error("rename", temp_path, EINVAL));
  if (auto written = write_synced(temp_path, content, mode, O_TRUNC); !written) return written;
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return std::unexpected(path_error("rename", temp_path, errno));
  const auto dir = path.parent_path();
  // A bare name such as "key" has an empty parent, which stands for the current directory. If this
  // sync fails, an error is returned although `path` already holds the new content.
  return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

Status write_file_atomic(const std::filesystem::path& path, ByteSpan data, mode_t mode) {
  // Refused before any name is made from it: removing a failed temporary would cut its name at the
  // zero byte and so remove another file.
  if (has_zero_byte(path)) return std::unexpected(path_error("open", path, EINVAL));
  const auto temporary = temporary_name(path);
  auto replaced = replace_file_durably(path, temporary, data, mode);
  // When only the directory sync failed, the rename has already taken the temporary name away, and
  // this call finds nothing to remove.
  if (!replaced) ::unlink(temporary.c_str());
  return replaced;
}

Status create_file_durably(const std::filesystem::path& path, ByteSpan content, mode_t mode) {
  if (has_zero_byte(path)) return std::unexpected(path_error("link", path, EINVAL));
  const auto temporary = temporary_name(path);
  auto written = write_synced(temporary, content, mode, O_EXCL);
  // Unlike rename, link refuses a name that is taken, so an existing file is never overwritten.
  // Both names then refer to the same file, and removing the temporary one leaves the content in
  // place under `path`.
  if (written && ::link(temporary.c_str(), path.c_str()) != 0) {
    written = std::unexpected(path_error("link", path, errno));
  }
  ::unlink(temporary.c_str());
  if (!written) return written;
  const auto dir = path.parent_path();
  return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

namespace {

// Learns the size of the file open at `fd`; a file over `max_bytes` is refused unread.
Result<std::size_t> bounded_size(const UniqueFd& fd, const std::filesystem::path& path, std::size_t max_bytes) {
  // errno here is still the one from the caller's open, so nothing that could change it may run
  // between the two.
  if (fd.get() < 0) return std::unexpected(path_error("open", path, errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(path_error("stat", path, errno));
  // The limit itself is accepted: with `max_bytes` 100, a file of 100 bytes passes and one of 101
  // is refused.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::unexpected(Error::wrap(path.string(), kFileTooLargeError));
  }
  return static_cast<std::size_t>(info.st_size);
}

// Fills `out` from the file; the count read, short when the file shrank meanwhile.
Result<std::size_t> read_up_to(const UniqueFd& fd, const std::filesystem::path& path, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // Reading stops at the end of `out`, so a file that grows after its size was checked cannot
  // exceed the limit; the extra bytes are left unread.
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(open_path(path, O_RDONLY | O_CLOEXEC));
  auto size = bounded_size(fd, path, max_bytes);
  if (!size) return std::unexpected(size.error());
  // The file is read directly into the zeroing buffer, without a stack chunk as in
  // read_file_if_exists, which would leave a copy of the secret behind.
  SecretBytes buffer(*size);
  auto got = read_up_to(fd, path, buffer.span());
  if (!got) return std::unexpected(got.error());
  if (*got == buffer.size()) return buffer;
  // The file shrank after its size was taken, so only the bytes actually read are returned,
  // without the unfilled tail.
  return SecretBytes(buffer.span().first(*got));
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(open_path(path, O_RDONLY | O_CLOEXEC));
  auto size = bounded_size(fd, path, max_bytes);
  if (!size) return std::unexpected(size.error());
  std::string text(*size, '\0');
  auto got = read_up_to(fd, path, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!got) return std::unexpected(got.error());
  // Cuts the filler zeros left when fewer bytes arrived than expected: 10 announced and 7 read
  // gives a text of 7.
  text.resize(*got);
  return text;
}

}  // namespace common
