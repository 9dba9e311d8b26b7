#include "tarvel/state/dbkeys/keys.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tarvel::dbkeys {
namespace {

TEST(DbKeys, PinnedLayouts) {
  hash::Hash h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = std::uint8_t(i);
  const std::string hash_hex = common::to_hex(h);
  EXPECT_EQ(common::to_hex(utxo(h, 0x01020304)), "62323a7574786f3a" + hash_hex + "04030201");
  EXPECT_EQ(common::to_hex(undo(0x0102030405060708, h)), "62323a75643a" "0102030405060708" + hash_hex);
  EXPECT_EQ(common::to_hex(legacy_undo(h)), "62323a756e646f3a" + hash_hex);
  EXPECT_EQ(utxo(h, 0).size(), 44u);
  EXPECT_EQ(undo(0, h).size(), 46u);
  EXPECT_EQ(legacy_undo(h).size(), 40u);
  EXPECT_EQ(common::to_hex(raw_block(0x0102030405060708, h)), "62323a72623a" "0102030405060708" + hash_hex);
  EXPECT_EQ(common::to_hex(legacy_block(h)), "62323a626c6b3a" + hash_hex);
  EXPECT_EQ(raw_block(0, h).size(), 46u);
  EXPECT_EQ(legacy_block(h).size(), 39u);
}

}  // namespace
}  // namespace tarvel::dbkeys
