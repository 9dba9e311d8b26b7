/*
 * Wraps the POSIX calls for creating directories, reading a file whole and replacing one durably.
 * Each failed call becomes an error naming the operation and path, and ends the function at once.
 * Descriptors sit in an owning handle, so early returns close them too.
 */
#include "tarvel/state/store/fs.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/posix.h"

namespace tarvel::store {

namespace {

using Fd = common::UniqueFd;

common::Status write_all(int fd, common::ByteSpan data, const std::filesystem::path& path) {
  while (!data.empty()) {
    // One call may take only part of the data, so the loop goes on with the rest. A signal that
    // interrupts it before any byte is written just means another try.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write", path, errno));
    }
    data = data.subspan(std::size_t(n));
  }
  return {};
}

common::Status sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error("open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error("sync", dir, errno));
  return {};
}

}  // namespace

common::Error os_error(std::string_view op, const std::filesystem::path& path, int err) {
  return common::Error(fmt::format("{} {}: {}", op, path.string(), common::system_error_text(err)));
}

common::Status make_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    // Grows the path one component at a time: /a/b is tried as /, /a and /a/b, so each parent
    // exists before its child.
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error("mkdir", partial, errno));
  }
  struct stat info {};
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // here. stat follows symbolic links, so a link to a directory passes.
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(os_error("stat", dir, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error("mkdir", dir, ENOTDIR));
  return {};
}

common::Result<std::optional<common::Bytes>> read_file_if_exists(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error("open", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error("stat", path, errno));
  common::Bytes content;
  // The size only saves reallocations; the loop below reads until end of file, so a file that
  // changes size meanwhile is still read to its end.
  content.reserve(std::size_t(info.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  return content;
}

common::Status replace_file_durably(const std::filesystem::path& path, const std::filesystem::path& temp_path,
                                    common::ByteSpan content) {
  Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(os_error("open", temp_path, errno));
  if (auto written = write_all(fd.get(), content, temp_path); !written) return written;
  // Must come before the rename: otherwise a crash could leave the new name pointing at content
  // that never reached the disk. Up to the rename, a failure leaves the old file untouched and may
  // leave the temporary one, which the next call truncates.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error("sync", temp_path, errno));
  // Closed by hand rather than by the handle's destructor, so that an error reported at close
  // stops the rename.
  if (fd.close() != 0) return std::unexpected(os_error("close", temp_path, errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return std::unexpected(os_error("rename", temp_path, errno));
  // A bare file name has an empty parent path, which cannot be opened, so the current directory is
  // synced instead. If this step fails, the new content is already in place under the final name.
  return sync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

}  // namespace tarvel::store
