#pragma once
// Free space of the volume that holds a path, for the node's prune watchdog.

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tarvel::ops {

// All free bytes of the volume (statvfs: free blocks times the fragment size, saturating), not only
// those available to this user, so quotas and the reserve kept for the super-user do not count.
// Errors: "statvfs: %w" with the system's reason ("statvfs: no such file or directory", wrapping
// common::kNotExistError); a path holding a zero byte gives "statvfs: invalid argument".
common::Result<std::uint64_t> disk_free_bytes(std::string_view path);

}  // namespace tarvel::ops
