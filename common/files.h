#pragma once
// Small file operations with Go's error texts ("open /x/y: permission denied"), atomic
// replacement for files that must never be seen half-written (keys, caches), and reading of secret
// files into zeroing memory.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace common {

// The cause inside every error of a missing file or directory ("no such file or directory"); a
// sentinel: test with is().
const Error& not_exist();

// A file over the size its reader accepts ("file too large"); a sentinel.
const Error& file_too_large();

// "<op> <path>: <reason>", the reason being the system's text for `error_number` in lower case;
// ENOENT wraps not_exist().
Error path_error(std::string_view op, const std::filesystem::path& path, int error_number);

// Creates `dir` and every missing parent with `mode` (less the process umask), as mkdir -p.
// Errors: "mkdir <path>: <reason>".
Status make_directories(const std::filesystem::path& dir, mode_t mode);

// Replaces `path` with `data` so that readers see the old file or the new one, never a part:
// writes a fresh temporary file beside it with `mode`, syncs it, renames it over `path` and syncs
// the directory. The temporary file is removed on failure. Errors: "open/write/sync/rename
// <path>: <reason>".
Status write_file_atomic(const std::filesystem::path& path, ByteSpan data, mode_t mode);

// The whole file in zeroing memory. A file over `max_bytes` fails with "<path>: file too large"
// (wrapping file_too_large()) without being read; open and read errors are path_error()s.
Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace common
