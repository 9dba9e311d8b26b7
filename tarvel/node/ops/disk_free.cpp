#include "tarvel/node/ops/disk_free.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "common/files.h"

namespace tarvel::ops {

common::Result<std::uint64_t> disk_free_bytes(std::string_view path) {
  // The system would read the name only up to a zero byte, and so measure another path.
  if (path.find('\0') != std::string_view::npos) return common::wrapf(common::errno_error(EINVAL), "statvfs");
  struct statvfs info;
  if (::statvfs(std::string(path).c_str(), &info) != 0) return common::wrapf(common::errno_error(errno), "statvfs");
  std::uint64_t bytes;
  if (__builtin_mul_overflow(std::uint64_t(info.f_bfree), std::uint64_t(info.f_frsize), &bytes)) return UINT64_MAX;
  return bytes;
}

}  // namespace tarvel::ops
