/*
 * Tests block serialization, weight and parse failures, and that a declared count can't force a
 * large allocation. Small builders make either a whole valid block or a valid header followed by a
 * chosen count or raw bytes, so that each failure comes from the part after the header.
 */
#include "tarvel/protocol/wire/block.h"

#include <gtest/gtest.h>

#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/protocol/wire/largest_allocation_test.h"

namespace tarvel::wire {
namespace {

using common::ByteWriter;
using common::Bytes;

// The tag goes into the previous hash, the script, the output value and any witness, so
// transactions with different tags never compare equal and a mix-up in order is noticed.
TxV1 simple_tx(std::uint8_t tag, bool witness) {
  TxV1 tx;
  tx.version = 1;
  TxIn in;
  in.previous_out_point.hash.fill(tag);
  in.script_sig = {tag};
  if (witness) in.witness = {{tag, tag}};
  tx.tx_in.push_back(in);
  tx.tx_out.push_back(TxOut{tag, {0x51}});
  return tx;
}

BlockV1 sample_block() {
  BlockV1 block;
  block.header.version = 1;
  block.header.bits = 0x1F00FFFF;
  block.header.time = 12345;
  block.txs = {simple_tx(1, false), simple_tx(2, true)};
  return block;
}

// No transactions follow the count, so a nonzero count that passes its own checks fails at the
// first transaction.
Bytes header_and_count(std::uint64_t count) {
  ByteWriter w;
  w.bytes(sample_block().header.serialize());
  write_compact_size(w, count);
  return w.take();
}

// Takes raw bytes so that a test can spell count encodings that write_compact_size isn't asked to
// produce.
Bytes after_header(std::initializer_list<std::uint8_t> tail) {
  ByteWriter w;
  w.bytes(sample_block().header.serialize()).bytes(Bytes(tail));
  return w.take();
}

TEST(BlockV1, RoundTripsWithWitnessTransactions) {
  const BlockV1 block = sample_block();
  const Bytes bytes = block.serialize();
  auto parsed = parse_block_v1(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, block);
  // Index 1 is the transaction built with a witness; its single item shows that the witness form
  // was written and read back.
  EXPECT_EQ(parsed->txs[1].tx_in[0].witness.size(), 1u);
}

TEST(BlockV1, EmptyBlockIsHeaderAndZeroCount) {
  auto parsed = parse_block_v1(header_and_count(0));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->txs.empty());
  EXPECT_EQ(parsed->header, sample_block().header);
}

TEST(BlockV1, Weight) {
  BlockV1 legacy;
  legacy.txs = {simple_tx(1, false)};
  const std::size_t length = legacy.txs[0].serialize(false).size();
  // Without witness data each transaction byte weighs four units, like the 80 header bytes and the
  // one count byte that make up the 81.
  EXPECT_EQ(legacy.weight(), 4 * (81 + length));

  const BlockV1 block = sample_block();
  EXPECT_EQ(block.weight(), 4 * 81 + block.txs[0].weight() + block.txs[1].weight());
}

TEST(ParseBlockV1, Errors) {
  Bytes trailing = sample_block().serialize();
  trailing.push_back(0x00);
  Bytes truncated_tx = header_and_count(1);
  // Nine bytes are too few for a transaction, so its own error must come through the block parser
  // unchanged.
  truncated_tx.insert(truncated_tx.end(), 9, 0x01);
  struct Case { std::string name; Bytes bytes; std::string error; };
  // FD 10 00 spells 16 in the three-byte form although one byte would do, and a lone FE announces
  // four bytes that don't follow. The counts 20,000 and 20,001 sit on either side of the limit:
  // the first passes it and fails only because no transaction bytes remain.
  const Case cases[] = {
      {"eighty_bytes", Bytes(80, 0), "short block"},
      {"too_many_txs", header_and_count(20'001), "too many txs"},
      {"twenty_thousand_pass_the_count_check", header_and_count(20'000), "short tx"},
      {"count_not_canonical", after_header({0xFD, 0x10, 0x00}), "non-canonical varint"},
      {"count_short", after_header({0xFE}), "short varint"},
      {"tx_error_unchanged", truncated_tx, "short tx"},
      {"missing_tx", header_and_count(1), "short tx"},
      {"trailing", trailing, "trailing bytes in block"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_block_v1(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.error) << c.name;
  }
}

TEST(ParseBlockV1, DeclaredCountsDoNotDriveReservations) {
  // A tiny message declaring 20,000 transactions, the first of which declares 5,000 inputs: the
  // parsers may reserve only what the remaining bytes can hold.
  ByteWriter w;
  w.bytes(header_and_count(20'000)).u32le(1);
  write_compact_size(w, 5000);
  w.bytes(Bytes(60, 0));
  // The probe starts after the message is built, so that the limit below concerns the parse. Room
  // for 20,000 transactions would exceed 4096 bytes even at one byte each.
  testing::LargestAllocation probe;
  auto parsed = parse_block_v1(w.view());
  ASSERT_FALSE(parsed);
  EXPECT_LT(probe.bytes(), 4096u);
}

}  // namespace
}  // namespace tarvel::wire
