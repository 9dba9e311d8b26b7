/*
 * Pins the payload's byte layout, commitment, fee rate and storage. Expected values come from
 * outside the code under test where possible: digests computed in Python, payloads assembled by
 * hand and rates worked out from lengths and costs. The transaction builders pass fake
 * transactions through serialisation and parsing, so they are in the state in which decoding
 * returns them and can be compared directly. The storage test then follows one block hash through
 * absent, stored, deleted, empty and corrupt records, so its steps depend on their order.
 */
#include "tarvel/state/chain/ring_payload.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/murokconsensus/native_tx_test_support.h"
#include "tarvel/state/murokconsensus/tx_checks.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using common::Bytes;
namespace t = muroknative::testing;

// As a peer's bytes parse: the caches of a version-3 transaction are filled from its artifact.
MurokNativeTxV1 as_parsed(const MurokNativeTxV1& tx) {
  auto parsed = muroknative::parse_murok_native_tx(muroknative::serialize_full(tx));
  EXPECT_TRUE(parsed) << parsed.error().message();
  // A failed parse is reported above; returning the input then lets the test go on without
  // dereferencing an error.
  return parsed ? parsed->tx : tx;
}

MurokNativeTxV1 transfer() { return as_parsed(murokconsensus::testing::fake_transfer(900001, 2, 1)); }

std::vector<MurokNativeTxV1> mint_and_transfer() {
  return {as_parsed(murokconsensus::testing::mint_tx(murokconsensus::testing::mint_parts(5000001000).build())),
          transfer()};
}

// A transaction of an older version whose full serialisation is exactly `length` bytes.
MurokNativeTxV1 of_full_length(std::uint64_t length, std::uint64_t fee) {
  MurokNativeTxV1 tx;
  tx.version = 1;
  tx.fee = fee;
  while (muroknative::serialized_full_length(tx) < length) tx.range_proof.push_back(0x5A);
  // The loop stops at the first length not below the target. This catches a target that one added
  // byte jumped over.
  EXPECT_EQ(muroknative::serialized_full_length(tx), length);
  return tx;
}

// Known answers from Python: hashlib.sha256(hashlib.sha256(raw).digest()).hexdigest().
TEST(RingPayload, CommitmentIsTheDoubleSha256OfTheEncodedPayload) {
  EXPECT_EQ(ring_payload_commitment_hex_from_raw(Bytes{0x00}),
            "1406e05881e299367766d313e26c05564ec91bf721d31726bd6e46e60689539a");
  // An empty payload encodes as its count alone, the single byte 0x00, so both functions must give
  // the same digest.
  EXPECT_EQ(ring_payload_commitment_hex({}), ring_payload_commitment_hex_from_raw(Bytes{0x00}));
  EXPECT_EQ(ring_payload_commitment_hex_from_raw(common::as_bytes("ringpayload test bytes")),
            "581ffbc2ab26210c3d9511c23814ca9de91fd36fbb0ae33b3e89231590028be8");
  // Two version-3 transactions (artifacts of 300 and 5 bytes, lengths of 3 and 1 bytes), the
  // payload written out by hand in Python: the commitment hashes the artifacts where they lie.
  std::vector<MurokNativeTxV1> v3(2);
  v3[0].version = 3;
  v3[0].lock_time = 9;
  v3[0].fee = 4321;
  // The bytes run from 0 to 250 and then restart at 0 for the last 49, so a shifted or reordered
  // piece of the artifact would change the digest.
  for (std::size_t i = 0; i < 300; ++i) v3[0].range_proof.push_back(std::uint8_t(i % 251));
  v3[1].version = 3;
  v3[1].fee = 7;
  v3[1].range_proof = {1, 2, 3, 4, 5};
  // The artifacts take 305 of the 346 bytes, and the count and the two lengths take 1 + 3 + 1 = 5,
  // leaving 36 for the other fields of the two transactions.
  EXPECT_EQ(encode_ring_block_payload(v3).size(), 346u);
  EXPECT_EQ(ring_payload_commitment_hex(v3), "0c39448a3d81cd1ab2322cb85b67c7835e4794c37cd5f8d25d90cd01b438346f");
}

TEST(RingPayload, EncodesCountThenLengthPrefixedTransactionsAndDecodesBack) {
  const std::vector<MurokNativeTxV1> txs = mint_and_transfer();
  // Built without the encoder, so that a mistake shared by encoder and decoder cannot pass. A
  // count of 2 is a single CompactSize byte.
  common::ByteWriter expected;
  expected.u8(2);
  for (const MurokNativeTxV1& tx : txs) wire::write_var_bytes(expected, muroknative::serialize_full(tx));
  const Bytes encoded = encode_ring_block_payload(txs);
  EXPECT_EQ(encoded, expected.view());
  auto decoded = decode_ring_block_payload(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, txs);
  // Ties the hash fed span by span to the hash of the assembled bytes.
  EXPECT_EQ(ring_payload_commitment_hex(txs), ring_payload_commitment_hex_from_raw(encoded));
  EXPECT_TRUE(is_payload_coinbase_mint(0, txs[0]));
  // Position and shape must both hold: the mint itself does not count at position 1, nor does a
  // transfer, which has inputs, at position 0.
  EXPECT_FALSE(is_payload_coinbase_mint(1, txs[0]));
  EXPECT_FALSE(is_payload_coinbase_mint(0, txs[1]));
}

TEST(RingPayload, DecodeRefusals) {
  const Bytes one = muroknative::serialize_full(transfer());
  // The count is independent of the number of elements, so a row can declare transactions that are
  // not there.
  auto payload = [](std::uint64_t count, const std::vector<Bytes>& elements) {
    common::ByteWriter out;
    wire::write_compact_size(out, count);
    for (const Bytes& element : elements) wire::write_var_bytes(out, element);
    return out.take();
  };
  // This extra byte lies inside the element's length prefix, while the one added to the other
  // payload follows the last element. They fail with different errors.
  Bytes with_tail = one;
  with_tail.push_back(0);
  Bytes trailing = payload(1, {one});
  trailing.push_back(0);
  // One element of 16,777,217 bytes is declared and none of them follow. The error expected is the
  // size limit's and not the short read's, so the limit must be tested first.
  common::ByteWriter oversized;
  oversized.u8(1);
  wire::write_compact_size(oversized, kMaxRingPayloadTxBytes + 1);
  const struct {
    std::string name;
    Bytes raw;
    std::string text;
  } rows[] = {
      {"count above 10,000", payload(10'001, {}), "too many muroknative txs in payload"},
      {"10,000 declared, none there", payload(10'000, {}), "short varint"},
      {"non-canonical count", {0xFD, 0x01, 0x00}, "non-canonical varint"},
      {"element past the end", {0x01, 0x05, 0x00}, "short varbytes"},
      {"element above 16 MiB", oversized.take(), "varint/varbytes too large"},
      {"element not a transaction", payload(1, {Bytes{0x03, 0x00}}), "bad muroknative tx in payload"},
      {"element longer than its transaction", payload(1, {with_tail}), "bad muroknative tx in payload"},
      {"byte after the last element", trailing, "trailing ring payload bytes"},
  };
  for (const auto& row : rows) {
    auto decoded = decode_ring_block_payload(row.raw);
    ASSERT_FALSE(decoded) << row.name;
    EXPECT_EQ(decoded.error().message(), row.text) << row.name;
  }
  // A count of zero with nothing after it is valid and decodes to an empty list.
  EXPECT_TRUE(decode_ring_block_payload(payload(0, {})));
}

wire::BlockV1 block_with_coinbase_script(std::string_view script) {
  wire::BlockV1 block;
  block.txs.emplace_back().tx_in.emplace_back().script_sig = Bytes(script.begin(), script.end());
  return block;
}

TEST(RingPayload, CommitmentIsFoundAfterTheFirstTagOnly) {
  // The digits mix both cases on purpose: the result has to come back in lower case.
  const std::string digits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Two rows stop one digit short, by ending or by a "g" in the 64th place. In the row with two
  // tags, the "x" after the first one decides, although the second is well formed.
  const struct {
    std::string script;
    std::optional<std::string> found;
  } rows[] = {
      {"ringpayload:" + digits, lower},
      {"miner text ringpayload:" + digits + " and more", lower},
      {"ringpayload:" + digits.substr(0, 63), std::nullopt},
      {"ringpayload:" + digits.substr(0, 63) + "g", std::nullopt},
      {"ringpayload:x ringpayload:" + digits, std::nullopt},
      {"ringpayload " + digits, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(extract_ring_payload_commitment_hex_from_block(block_with_coinbase_script(row.script)), row.found)
        << row.script;
  }
  // A block without transactions, and below it a transaction without inputs, must give nullopt
  // before any script is looked up.
  EXPECT_EQ(extract_ring_payload_commitment_hex_from_block(wire::BlockV1{}), std::nullopt);
  wire::BlockV1 no_input;
  no_input.txs.emplace_back();
  EXPECT_EQ(extract_ring_payload_commitment_hex_from_block(no_input), std::nullopt);
}

// The rate is per 4096 units of virtual weight (cost × 200 + length), the unit the pool orders by;
// an older-version transaction with neither inputs nor outputs costs 2. The mint pays nothing and
// weighs nothing.
TEST(RingPayload, FeeRatePerVirtualWeight) {
  std::vector<MurokNativeTxV1> paid = mint_and_transfer();
  paid[1].fee = 1'000'000;
  // Measured after the fee is set, so that the length is that of the very transaction being rated.
  const std::uint64_t transfer_vweight =
      murokconsensus::cost(paid[1]) * 200 + muroknative::serialized_full_length(paid[1]);
  MurokNativeTxV1 unreadable = of_full_length(500, 9);
  // Its fee of 9 must vanish along with its weight: the row expects 4,096,000 / 3400 = 1204, while
  // counting the fee alone would give 1215.
  unreadable.version = 3;  // an artifact that does not read has no cost and is left out
  // The first row weighs (2 × 200 + 3000) + (2 × 200 + 1001) = 4801, and the 40-byte transaction
  // weighs 2 × 200 + 40 = 440, so 7 × 4096 / 440 rounds down to 65. In the capped row 2^74 / 440
  // is about 4.3 × 10^19, beyond even 64 unsigned bits, so a plain 64-bit calculation would fail
  // it.
  const struct {
    const char* name;
    std::vector<MurokNativeTxV1> txs;
    std::uint64_t rate;
  } rows[] = {
      {"two older transactions", {of_full_length(3000, 1000), of_full_length(1001, 0)}, 4'096'000 / 4801},
      {"one", {of_full_length(40, 7)}, 7 * 4096 / 440},
      {"mint and transfer", paid, 4'096'000'000 / transfer_vweight},
      {"without cost", {of_full_length(3000, 1000), unreadable}, 4'096'000 / 3400},
      {"mint only", {paid[0]}, 0},
      {"capped", {of_full_length(40, std::uint64_t{1} << 62)}, std::uint64_t{0x7FFF'FFFF'FFFF'FFFF}},
      {"nothing", {}, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(ring_payload_fee_rate(row.txs), row.rate) << row.name;
  EXPECT_EQ(4'096'000 / 4801, 853);
}

TEST(RingPayload, StorageKeepsOnlyNonEmptyPayloads) {
  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path(), "filekv");
  const Hash block{0x42};
  const std::vector<MurokNativeTxV1> txs = mint_and_transfer();

  auto absent = load_murok_native_block_payload(db, block);
  // No record is a successful load of nothing: the result holds, and the optional inside it is
  // empty.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(store_murok_native_block_payload(db, txs, block));
  // The record is the bare encoding, with no header or checksum around it, so its bytes can be
  // hashed directly for the commitment.
  EXPECT_EQ(**db.get(dbkeys::ring_block(block)), encode_ring_block_payload(txs));
  auto loaded = load_murok_native_block_payload(db, block);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, txs);

  ASSERT_TRUE(store_murok_native_block_payload(db, {}, block));
  // The record is gone from the store, not merely empty.
  EXPECT_FALSE(*db.get(dbkeys::ring_block(block)));
  // Written directly, because the storing function deletes instead of leaving an empty record. The
  // raw load must treat both alike.
  ASSERT_TRUE(db.put(dbkeys::ring_block(block), Bytes{}));
  EXPECT_FALSE(*load_murok_native_block_payload_raw(db, block));

  EXPECT_FALSE(*murok_native_block_payload_applied(db, block));
  // An empty flag is no more than a missing one; it takes at least one byte to mark the payload as
  // applied.
  ASSERT_TRUE(db.put(dbkeys::ring_applied(block), Bytes{}));
  EXPECT_FALSE(*murok_native_block_payload_applied(db, block));
  ASSERT_TRUE(db.put(dbkeys::ring_applied(block), Bytes{0x01}));
  EXPECT_TRUE(*murok_native_block_payload_applied(db, block));

  // The count says one transaction and nothing follows. A damaged record has to surface as the
  // decoder's error and not pass for an absent payload.
  ASSERT_TRUE(db.put(dbkeys::ring_block(block), Bytes{0x01}));
  auto bad = load_murok_native_block_payload(db, block);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "short varint");
}

}  // namespace
}  // namespace tarvel::chain
