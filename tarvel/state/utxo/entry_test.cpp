/*
 * Pins the stored byte layouts of entries and undo records and the error text for malformed input.
 * Layout tests compare against literal hex, because a round trip alone would still pass if encoder
 * and decoder changed in the same way. The decode tables build their input from hex pieces, which
 * lets a row cut or alter one part.
 */
#include "tarvel/state/utxo/entry.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tarvel::utxo {
namespace {

using common::Bytes;

// Dereferences the result unchecked, so the text has to be valid hex.
Bytes unhex(std::string_view text) { return *common::from_hex(text); }

// The value -2 shows the two's-complement form, and the height has eight different bytes so that a
// wrong byte order shows. A script of 253 bytes is the shortest whose length takes three bytes, fd
// fd 00; substr(16, 6) skips the 8 value bytes to reach it.
TEST(EntryCodec, PinnedLayoutRoundTrips) {
  const Entry entry{{-2, {0x51, 0x52}}, 0x0102030405060708, true};
  const Bytes encoded = encode_entry(entry);
  EXPECT_EQ(common::to_hex(encoded), "feffffffffffffff" "025152" "0807060504030201" "01");
  EXPECT_EQ(*decode_entry(encoded), entry);
  const Entry long_script{{7, Bytes(253, 0xAA)}, 3, false};
  EXPECT_EQ(common::to_hex(encode_entry(long_script)).substr(16, 6), "fdfd00");
  EXPECT_EQ(*decode_entry(encode_entry(long_script)), long_script);
}

// Seventeen bytes pass the first length check, then leave 8 for the 9 bytes of height and flag,
// hence "short meta". The length fd0100 spells 1 in three bytes where one would do, and is
// refused.
TEST(EntryCodec, DecodeTable) {
  const std::string value = "0500000000000000";
  const std::string height = "0900000000000000";
  struct Case { std::string name, hex; std::optional<Entry> entry; std::string error; };
  const Case cases[] = {
      {"empty_script_flag_2", value + "00" + height + "02", Entry{{5, {}}, 9, false}, ""},
      {"flag_1", value + "00" + height + "01", Entry{{5, {}}, 9, true}, ""},
      {"flag_ff", value + "00" + height + "ff", Entry{{5, {}}, 9, false}, ""},
      {"trailing_ignored", value + "0151" + height + "01" + "abcd", Entry{{5, {0x51}}, 9, true}, ""},
      {"cut_to_17", value + "00" + height, std::nullopt, "short meta"},
      {"16_bytes", value + "00" + height.substr(0, 14), std::nullopt, "short utxo entry"},
      {"script_past_end", value + "09" + height, std::nullopt, "short script"},
      {"non_canonical_length", value + "fd0100" + "51" + height + "00", std::nullopt, "non-canonical varint"},
      {"meta_short_after_script", value + "0251" + "52" + height.substr(0, 14) + "00", std::nullopt, "short meta"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_entry(unhex(c.hex));
    if (c.entry) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.entry) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    }
  }
}

// The prefixes are entry sizes: 8 + 1 + 1 + 9 = 19 (0x13) with a one-byte script, 18 (0x12) with
// none. The vout 0x01000000 is stored as 00000001, which fixes its byte order.
TEST(UndoCodec, PinnedLayoutRoundTrips) {
  hash::Hash txid;
  txid.fill(0x11);
  const std::vector<UndoItem> items = {{txid, 2, {{5, {0x51}}, 9, true}}, {txid, 0x01000000, {{1, {}}, 0, false}}};
  const Bytes encoded = encode_undo(items);
  const std::string txid_hex = common::to_hex(txid);
  EXPECT_EQ(common::to_hex(encoded), "02" + txid_hex + "02000000" + "13" + common::to_hex(encode_entry(items[0].entry)) +
                                         txid_hex + "00000001" + "12" + common::to_hex(encode_entry(items[1].entry)));
  EXPECT_EQ(*decode_undo(encoded), items);
  EXPECT_EQ(common::to_hex(encode_undo({})), "00");
  EXPECT_TRUE(decode_undo(unhex("00"))->empty());
}

// A head is 36 bytes and the entry 18, so a prefix of 13 asks for one byte too many and 10 passes
// on just 16. The huge count has no bytes behind it and fails at the first item.
TEST(UndoCodec, DecodeErrors) {
  const std::string head = std::string(64, 'a') + "02000000";
  const std::string entry = "0500000000000000" "00" "0900000000000000" "01";
  struct Case { std::string name, hex, error; };
  const Case cases[] = {
      {"empty", "", "short varint"},
      {"count_beyond_items", "02" + head + "12" + entry, "short undo item"},
      {"huge_count", "ffffffffffffffffff", "short undo item"},
      {"item_head_35_bytes", "01" + head.substr(0, 70), "short undo item"},
      {"entry_length_missing", "01" + head, "short varint"},
      {"entry_past_end", "01" + head + "13" + entry, "short undo entry"},
      {"entry_error_passes", "01" + head + "10" + entry.substr(0, 32), "short utxo entry"},
      {"trailing", "01" + head + "12" + entry + "00", "trailing undo bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_undo(unhex(c.hex));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::utxo
