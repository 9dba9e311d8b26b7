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

Status sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  return Error(fmt::format("{}: {}", context, system_error_text(error_number)));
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

Result<std::optional<Bytes>> read_file_if_exists(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(path_error("open", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(path_error("stat", path, errno));
  Bytes content;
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
  UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(path_error("open", temp_path, errno));
  if (const int error_number = write_all(fd.get(), content); error_number != 0) {
    return std::unexpected(path_error("write", temp_path, error_number));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(path_error("sync", temp_path, errno));
  if (fd.close() != 0) return std::unexpected(path_error("close", temp_path, errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return std::unexpected(path_error("rename", temp_path, errno));
  const auto dir = path.parent_path();
  return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

Status write_file_atomic(const std::filesystem::path& path, ByteSpan data, mode_t mode) {
  std::array<std::uint8_t, 8> suffix;
  os_random().fill(suffix);
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + to_hex(suffix);
  auto replaced = replace_file_durably(path, temporary, data, mode);
  if (!replaced) ::unlink(temporary.c_str());
  return replaced;
}

Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
