/*
 * Pins the byte layout of the data file and the error for each kind of damage. One test compares
 * an encoded map with hand-written hex and decodes it back; the other feeds broken files to the
 * decoder and checks the exact message.
 */
#include "tarvel/state/store/filekv_format.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tarvel::store {
namespace {

using common::Bytes;

// Dereferences without a check, so the text must be valid hex.
Bytes unhex(std::string_view text) { return *common::from_hex(text); }

const std::string kMagicHex = "74766c666b76310a";  // "tvlfkv1\n"

TEST(FileKvFormat, PinnedLayoutRoundTrips) {
  // The entries cover an ordinary value, an empty one and one of 253 bytes, the smallest length
  // that no longer fits a single CompactSize byte: it becomes fd followed by 253 in two
  // little-endian bytes, fd00.
  const KvMap map = {{{0x62, 0x32}, {0x01, 0x02, 0x03}}, {{0x62, 0x33}, {}}, {{0xff}, Bytes(253, 0xaa)}};
  const Bytes encoded = encode_filekv(map);
  const std::string expected = kMagicHex + "03" + "026232" + "03010203" + "026233" + "00" + "01ff" + "fdfd00" +
                               common::to_hex(Bytes(253, 0xaa));
  EXPECT_EQ(common::to_hex(encoded), expected);
  auto decoded = decode_filekv(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, map);
  EXPECT_EQ(common::to_hex(encode_filekv({})), kMagicHex + "00");
  EXPECT_TRUE(decode_filekv({})->empty());
}

TEST(FileKvFormat, RefusesDamagedFiles) {
  struct Case { std::string name, hex, error; };
  // Each row breaks one rule. For instance, fd0100 spells the count 1 in the three-byte form, and
  // 0561 announces a five-byte key with one byte left. The huge count fails at the first missing
  // key length.
  const Case cases[] = {
      {"bad_magic", "74766c666b76320a00", "filekv: bad magic"},
      {"short_magic", "74766c", "filekv: bad magic"},
      {"missing_count", kMagicHex, "short varint"},
      {"non_canonical_count", kMagicHex + "fd0100", "non-canonical varint"},
      {"count_beyond_entries", kMagicHex + "02" + "016100", "short varint"},
      {"huge_count", kMagicHex + "ff" + "ffffffffffffffff", "short varint"},
      {"key_past_end", kMagicHex + "01" + "0561", "filekv: short key"},
      {"value_length_missing", kMagicHex + "01" + "0161", "short varint"},
      {"value_past_end", kMagicHex + "01" + "0161" + "0262", "filekv: short value"},
      {"duplicate_key", kMagicHex + "02" + "016100" + "016100", "filekv: keys out of order"},
      {"descending_keys", kMagicHex + "02" + "016200" + "016100", "filekv: keys out of order"},
      {"trailing", kMagicHex + "01" + "016100" + "00", "filekv: trailing bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_filekv(unhex(c.hex));
    // Stops the test here, since a successful decode has no error to read below.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::store
