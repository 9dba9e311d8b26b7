/*
 * Compresses contents into ZIP entries, then lays finished entries out as one archive in memory.
 * Both entry makers feed a Deflater, with the whole content at once or a file piece by piece, and
 * its finish hands over the CRC, length and data that the headers need. zip_archive checks counts
 * and sizes before it writes a byte, because its later casts to 16 and 32 bits rely on them. Local
 * headers with their data come first, then the central directory pointing back to them, then the
 * end record.
 */
#include "tarvel/merchant/downloads/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace tarvel::merchant {
namespace {

// The bound itself is refused too: ZIP keeps 0xffffffff in a size or offset field as the sign of a
// ZIP64 record, so the largest size accepted is 4294967294.
constexpr std::uint64_t kZip32Limit = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kReadPiece = 1 << 20;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeByUnix = (3 << 8) | 20;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint32_t kRegularFile0644 = (0100000u | 0644u) << 16;

// A raw Deflate stream (no zlib or gzip wrapper), as ZIP's method 8 holds it, with the CRC-32 and
// the length of what went in.
class Deflater {
 public:
  static constexpr std::size_t kOutSlack = 64 * 1024;

  // The negative window size asks zlib for raw Deflate. A constructor cannot return an error, so
  // the result waits in status_ until add reports it.
  Deflater() { status_ = deflateInit2(&stream_, kZipDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() {
    if (status_ == Z_OK) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  common::Status add(std::string_view piece, bool last) {
    if (status_ != Z_OK) return common::fail(failure());
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    size_ += piece.size();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    // zlib counts input in a uInt, so a piece must stay below 4 GiB; deflate_zip_entry checks this
    // and the file reader passes 1 MiB at most.
    stream_.avail_in = static_cast<uInt>(piece.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      if (out_.size() - stream_.total_out < kOutSlack) out_.resize(out_.size() + std::max(out_.size(), 4 * kOutSlack));
      // Taken afresh in each round, since the resize may have moved the buffer.
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + stream_.total_out);
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out_.size() - stream_.total_out, 1u << 30));
      const int result = deflate(&stream_, flush);
      if (result == Z_STREAM_END) break;
      if (result != Z_OK && result != Z_BUF_ERROR) {
        status_ = result;
        return common::fail(failure());
      }
      // Without the finish, done once zlib has taken all input and had room left over.
      if (!last && stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    return {};
  }

  // Valid only after add has succeeded with last set; before that the stream has no end. The data
  // is moved out, so the object is spent afterwards.
  ZipEntry finish(std::string name) {
    out_.resize(stream_.total_out);
    return ZipEntry{.name = std::move(name), .crc32 = static_cast<std::uint32_t>(crc_), .size = size_,
                    .deflated = std::move(out_)};
  }

  std::uint64_t size() const { return size_; }

 private:
  common::Error failure() const {
    return common::Error(fmt::format("deflate: {}", stream_.msg != nullptr ? stream_.msg : zError(status_)));
  }

  // Zeroed so that deflateInit2 finds null allocator fields and uses zlib's own allocator.
  z_stream stream_{};
  int status_ = Z_OK;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint64_t size_ = 0;
  std::string out_;
};

common::Error too_large(std::string_view name) { return common::Error(fmt::format("zip entry {} is 4 GiB or larger", name)); }

// Appends numbers low byte first on any host: 0x04034b50 becomes 50 4b 03 04. The string is held
// by reference and must outlive this object.
class LittleEndian {
 public:
  explicit LittleEndian(std::string& out) : out_(out) {}
  LittleEndian& u16(std::uint16_t v) {
    out_.push_back(static_cast<char>(v & 0xff));
    out_.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  LittleEndian& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v & 0xffff)).u16(static_cast<std::uint16_t>(v >> 16)); }
  LittleEndian& text(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }

 private:
  std::string& out_;
};

}  // namespace

common::Result<ZipEntry> deflate_zip_entry(std::string name, std::string_view content) {
  if (content.size() >= kZip32Limit) return common::fail(too_large(name));
  Deflater deflater;
  if (auto added = deflater.add(content, true); !added) return common::fail(std::move(added.error()));
  return deflater.finish(std::move(name));
}

common::Result<ZipEntry> deflate_zip_file_entry(std::string name, int fd, const std::filesystem::path& path) {
  Deflater deflater;
  std::vector<char> buffer(kReadPiece);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::path_error("read", path, errno));
    // The empty read at the end of the file finishes the stream: 2,500,000 bytes normally arrive
    // as 1,048,576, 1,048,576, 402,848 and 0. An empty file takes the same path and still gets a
    // complete stream.
    if (auto added = deflater.add(std::string_view(buffer.data(), std::size_t(n)), n == 0); !added) {
      return common::fail(std::move(added.error()));
    }
    if (n == 0) break;
    offset += n;
    if (deflater.size() >= kZip32Limit) return common::fail(too_large(name));
  }
  return deflater.finish(std::move(name));
}

common::Result<std::string> zip_archive(std::span<const ZipEntry> entries) {
  if (entries.size() > std::numeric_limits<std::uint16_t>::max()) return common::fail("zip archive has too many entries");
  std::uint64_t total = 22;
  for (const ZipEntry& entry : entries) {
    if (entry.name.size() > std::numeric_limits<std::uint16_t>::max()) {
      return common::fail("zip entry name {} is too long", entry.name.substr(0, 64));
    }
    if (entry.size >= kZip32Limit || entry.deflated.size() >= kZip32Limit) return common::fail(too_large(entry.name));
    // The fixed local and central headers, the name in both, and the data. For "hello" as a.txt
    // the total is 22 + 30 + 46 + 10 + 7 = 115 bytes.
    total += 30 + 46 + 2 * entry.name.size() + entry.deflated.size();
  }
  // With the total under the limit, each offset and the directory size fit in 32 bits.
  if (total >= kZip32Limit) return common::fail("zip archive is 4 GiB or larger");

  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  LittleEndian w(out);
  std::vector<std::uint32_t> offsets;
  for (const ZipEntry& entry : entries) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    w.u32(0x04034b50).u16(kVersionNeeded).u16(0).u16(kMethodDeflate).u16(0).u16(0);
    w.u32(entry.crc32).u32(static_cast<std::uint32_t>(entry.deflated.size())).u32(static_cast<std::uint32_t>(entry.size));
    w.u16(static_cast<std::uint16_t>(entry.name.size())).u16(0).text(entry.name).text(entry.deflated);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    w.u32(0x02014b50).u16(kVersionMadeByUnix).u16(kVersionNeeded).u16(0).u16(kMethodDeflate).u16(0).u16(0);
    w.u32(entry.crc32).u32(static_cast<std::uint32_t>(entry.deflated.size())).u32(static_cast<std::uint32_t>(entry.size));
    w.u16(static_cast<std::uint16_t>(entry.name.size())).u16(0).u16(0).u16(0).u16(0).u32(kRegularFile0644);
    w.u32(offsets[i]).text(entry.name);
  }
  // Must be measured before the end record is appended.
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  const auto count = static_cast<std::uint16_t>(entries.size());
  w.u32(0x06054b50).u16(0).u16(0).u16(count).u16(count).u32(directory_size).u32(directory_offset).u16(0);
  return out;
}

}  // namespace tarvel::merchant
