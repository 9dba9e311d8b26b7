/*
 * Reads and writes snapshots as a sequence of fields over an abstract byte source or sink, which
 * is either memory or a gzip file. The readers share one source and keep no position of their own,
 * so they must be called in file order: header, block index entries, UTXO records. Lengths are
 * taken from the data but memory grows only in pieces as bytes arrive. Errors gain the name of the
 * field or the entry number on the way up, while the original cause stays recognisable.
 */
#include "tarvel/node/ops/snapshot_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::ops::snapshot {

namespace {

// Lengths are read in pieces of at most this size, so memory follows the data actually present.
constexpr std::size_t kReadPiece = 64 * 1024;

gzFile gz(void* file) { return static_cast<gzFile>(file); }

// Z_ERRNO means that the file system failed and the reason is in errno, so this has to run right
// after the failing call, before anything else changes errno.
std::string gzip_error(void* file) {
  int code = Z_OK;
  const char* text = gzerror(gz(file), &code);
  if (code == Z_ERRNO) return common::errno_error(errno).message();
  return text != nullptr && *text != '\0' ? std::string(text) : "gzip error";
}

// Success passes through unchanged; a failure is wrapped, so callers can still test for the cause,
// such as kUnexpectedEofError.
common::Status with_context(common::Status status, std::string_view what) {
  if (!status) return common::fail(common::Error::wrap(what, std::move(status.error())));
  return {};
}

// `length` bytes, grown piece by piece as they arrive.
common::Result<common::Bytes> read_bytes(ByteSource& in, std::uint64_t length) {
  common::Bytes out;
  while (length > 0) {
    // The minimum is taken in 64 bits before narrowing, so a huge length cannot be cut to a small
    // one. A length of 150000 is read as 65536, 65536 and 18928 bytes. A false length costs at
    // most one piece beyond the data present, and a length of 0 never touches the source.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadPiece));
    const std::size_t had = out.size();
    out.resize(had + piece);
    if (auto read = in.read_exact(std::span(out).subspan(had)); !read) return std::unexpected(read.error());
    length -= piece;
  }
  return out;
}

common::Result<common::Bytes> read_sized(ByteSource& in) {
  auto length = read_var_int_from(in);
  if (!length) return std::unexpected(length.error());
  return read_bytes(in, length->value);
}

// The counterpart of read_sized: the length as CompactSize, then the bytes.
void put_sized(common::ByteWriter& out, common::ByteSpan bytes) {
  wire::write_compact_size(out, bytes.size());
  out.bytes(bytes);
}

}  // namespace

common::Status MemorySource::read_exact(std::span<std::uint8_t> out) {
  // Checked first, so a read that asks for too much fails as end of data without consuming what is
  // left.
  if (reader_.remaining() < out.size()) return common::fail(common::kUnexpectedEofError);
  return reader_.read_into(out);
}

common::Result<std::unique_ptr<GzipFileSource>> GzipFileSource::open(const std::filesystem::path& path) {
  // gzopen can also fail for want of memory without setting errno. Clearing it first keeps a stale
  // value out of the message, and a value still 0 is reported as ENOMEM.
  errno = 0;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return common::fail(common::path_error("open", path, errno != 0 ? errno : ENOMEM));
  return std::unique_ptr<GzipFileSource>(new GzipFileSource(file));
}

GzipFileSource::~GzipFileSource() { gzclose_r(gz(file_)); }

common::Status GzipFileSource::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // gzread takes an unsigned count but returns an int, so the piece size also keeps the result
    // in range.
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(out.size() - done, kReadPiece));
    const int got = gzread(gz(file_), out.data() + done, piece);
    if (got < 0) return common::fail("gzip: {}", gzip_error(file_));
    if (!checked_format_) {
      // zlib passes a file without a gzip header through as it is; a snapshot is always gzip.
      checked_format_ = true;
      if (gzdirect(gz(file_)) == 1) return common::fail("gzip: invalid header");
    }
    // Tested after the format, so input that is not gzip is reported as such and not as data that
    // ended early.
    if (got == 0) return common::fail(common::kUnexpectedEofError);
    done += static_cast<std::size_t>(got);
  }
  return {};
}

common::Result<std::unique_ptr<GzipFileSink>> GzipFileSink::create(const std::filesystem::path& path) {
  errno = 0;
  gzFile file = gzopen(path.c_str(), "wb");
  if (file == nullptr) return common::fail(common::path_error("open", path, errno != 0 ? errno : ENOMEM));
  return std::unique_ptr<GzipFileSink>(new GzipFileSink(file));
}

// Covers a sink abandoned before close(). The result of closing is dropped here, so a writer that
// must know whether the file is complete has to call close() itself.
GzipFileSink::~GzipFileSink() {
  if (file_ != nullptr) gzclose_w(gz(file_));
}

common::Status GzipFileSink::write(common::ByteSpan bytes) {
  while (!bytes.empty()) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), kReadPiece));
    // gzwrite returns 0 on error, so a count other than the full piece is a failure. The loop
    // never passes an empty piece, for which 0 would be the normal answer.
    if (gzwrite(gz(file_), bytes.data(), piece) != static_cast<int>(piece)) {
      return common::fail("gzip write: {}", gzip_error(file_));
    }
    bytes = bytes.subspan(piece);
  }
  return {};
}

common::Status GzipFileSink::close() {
  // Cleared before closing, because gzclose_w releases the handle even when it reports an error;
  // the destructor must not close it again. Buffered data is flushed here, so a full disk may show
  // up only now.
  void* file = std::exchange(file_, nullptr);
  errno = 0;
  const int closed = gzclose_w(gz(file));
  if (closed == Z_ERRNO) return common::fail(common::Error::wrap("close gzip", common::errno_error(errno)));
  if (closed != Z_OK) return common::fail("close gzip: zlib error {}", closed);
  return {};
}

common::Result<VarInt> read_var_int_from(ByteSource& in) {
  std::uint8_t first = 0;
  if (auto read = in.read_exact(std::span(&first, 1)); !read) return std::unexpected(read.error());
  // 253, 254 and 255 announce a 2, 4 or 8 byte integer; a smaller first byte is the value itself.
  std::size_t width = first == 253 ? 2 : first == 254 ? 4 : first == 255 ? 8 : 0;
  if (width == 0) return VarInt{first, 1};
  // The unused high bytes stay zero, so one 64-bit little-endian load serves the three widths:
  // 254, 1, 0, 0, 0 loads as 1 with 5 bytes consumed.
  std::array<std::uint8_t, 8> le{};
  if (auto read = in.read_exact(std::span(le).first(width)); !read) return std::unexpected(read.error());
  return VarInt{common::load_le64(le.data()), 1 + width};
}

common::Result<Header> read_header(ByteSource& in) {
  std::array<std::uint8_t, kMagic.size()> magic{};
  if (auto read = with_context(in.read_exact(magic), "read snapshot magic"); !read) return std::unexpected(read.error());
  // Compared before the other fields are read, so a foreign file gives kBadMagicError and not a
  // later, misleading read error.
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) return common::fail(kBadMagicError);
  std::array<std::uint8_t, 8> height{};
  Header header;
  if (auto read = with_context(in.read_exact(height), "read snapshot height"); !read) return std::unexpected(read.error());
  header.height = static_cast<std::int64_t>(common::load_le64(height.data()));
  if (auto read = with_context(in.read_exact(header.best_hash), "read snapshot best hash"); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = with_context(in.read_exact(header.utxo_set_hash), "read snapshot utxo hash"); !read) {
    return std::unexpected(read.error());
  }
  return header;
}

common::Result<std::vector<BlockIndexEntry>> read_block_index_entries(ByteSource& in) {
  auto count = read_var_int_from(in);
  if (!count) return common::fail(common::Error::wrap("read blockindex count", std::move(count.error())));
  std::vector<BlockIndexEntry> entries;  // grows with the entries read, never with the count
  for (std::uint64_t i = 0; i < count->value; ++i) {
    BlockIndexEntry entry;
    if (auto read = in.read_exact(entry.hash); !read) {
      return common::fail(common::Error::wrap(fmt::format("read blockindex entry {}", i), std::move(read.error())));
    }
    auto record = read_sized(in);
    if (!record) {
      return common::fail(common::Error::wrap(fmt::format("read blockindex entry {}", i), std::move(record.error())));
    }
    entry.record = std::move(*record);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Key and value are both complete before `visit` runs. Records ahead of a cut or a bad length have
// already been visited when the error comes back, so the visitor must be able to discard partial
// work.
common::Status read_utxo_records(ByteSource& in, const std::function<common::Status(UtxoRecord&&)>& visit) {
  auto count = read_var_int_from(in);
  if (!count) return common::fail(common::Error::wrap("read utxo count", std::move(count.error())));
  for (std::uint64_t i = 0; i < count->value; ++i) {
    UtxoRecord record;
    auto key = read_sized(in);
    if (!key) return common::fail(common::Error::wrap(fmt::format("read utxo record {} key", i), std::move(key.error())));
    auto value = read_sized(in);
    if (!value) {
      return common::fail(common::Error::wrap(fmt::format("read utxo record {} value", i), std::move(value.error())));
    }
    record.key = std::move(*key);
    record.value = std::move(*value);
    if (auto visited = visit(std::move(record)); !visited) return visited;
  }
  return {};
}

common::Status write_snapshot(ByteSink& out, const Header& header, std::span<const BlockIndexEntry> entries,
                              std::span<const UtxoRecord> records) {
  // The header and the entries are gathered in memory and written at once; they stay few when they
  // end at the anchor, at most 2048. The records, which may be many, go out in pieces.
  common::ByteWriter head;
  head.bytes(common::as_bytes(kMagic));
  head.u64le(static_cast<std::uint64_t>(header.height));
  head.bytes(header.best_hash);
  head.bytes(header.utxo_set_hash);
  wire::write_compact_size(head, entries.size());
  for (const BlockIndexEntry& entry : entries) {
    head.bytes(entry.hash);
    put_sized(head, entry.record);
  }
  wire::write_compact_size(head, records.size());
  if (auto written = out.write(head.view()); !written) return written;
  common::ByteWriter piece;
  for (const UtxoRecord& record : records) {
    put_sized(piece, record.key);
    put_sized(piece, record.value);
    // Tested after a whole record, so a piece can exceed 64 KiB by the size of its last record.
    if (piece.size() >= kReadPiece) {
      if (auto written = out.write(piece.view()); !written) return written;
      piece = common::ByteWriter();
    }
  }
  // Writes the remainder, which may be empty. The sink is not closed here; a gzip file still needs
  // its close().
  return out.write(piece.view());
}

// The order counts: the same records in another order give another hash.
hash::Hash utxo_set_hash(std::span<const UtxoRecord> records) {
  UtxoSetHasher hasher;
  for (const UtxoRecord& record : records) hasher.add(record.key, record.value);
  return hasher.finish();
}

}  // namespace tarvel::ops::snapshot
