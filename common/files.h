#pragma once
// Small file operations with Go's error texts ("open /x/y: permission denied"), atomic
// replacement for files that must never be seen half-written (keys, caches), and reading of secret
// files into zeroing memory. A path holding a zero byte is refused by every operation with the
// reason "invalid argument", as the system would otherwise read the name only up to that byte.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace common {

// The cause inside every error of a missing file or directory ("no such file or directory"); a
// sentinel: test with is().
inline constexpr Sentinel kNotExistError{"no such file or directory"};

// The cause inside every error of a name that is already taken ("file exists"); a sentinel.
inline constexpr Sentinel kExistError{"file exists"};

// A file over the size its reader accepts ("file too large"); a sentinel.
inline constexpr Sentinel kFileTooLargeError{"file too large"};

// The system's text for `error_number` in lower case ("permission denied"); ENOENT gives
// kNotExistError, EEXIST kExistError.
Error errno_error(int error_number);

// "<op> <path>: <reason>", wrapping errno_error(error_number).
Error path_error(std::string_view op, const std::filesystem::path& path, int error_number);

// Creates `dir` and every missing parent with `mode` (less the process umask), as mkdir -p.
// Errors: "mkdir <path>: <reason>".
Status make_directories(const std::filesystem::path& dir, mode_t mode);

// Clears the permission bits of an existing `path` that `allowed` lacks (chmod to its bits & allowed),
// following a symbolic link as chmod does: for a file or directory made wider by an older version
// or by hand. Returns the permission bits it had when it cleared any, nothing when none lay outside
// `allowed`. Errors: "stat <path>: <reason>" (wrapping kNotExistError when missing), "chmod <path>:
// <reason>".
Result<std::optional<mode_t>> restrict_permissions(const std::filesystem::path& path, mode_t allowed);

// The whole file, or nullopt when it does not exist. Errors: "open/stat/read <path>: <reason>".
Result<std::optional<Bytes>> read_file_if_exists(const std::filesystem::path& path);

// Replaces `path` with `content` so that a crash leaves either the old or the new file, whole:
// writes `temp_path` (created with `mode` less the umask, any old one replaced), syncs it,
// renames it over `path` and syncs the directory so the rename itself is durable. Errors:
// "open/write/sync/close/rename <temp_path>: <reason>", "open/sync <dir>: <reason>". REQUIRES:
// both paths in the same directory.
Status replace_file_durably(const std::filesystem::path& path, const std::filesystem::path& temp_path,
                            ByteSpan content, mode_t mode = 0644);

// replace_file_durably() through a temporary file of a fresh random name beside `path`, which
// is removed again when the replacement fails.
Status write_file_atomic(const std::filesystem::path& path, ByteSpan data, mode_t mode);

// Creates `path` with `content` only when no file of that name exists, so that of several
// processes creating it at once exactly one succeeds, and nobody ever sees it half-written: writes
// a temporary file of a fresh random name beside it (with `mode` less the umask), syncs it, links
// it to `path` (which fails when the name is taken), removes the temporary name and syncs the
// directory. Errors: "link <path>: file exists" (wrapping kExistError) when the name is taken; the
// open, write and sync errors of replace_file_durably.
Status create_file_durably(const std::filesystem::path& path, ByteSpan content, mode_t mode);

// The whole file in zeroing memory. A file over `max_bytes` fails with "<path>: file too large"
// (wrapping kFileTooLargeError) without being read; open and read errors are path_error()s.
Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file as text, with the size check and errors of read_secret_file.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace common
