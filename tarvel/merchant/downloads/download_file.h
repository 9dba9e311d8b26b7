#pragma once
// One file opened to be served as a download: the digest its answer announces and the bytes it
// sends are both read from this one descriptor, so they agree even when the file's name is given to
// another file meanwhile, and the digest is the cached one while the file stays unchanged
// (file_digests.h).
//
// Threading: owned by the request's task.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/error.h"
#include "tarvel/merchant/downloads/file_digests.h"

namespace tarvel::merchant {

// Whether `path` names a regular file now (following links); a folder, a pipe or a device does not
// count as an installed download, since reading one could hold a request up forever.
bool regular_file_exists(const std::filesystem::path& path);

class DownloadFile {
 public:
  // Errors: "open <path>: <reason>", "stat <path>: <reason>", and "read <path>: is a directory" for
  // anything but a regular file.
  static common::Result<DownloadFile> open(const std::filesystem::path& path);

  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  DownloadFile(const DownloadFile&) = delete;
  ~DownloadFile();

  const std::filesystem::path& path() const { return path_; }
  const struct stat& status() const { return st_; }
  int fd() const { return fd_; }

  // The SHA-256 of the bytes, as 64 lower-case hex digits. Errors: "read <path>: <reason>".
  common::Result<std::string> sha256_hex(FileDigestCache& digests) const;

 private:
  DownloadFile(int fd, const struct stat& st, std::filesystem::path path) : fd_(fd), st_(st), path_(std::move(path)) {}

  int fd_ = -1;
  struct stat st_ {};
  std::filesystem::path path_;
};

}  // namespace tarvel::merchant
