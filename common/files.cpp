#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/hex.h"
#include "common/random.h"

namespace common {
namespace {

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close() gives.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// 0, or the errno of the write that failed.
int write_all(int fd, ByteSpan data) {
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

// The system's text for an errno, in lower case as Go writes it.
std::string reason(int error_number) {
  std::string text = std::strerror(error_number);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(path_error("open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(path_error("sync", dir, errno));
  return {};
}

}  // namespace

const Error& not_exist() {
  static const Error error = Error::sentinel("no such file or directory");
  return error;
}

const Error& file_too_large() {
  static const Error error = Error::sentinel("file too large");
  return error;
}

Error path_error(std::string_view op, const std::filesystem::path& path, int error_number) {
  const std::string context = fmt::format("{} {}", op, path.string());
  if (error_number == ENOENT) return Error::wrap(context, not_exist());
  return Error(fmt::format("{}: {}", context, reason(error_number)));
}

Status make_directories(const std::filesystem::path& dir, mode_t mode) {
  struct stat info;
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(path_error("mkdir", dir, ENOTDIR));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_directories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int error_number = errno;
    // Made by someone else meanwhile is fine; a name that exists as something else is not.
    if (error_number == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(path_error("mkdir", dir, error_number));
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, ByteSpan data, mode_t mode) {
  std::array<std::uint8_t, 8> suffix;
  os_random().fill(suffix);
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + to_hex(suffix);
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(path_error("open", temporary, errno));
  const auto abandon = [&](std::string_view op, int error_number) {
    ::unlink(temporary.c_str());
    return std::unexpected(path_error(op, temporary, error_number));
  };
  // open() applies the umask; the file gets exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
  if (const int error_number = write_all(fd.get(), data); error_number != 0) return abandon("write", error_number);
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (fd.close() != 0) return abandon("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return fail("rename {} {}: {}", temporary.string(), path.string(), reason(error_number));
  }
  const auto dir = path.parent_path();
  return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(path_error("open", path, errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(path_error("stat", path, errno));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::unexpected(Error::wrap(path.string(), file_too_large()));
  }
  SecretBytes buffer(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error("read", path, errno));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  if (got == buffer.size()) return buffer;
  return SecretBytes(buffer.span().first(got));
}

}  // namespace common
