#pragma once
// A small writer of ZIP archives in memory, for packages handed out as downloads. Every entry is
// deflated (method 8) and stored without a modification time, so that the same inputs always give
// the same archive bytes:
//   local header   50 4b 03 04, version needed 20, flags 0, method 8, time 0, date 0, CRC-32,
//                  compressed and uncompressed size, name length, extra length 0, the name, the data;
//   central entry  50 4b 01 02, made by 0x0314 (Unix, 2.0), needed 20, flags 0, method 8, time 0,
//                  date 0, CRC-32, sizes, name length, extra 0, comment 0, disk 0, internal
//                  attributes 0, external attributes 0x81a40000 (a regular file, mode 0644), the
//                  local header's offset, the name;
//   end record     50 4b 05 06, disks 0 and 0, the entry count twice, the central directory's size
//                  and offset, comment length 0.
// All numbers little-endian. No ZIP64 records: an entry or an archive of 4 GiB or more is refused.
// zlib stays inside zip_writer.cpp.
//
// Threading: pure functions; entries may be deflated on different threads at once.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::merchant {

// One entry, deflated and ready to be placed in an archive.
struct ZipEntry {
  std::string name;
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;  // of the content before compression
  std::string deflated;    // raw Deflate data
};

// The deflate level of the entries: zlib's default, the usual balance of size and time.
inline constexpr int kZipDeflateLevel = 6;

// An entry holding `content`. Errors: "zip entry <name> is 4 GiB or larger", "deflate: <zlib text>".
common::Result<ZipEntry> deflate_zip_entry(std::string name, std::string_view content);

// An entry holding the whole of the open file `fd` (read with pread from offset 0 to its end, the
// descriptor's offset untouched; `path` names it in errors). Errors: "read <path>: <reason>" and
// those above.
common::Result<ZipEntry> deflate_zip_file_entry(std::string name, int fd, const std::filesystem::path& path);

// The archive of `entries` in their order. Errors: "zip entry name <name> is too long", "zip
// archive is 4 GiB or larger", "zip archive has too many entries".
common::Result<std::string> zip_archive(std::span<const ZipEntry> entries);

}  // namespace tarvel::merchant
