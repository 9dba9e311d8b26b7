/*
 * Opens a download once and keeps its descriptor, status and path together, so that digest and
 * size describe the file that was opened. One object owns the descriptor: a move hands it on and
 * the destructor closes it.
 */
#include "tarvel/merchant/downloads/download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/files.h"

namespace tarvel::merchant {

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

common::Result<DownloadFile> DownloadFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe put in the file's place cannot hold the open up; regular files
  // ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::fail(common::path_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return common::fail(common::path_error("stat", path, error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::fail(common::path_error("read", path, EISDIR));
  }
  return DownloadFile(fd, st, path);
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed only
// once.
DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), st_(other.st_), path_(std::move(other.path_)) {}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<std::string> DownloadFile::sha256_hex(FileDigestCache& digests) const {
  return digests.sha256_hex(fd_, st_, path_);
}

}  // namespace tarvel::merchant
