/*
 * Feeds hand-built witness extensions and transactions to the key image readers and to the
 * transparent gate, and compares exact error texts, since the order of the checks decides which
 * error wins. Small builders make the inputs: one writes records in the given order without
 * judging them, the others make a coinbase and a spending transaction. The tests go from a single
 * extension to a whole block and end with the gate.
 */
#include "tarvel/state/chain/ring_key_images.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/witness_test_util.h"

namespace tarvel::chain {
namespace {

using common::Bytes;

Bytes records(const std::vector<std::pair<std::uint16_t, Bytes>>& list) {
  common::ByteWriter out;
  for (const auto& [type, value] : list) wire::write_tlv(out, type, value);
  return out.take();
}

std::string error_of(const common::Result<std::vector<hash::Hash>>& result) {
  return result ? "ok" : result.error().message();
}

TEST(RingKeyImages, WitnessExtensionRefusals) {
  std::vector<std::pair<std::uint16_t, Bytes>> many;
  // Types run from 0 to 64 with empty values. The 64-record row drops the last one, type 64, whose
  // empty value would otherwise reach the ring check; in the 65-record row the count refuses it
  // first.
  for (std::uint16_t type = 0; type < 65; ++type) many.emplace_back(type, Bytes{});
  Bytes cut_length = records({{1, Bytes(4, 0)}});
  // The record was 2 + 1 + 4 = 7 bytes. Its length still says 4, but only 3 value bytes remain.
  cut_length.pop_back();
  // Type (2 bytes) and a 5-byte length prefix around the value.
  Bytes largest = records({{1, Bytes(kMaxWitnessExtBytes - 7, 0)}});
  // 255,994 value bytes and 7 bytes of prefix make 256,001, one above the limit.
  Bytes one_over = records({{1, Bytes(kMaxWitnessExtBytes - 6, 0)}});
  const struct {
    std::string name;
    Bytes ext;
    std::string text;
  } rows[] = {
      {"largest", largest, "ok"},
      {"one byte over", one_over, "tlv too large"},
      {"64 records", Bytes(records(std::vector(many.begin(), many.end() - 1))), "ok"},
      {"65 records", records(many), "too many tlvs"},
      {"type cut", Bytes{0x40}, "malformed ring extension"},
      {"value past the end", cut_length, "malformed ring extension"},
      {"duplicate type", records({{64, wire::testing::valid_ring()}, {64, wire::testing::valid_ring()}}),
       "duplicate tlv type"},
      {"bad ring", records({{64, Bytes{0x01}}}), ""},
  };
  for (const auto& row : rows) {
    const auto found = collect_ring_key_images_from_witness_ext(row.ext);
    // An empty text stands for a failure whose wording belongs to the ring check, so only the
    // refusal is asserted.
    if (row.text.empty()) {
      EXPECT_FALSE(found) << row.name;  // the hybrid ring check's own error
    } else {
      EXPECT_EQ(error_of(found), row.text) << row.name;
    }
  }
  EXPECT_EQ(largest.size(), kMaxWitnessExtBytes);
  // The unknown type 1 ahead of the ring must be passed over without ending the walk.
  auto found = collect_ring_key_images_from_witness_ext(records({{1, {0x05}}, {64, wire::testing::valid_ring()}}));
  ASSERT_TRUE(found);
  hash::Hash key_image;
  key_image.fill(0x07);
  EXPECT_EQ(*found, std::vector<hash::Hash>{key_image});
}

wire::TxV1 coinbase() {
  wire::TxV1 tx;
  tx.version = 1;
  tx.tx_in.emplace_back().previous_out_point.index = 0xFFFFFFFF;
  return tx;
}

wire::TxV1 spending(std::vector<Bytes> exts, std::int32_t version = 2) {
  wire::TxV1 tx;
  tx.version = version;
  for (Bytes& ext : exts) {
    wire::TxIn& in = tx.tx_in.emplace_back();
    // A non-zero previous hash keeps the transaction from having coinbase shape, so its inputs are
    // examined.
    in.previous_out_point.hash = hash::Hash{0x01};
    in.witness_ext = std::move(ext);
  }
  return tx;
}

TEST(RingKeyImages, BlockCollectionNamesPositionsAndRefusesDuplicates) {
  const Bytes ring = records({{64, wire::testing::valid_ring()}});
  const Bytes other = records({{64, wire::testing::ring_witness(2, 0x08, {{0x01}, {0x01, 0x02}}, {0xEE})}});
  wire::TxV1 ringed_coinbase = coinbase();
  // The coinbase carries the same ring as the last transaction below. Were it read, the call would
  // fail with a duplicate instead of returning two key images.
  ringed_coinbase.tx_in[0].witness_ext = ring;

  auto found = collect_ring_key_images(std::vector{ringed_coinbase, spending({{}, other}), spending({ring})});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  // The order follows the transactions, not the key image values: 0x08 comes before 0x07.
  EXPECT_EQ((*found)[0][0], 0x08);
  EXPECT_EQ((*found)[1][0], 0x07);

  EXPECT_EQ(error_of(collect_ring_key_images(std::vector{coinbase(), spending({ring}), spending({ring})})),
            "duplicate keyimage in block");
  // The empty extension at input 0 is skipped but keeps its index, so the fault is reported at
  // in=1. The single byte 0x40 is half of a two-byte type.
  EXPECT_EQ(error_of(collect_ring_key_images(std::vector{coinbase(), spending({{}, Bytes{0x40}})})),
            "ring ext invalid (tx=1 in=1): malformed ring extension");
}

TEST(RingKeyImages, TransparentGateAdmitsOnlyALeadingCoinbase) {
  EXPECT_TRUE(reject_legacy_transparent_block(std::vector{coinbase()}));
  // In the second row the coinbase sits at position 1, but the gate has already stopped at the
  // spending transaction in position 0.
  const struct {
    std::vector<wire::TxV1> txs;
    std::string text;
  } rows[] = {
      {{coinbase(), spending({{}}, 5)},
       "transparent tx[1]: transparent non-coinbase tx rejected on muroknative verified path: transparent tx "
       "version=5; use Murok-v3 native payload"},
      {{spending({{}}, 2), coinbase()},
       "transparent tx[0]: transparent non-coinbase tx rejected on muroknative verified path: transparent tx "
       "version=2; use Murok-v3 native payload"},
  };
  for (const auto& row : rows) {
    const common::Status gate = reject_legacy_transparent_block(row.txs);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().message(), row.text);
    EXPECT_TRUE(gate.error().is(kTransparentTxRejectedError));
  }
}

}  // namespace
}  // namespace tarvel::chain
