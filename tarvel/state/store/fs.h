#pragma once
// The few file-system steps the store back ends need, with errors in the form "op path: reason"
// ("open /data/LOCK: permission denied").

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::store {

// "op path: reason", the reason being the lower-cased system text of `err` (an errno value).
common::Error os_error(std::string_view op, const std::filesystem::path& path, int err);

// Creates `dir` and any missing parents with `mode` (before the umask); an existing directory is
// fine.
common::Status make_dirs(const std::filesystem::path& dir, mode_t mode);

// The whole file, or nullopt when it does not exist.
common::Result<std::optional<common::Bytes>> read_file_if_exists(const std::filesystem::path& path);

// Replaces `path` with `content` so that a crash leaves either the old or the new file, whole:
// writes `temp_path` (mode 0644, any old one replaced), syncs it, renames it over `path` and syncs
// the directory so the rename itself is durable. REQUIRES: both paths in the same directory.
common::Status replace_file_durably(const std::filesystem::path& path, const std::filesystem::path& temp_path,
                                    common::ByteSpan content);

}  // namespace tarvel::store
