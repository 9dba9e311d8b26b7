#pragma once
// The snapshot file: one gzip stream holding a checkpoint block's header data, the block index
// entries from that block down to its anchor, and the whole transparent UTXO set.
//
// Inside the gzip stream (integers little-endian, counts and lengths as CompactSize):
//   "SNAP1" ‖ height i64 ‖ best hash 32 ‖ UTXO set hash 32
//   ‖ n ‖ n × (block hash 32 ‖ len ‖ block index record as stored under "b2:bi:")
//   ‖ m ‖ m × (len ‖ store key "b2:utxo:…" ‖ len ‖ stored value)
// The entries run from the checkpoint block down to and including the anchor block (the largest
// multiple of 2048 not above the checkpoint height); the records ascend by key, bytewise.
//
// The UTXO set hash is SHA-256 over every record's key bytes followed by its value bytes, in record
// order, with no lengths or separators.
//
// Reading never reserves room ahead of data: counts and lengths up to 2^64-1 are read as far as
// the data goes and end in a read error, so a short file costs only the bytes it holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "primitives/digest.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::ops::snapshot {

inline constexpr std::string_view kMagic = "SNAP1";
// Block index entries reach down to the last height that is a multiple of this.
inline constexpr std::int64_t kAnchorInterval = 2048;

inline constexpr common::Sentinel kBadMagicError{"bad snapshot magic"};

// The largest multiple of kAnchorInterval not above `height`. REQUIRES: height >= 0.
constexpr std::int64_t anchor_height(std::int64_t height) { return height - height % kAnchorInterval; }

struct Header {
  std::int64_t height = 0;
  hash::Hash best_hash{};
  hash::Hash utxo_set_hash{};
  bool operator==(const Header&) const = default;
};

struct BlockIndexEntry {
  hash::Hash hash{};
  common::Bytes record;  // as stored, normally 80 bytes
  bool operator==(const BlockIndexEntry&) const = default;
};

struct UtxoRecord {
  common::Bytes key;  // the full store key
  common::Bytes value;
  bool operator==(const UtxoRecord&) const = default;
};

// Where the reader pulls bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely. Data that ends first gives common::kUnexpectedEofError; a failing
  // stream gives its own error.
  virtual common::Status read_exact(std::span<std::uint8_t> out) = 0;
};

// Where the writer puts bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual common::Status write(common::ByteSpan bytes) = 0;
};

// A source over bytes in memory (fuzzing, tests). `data` must outlive it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(common::ByteSpan data) : reader_(data) {}
  common::Status read_exact(std::span<std::uint8_t> out) override;

 private:
  common::ByteReader reader_;
};

// A sink that keeps what it is given in `data` (fuzzing, tests, seeds).
class MemorySink final : public ByteSink {
 public:
  common::Status write(common::ByteSpan bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  common::Bytes data;
};

// A gzip file read as its decompressed stream. A file that is not gzip fails on its first read.
class GzipFileSource final : public ByteSource {
 public:
  // Errors: "open <path>: <reason>".
  static common::Result<std::unique_ptr<GzipFileSource>> open(const std::filesystem::path& path);
  ~GzipFileSource() override;
  common::Status read_exact(std::span<std::uint8_t> out) override;

 private:
  explicit GzipFileSource(void* file) : file_(file) {}
  void* file_;  // gzFile; zlib stays in the .cpp
  bool checked_format_ = false;
};

// A gzip file written at the default compression level; the file is created or truncated with
// mode 0666 before the process's file-creation mask. Nothing is complete before close().
class GzipFileSink final : public ByteSink {
 public:
  // Errors: "open <path>: <reason>".
  static common::Result<std::unique_ptr<GzipFileSink>> create(const std::filesystem::path& path);
  ~GzipFileSink() override;
  common::Status write(common::ByteSpan bytes) override;
  // Finishes the gzip stream and closes the file. Once only.
  common::Status close();

 private:
  explicit GzipFileSink(void* file) : file_(file) {}
  void* file_;  // gzFile; null once closed
};

// One CompactSize as read, with the number of bytes it took (1, 3, 5 or 9). Longer forms than a
// value needs are accepted (253, 5, 0 is 5 in 3 bytes).
struct VarInt {
  std::uint64_t value = 0;
  std::size_t consumed = 0;
};
common::Result<VarInt> read_var_int_from(ByteSource& in);

// The magic and the three header fields. Errors: kBadMagicError, read errors.
common::Result<Header> read_header(ByteSource& in);
// n and the n block index entries that follow the header.
common::Result<std::vector<BlockIndexEntry>> read_block_index_entries(ByteSource& in);
// m, then each of the m records handed to `visit` in file order; the first error of `visit` stops
// the read and is returned.
common::Status read_utxo_records(ByteSource& in, const std::function<common::Status(UtxoRecord&&)>& visit);

// The whole file after the magic: header, entries, records (in the order given).
common::Status write_snapshot(ByteSink& out, const Header& header, std::span<const BlockIndexEntry> entries,
                              std::span<const UtxoRecord> records);

// The UTXO set hash, fed record by record.
class UtxoSetHasher {
 public:
  void add(common::ByteSpan key, common::ByteSpan value) {
    sha_.update(key);
    sha_.update(value);
  }
  hash::Hash finish() { return sha_.finish(); }

 private:
  primitives::Sha256 sha_;
};

// The UTXO set hash of `records` in the order given.
hash::Hash utxo_set_hash(std::span<const UtxoRecord> records);

}  // namespace tarvel::ops::snapshot
