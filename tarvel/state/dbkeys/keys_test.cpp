/*
 * Pins the exact bytes of the database keys by turning what the key builders return into hex and
 * comparing it with literals held in the test. A record is found again only under the same bytes,
 * so a changed prefix, field order or byte order has to show up here. The first case covers three
 * keys and their sizes; the second runs a table of further builders, then the fixed keys.
 */
#include "tarvel/state/dbkeys/keys.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tarvel::dbkeys {
namespace {

TEST(DbKeys, PinnedLayouts) {
  hash::Hash h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = std::uint8_t(i);
  const std::string hash_hex = common::to_hex(h);
  // The output index is stored low byte first, so 0x01020304 ends the key as 04 03 02 01, while
  // the height in the undo key below is high byte first.
  EXPECT_EQ(common::to_hex(utxo(h, 0x01020304)), "62323a7574786f3a" + hash_hex + "04030201");
  EXPECT_EQ(common::to_hex(undo(0x0102030405060708, h)), "62323a75643a" "0102030405060708" + hash_hex);
  EXPECT_EQ(common::to_hex(legacy_undo(h)), "62323a756e646f3a" + hash_hex);
  EXPECT_EQ(utxo(h, 0).size(), 44u);
  // Six prefix bytes, eight of height and 32 of hash make 46.
  EXPECT_EQ(undo(0, h).size(), 46u);
  EXPECT_EQ(legacy_undo(h).size(), 40u);
}

// Hex of every family prefix written out by hand from its ASCII text, so a renamed family or a
// swapped field order fails here.
TEST(DbKeys, NativeAndChainFamilies) {
  hash::Hash h;
  // Bytes A0 to BF share no value with the number's 01 to 08, so a hash and a number in swapped
  // places cannot match.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = std::uint8_t(0xA0 + i);
  const std::string hash_hex = common::to_hex(h);
  // High byte first makes the bytewise order of keys follow the numeric order of non-negative
  // numbers.
  const std::string number_hex = "0102030405060708";
  const std::uint64_t number = 0x0102030405060708;
  const struct {
    common::Bytes key;
    std::string hex;
  } cases[] = {
      {out(number), "62323a6f75743a" + number_hex},
      {out_meta(number), "62323a6f75746d6574613a" + number_hex},
      {out_commitment(h), "62323a6f7574633a" + hash_hex},
      {key_image(h), "62323a6b693a" + hash_hex},
      {native_undo(h), "62323a756e646f32313a" + hash_hex},
      {block_index(h), "62323a62693a" + hash_hex},
      {canon(std::int64_t(number)), "62323a63616e6f6e3a" + number_hex},
      {raw_block(std::int64_t(number), h), "62323a72623a" + number_hex + hash_hex},
      {legacy_block(h), "62323a626c6b3a" + hash_hex},
      {tx_index(h), "62323a7478693a" + hash_hex},
      {fee_rate_height(std::int64_t(number)), "62323a666565726174653a" + number_hex},
      {ring_fee_rate_height(std::int64_t(number)), "62323a72696e67666565726174653a" + number_hex},
      {ring_vweight_fee_rate_height(std::int64_t(number)), "62323a72696e677677666565726174653a" + number_hex},
      {ring_block(h), "62323a72696e67626c6b3a" + hash_hex},
      {ring_applied(h), "62323a72696e676170706c6965643a" + hash_hex},
      {ring_tx_index(h), "62323a72696e677478693a" + hash_hex},
      {ring_reorg(h), "62323a72696e6772656f72673a" + hash_hex},
      {invalid_block(h), "62323a696e76616c69643a" + hash_hex},
  };
  for (const auto& c : cases) EXPECT_EQ(common::to_hex(c.key), c.hex);
  EXPECT_EQ(common::to_hex(common::as_bytes(kOutCountKey)), "62323a6f7574636f756e74");
  EXPECT_EQ(common::to_hex(common::as_bytes(kOutCommitmentIndexBuiltKey)), "62323a6f7574633a696e6465782d6275696c74");
  EXPECT_EQ(common::to_hex(common::as_bytes(kHeadKey)), "62323a6d6574613a68656164");
  EXPECT_EQ(common::to_hex(common::as_bytes(kDbVersionKey)), "62323a6d6574613a6462766572");
  EXPECT_EQ(common::to_hex(common::as_bytes(kBranchSwitchKey)), "62323a6d6574613a737769746368");
  EXPECT_EQ(common::to_hex(common::as_bytes(kNativeHeightKey)), "62323a6d6574613a6e6174697665686569676874");
  // Lengths the readers rely on: the index-built marker is told from hash entries by its length.
  EXPECT_EQ(out(0).size(), kOutKeySize);
  // The marker starts with the same eight bytes, "b2:outc:", as a hash entry: 8 + 32 gives 40, 8 +
  // 11 gives 19.
  EXPECT_EQ(out_commitment(h).size(), 40u);
  EXPECT_EQ(kOutCommitmentIndexBuiltKey.size(), 19u);
}

}  // namespace
}  // namespace tarvel::dbkeys
