/*
 * Checks the snapshot format in both directions against a stored fixture and against hand-made
 * bytes, all in memory. The helpers rebuild the fixture's content field by field, so the writer is
 * compared with bytes it did not produce, and the reader must then return the same values. The
 * remaining tests cover anchor heights, integer forms, cut input and counts far larger than the
 * data.
 */
#include "tarvel/node/ops/snapshot_file.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/testdata_dir_test_support.h"

namespace tarvel::ops::snapshot {
namespace {

using common::testing::error_of;

// Uses EXPECT because ASSERT cannot return from a function with a result; on failure the empty
// bytes make the calling test fail as well.
common::Bytes fixture_bytes() {
  auto text = common::read_file(std::filesystem::path(TESTDATA_DIR) / "snapshot_4100.bin", 1 << 20);
  EXPECT_TRUE(text) << text.error().message();
  return text ? common::Bytes(text->begin(), text->end()) : common::Bytes{};
}

hash::Hash filled(std::uint8_t byte) {
  hash::Hash hash;
  hash.fill(byte);
  return hash;
}

// The fixture's content, built by the rules of scripts/gen_snapshot_fixture.py.
common::Bytes fixture_record(std::int64_t height) {
  // The parts add up to 32 + 8 + 4 + 4 + 32 = 80 bytes. For height 4100 the first hash is filled
  // with 0x03, the low byte of 4099.
  common::ByteWriter out;
  out.bytes(filled(static_cast<std::uint8_t>(height - 1)));
  out.u64le(static_cast<std::uint64_t>(height)).u32le(0x1D00FFFF).u32le(1700000000u + static_cast<std::uint32_t>(height));
  hash::Hash work{};
  // The work is a 32-byte big-endian number, so a 64-bit value goes into its last eight bytes:
  // 4101 for height 4100.
  common::store_be64(work.data() + 24, static_cast<std::uint64_t>(height + 1));
  out.bytes(work);
  return out.take();
}

common::Bytes utxo_key(std::uint8_t txid_byte, std::uint32_t vout) {
  // 8 + 32 + 4 = 44 bytes. The records in the test below use rising fill bytes, which keeps their
  // keys in ascending order.
  common::ByteWriter key;
  key.text("b2:utxo:").bytes(filled(txid_byte)).u32le(vout);
  return key.take();
}

TEST(SnapshotFile, WriterMatchesTheIndependentFixture) {
  std::vector<BlockIndexEntry> entries;
  // 4100 % 2048 is 4, so the anchor is 4096 and five entries are written, highest first.
  for (std::int64_t height = 4100; height >= anchor_height(4100); --height) {
    entries.push_back({filled(static_cast<std::uint8_t>(height)), fixture_record(height)});
  }
  const std::vector<UtxoRecord> records{
      {utxo_key(0x01, 0), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {utxo_key(0x02, 1), {0, 0, 0, 't', 'a', 'r', 'v', 'e', 'l'}},
  };
  const Header header{4100, filled(0x04), utxo_set_hash(records)};
  EXPECT_EQ(common::to_hex(header.utxo_set_hash), "071bf131feb84d5fcea9fb54f1b06aaa7f78087086e7d50810cc43f789fbc167");
  MemorySink sink;
  ASSERT_TRUE(write_snapshot(sink, header, entries, records));
  EXPECT_EQ(sink.data, fixture_bytes());

  // And the reader gives back what was written.
  MemorySource in(sink.data);
  EXPECT_EQ(read_header(in).value(), header);
  EXPECT_EQ(read_block_index_entries(in).value(), entries);
  std::vector<UtxoRecord> read;
  ASSERT_TRUE(read_utxo_records(in, [&read](UtxoRecord&& record) -> common::Status {
    read.push_back(std::move(record));
    return {};
  }));
  EXPECT_EQ(read, records);
}

// No count or length enters the hash, so an empty set gives plain SHA-256 of empty input.
TEST(SnapshotFile, EmptyUtxoSetHashIsTheHashOfNothing) {
  EXPECT_EQ(common::to_hex(utxo_set_hash({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SnapshotFile, AnchorHeights) {
  // Covers both sides of a multiple: 2047 falls to 0 while 2048 is its own anchor, and 6143, one
  // below 3 × 2048, still falls to 4096.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {100, 0}, {2047, 0}, {2048, 2048}, {4096, 4096},
                                                          {5000, 4096}, {6143, 4096}};
  for (const auto& [height, anchor] : cases) EXPECT_EQ(anchor_height(height), anchor) << height;
}

TEST(ReadVarIntFrom, AcceptsEveryFormLongerOnesIncluded) {
  struct Case {
    common::Bytes bytes;
    std::uint64_t value;
    std::size_t consumed;
  };
  const Case cases[] = {
      {{0x05}, 5, 1},
      {{0xFC}, 252, 1},
      {{0xFD, 0x05, 0x00}, 5, 3},  // longer than needed, still accepted
      {{0xFD, 0xFF, 0xFF}, 0xFFFF, 3},
      {{0xFE, 0x01, 0x00, 0x00, 0x00}, 1, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX, 9},
  };
  for (const Case& c : cases) {
    MemorySource in(c.bytes);
    auto read = read_var_int_from(in);
    ASSERT_TRUE(read) << common::to_hex(c.bytes);
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->consumed, c.consumed);
  }
  // Nothing at all, one of two bytes after 253, and three of eight after 255.
  for (const common::Bytes& cut : {common::Bytes{}, common::Bytes{0xFD, 0x05}, common::Bytes{0xFF, 1, 2, 3}}) {
    MemorySource in(cut);
    auto read = read_var_int_from(in);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(common::kUnexpectedEofError)) << read.error().message();
  }
}

TEST(SnapshotFile, RefusesBadAndCutInput) {
  const common::Bytes good = fixture_bytes();
  // Reads the three parts from one source in file order, as a real reader must, and returns the
  // first error.
  auto read_all_of = [](common::ByteSpan bytes) -> common::Status {
    MemorySource in(bytes);
    if (auto header = read_header(in); !header) return std::unexpected(header.error());
    if (auto entries = read_block_index_entries(in); !entries) return std::unexpected(entries.error());
    return read_utxo_records(in, [](UtxoRecord&&) -> common::Status { return {}; });
  };
  ASSERT_TRUE(read_all_of(good));

  common::Bytes bad_magic = good;
  // Changes only the last magic byte, so a comparison that stopped early would be caught.
  bad_magic[4] = '2';
  EXPECT_EQ(error_of(read_all_of(bad_magic)).message(), "bad snapshot magic");

  // Every cut, inside the header, an entry or a record, is a read error.
  for (std::size_t length : {std::size_t{3}, std::size_t{40}, std::size_t{77}, std::size_t{200}, good.size() - 1}) {
    // 3 ends inside the magic, 40 inside the best hash and 77 right after the header, before the
    // entry count. An entry takes 32 + 1 + 80 = 113 bytes from offset 78, so 200 falls in the
    // second entry's hash. The last cut drops one byte of the final value.
    auto read = read_all_of(common::ByteSpan(good).first(length));
    ASSERT_FALSE(read) << length;
    EXPECT_TRUE(read.error().is(common::kUnexpectedEofError)) << read.error().message();
  }
}

TEST(SnapshotFile, HugeCountsReserveNothing) {
  // Counts and lengths of 2^64-1 over a few bytes of data: the read fails at the end of the data.
  const common::Bytes good = fixture_bytes();
  const std::size_t header_size = 5 + 8 + 32 + 32;
  common::Bytes huge_count(good.begin(), good.begin() + header_size);
  // The first 0xFF announces eight bytes and the other eight are the count, 2^64-1.
  for (int i = 0; i < 9; ++i) huge_count.push_back(0xFF);
  // Each entry made of 0x07 takes 32 bytes of hash, a length of 7 and 7 bytes of record, 40 in
  // all. The 100 bytes hold two entries and the third ends inside its hash.
  huge_count.resize(huge_count.size() + 100, 0x07);
  MemorySource in(huge_count);
  ASSERT_TRUE(read_header(in));
  auto entries = read_block_index_entries(in);
  ASSERT_FALSE(entries);
  EXPECT_TRUE(entries.error().is(common::kUnexpectedEofError));

  // One UTXO record whose key claims 2^64-1 bytes.
  const common::Bytes huge_length{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'b', '2'};
  // The count is 1 and the key has only two bytes behind its length, so the read fails in the
  // first piece.
  MemorySource records(huge_length);
  auto read = read_utxo_records(records, [](UtxoRecord&&) -> common::Status { return {}; });
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(common::kUnexpectedEofError));
}

}  // namespace
}  // namespace tarvel::ops::snapshot
