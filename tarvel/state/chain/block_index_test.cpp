/*
 * Pins the stored bytes of block index records and transaction locations, and checks the work and
 * fee-rate arithmetic built on them. The expected bytes are written out as hex instead of being
 * produced by the encoder, so a layout change fails here even when encoding and decoding still
 * agree. The cumulative work test uses a real store in a temporary directory and rewrites one
 * parent key to move from missing to valid to malformed.
 */
#include "tarvel/state/chain/block_index.h"
#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/tx_location.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/state/chain/cum_work.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chain {
namespace {

using common::testing::error_of;

// The record laid out by hand from the field table (height and the two u32 fields little-endian,
// cumulative work big-endian). The work of bits 0x1d00ffff, 2^256 / (0xffff·2^208 + 1), is the
// well-known 0x100010001.
TEST(BlockIndexRecord, KnownAnswerAndRoundTrip) {
  BlockIndex record;
  for (std::size_t i = 0; i < 32; ++i) record.prev[i] = std::uint8_t(i + 1);
  // Every byte differs, so the expected hex shows the byte order.
  record.height = 0x0102030405060708;
  record.bits = 0x1D00FFFF;
  record.time = 0x65000000;
  record.cum_work = cum_work_bytes(pow::work_from_bits(0x1D00FFFF));
  const std::string expected =
      "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20" "0807060504030201" "ffff001d" "00000065"
      "0000000000000000000000000000000000000000000000000000000100010001";
  EXPECT_EQ(common::to_hex(encode_bi(record)), expected);

  Hash key;
  key.fill(0xEE);
  auto decoded = decode_bi(encode_bi(record), key);
  ASSERT_TRUE(decoded);
  // The hash is not among the encoded bytes; decode_bi fills it from the key it is given, so the
  // original needs the same value before the two can be equal.
  record.hash = key;
  EXPECT_EQ(*decoded, record);
  // Empty, one byte short and one byte long: the length must match exactly.
  for (std::size_t length : {0u, 79u, 81u}) {
    EXPECT_EQ(error_of(decode_bi(common::Bytes(length), key)).message(), "bad bi length") << length;
  }
}

TEST(BlockIndexRecord, CumulativeWork) {
  EXPECT_EQ(cum_work_value(cum_work_bytes(pow::BigInt(0x100010001))), pow::BigInt(0x100010001));
  EXPECT_EQ(cum_work_bytes(0), CumWork{});
  // Only the low 256 bits are kept.
  EXPECT_EQ(cum_work_bytes((pow::BigInt(1) << 256) + 5), cum_work_bytes(5));
  CumWork small = cum_work_bytes(0xFF), large = cum_work_bytes(0x100);
  EXPECT_LT(small, large);  // byte order is numeric order

  common::testing::TempDir dir;
  auto db = store::open_with_backend(dir.path(), "filekv", 0, "");
  ASSERT_TRUE(db);
  EXPECT_EQ(*cum_work_from_prev(*db, 0x1D00FFFF, Hash{}), cum_work_bytes(0x100010001));
  Hash parent;
  parent.fill(0x11);
  EXPECT_EQ(error_of(cum_work_from_prev(*db, 0x1D00FFFF, parent)).message(), "missing prev bi");
  // Only the cumulative work matters to the sum; the other fields keep their defaults, the zero
  // prev included.
  BlockIndex parent_record;
  parent_record.cum_work = cum_work_bytes(1000);
  ASSERT_TRUE(db->put(dbkeys::block_index(parent), encode_bi(parent_record)));
  EXPECT_EQ(*cum_work_from_prev(*db, 0x1D00FFFF, parent), cum_work_bytes(1000 + 0x100010001));
  ASSERT_TRUE(db->put(dbkeys::block_index(parent), common::Bytes(79)));
  EXPECT_EQ(error_of(cum_work_from_prev(*db, 0x1D00FFFF, parent)).message(), "bad bi length");
}

TEST(TxLocation, KnownAnswerAndLength) {
  TxLocation location;
  location.block_hash.fill(0xAB);
  location.position = 0x01020304;
  location.height = 0x05060708090A0B0C;
  // The two numbers differ in byte order: the position is stored little-endian and the height
  // big-endian. With the hash that makes 32 + 4 + 8 = 44 bytes, so 43 and 45 are refused below.
  EXPECT_EQ(common::to_hex(encode_tx_location(location)),
            "abababababababababababababababababababababababababababababababab" "04030201" "05060708090a0b0c");
  EXPECT_EQ(decode_tx_location(encode_tx_location(location)), location);
  EXPECT_EQ(decode_tx_location(common::Bytes(43)), std::nullopt);
  EXPECT_EQ(decode_tx_location(common::Bytes(45)), std::nullopt);
}

TEST(BlockIndexRecord, FeeRate) {
  const struct {
    std::int64_t fees;
    std::uint32_t weight;
    std::int64_t rate;
  } cases[] = {
      {1000, 0, 1'024'000},  // a vsize of 0 counts as 1
      {1000, 5, 512'000},    // (5 + 3) / 4 = 2
      {1000, 4000, 1024},
      {7, 4001, 7 * 1024 / 1001},
      {-3, 8, -1536},
  };
  // Traced for weight 4001: (4001 + 3) / 4 = 1001, and 7168 / 1001 truncates to 7. Negative fees
  // keep their sign: weight 8 gives vsize 2, and -3072 / 2 = -1536.
  for (const auto& c : cases) EXPECT_EQ(block_fee_rate(c.fees, c.weight), c.rate) << c.fees << " " << c.weight;
}

}  // namespace
}  // namespace tarvel::chain
