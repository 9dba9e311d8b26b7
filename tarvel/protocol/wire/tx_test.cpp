/*
 * Tests the transaction code in both directions. Sample transactions without witness data, with
 * items and with an extension alone are written, measured and parsed back, and the legacy layout
 * is held against exact hex. Other tests join hand-made sections into byte strings, mostly to cut
 * short or overstate one section and pin the error that comes out. Those strings rely on the
 * parser's reading order, so a change to the layout or to the order of checks shows up here first.
 */
#include "tarvel/protocol/wire/tx.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire {
namespace {

using common::ByteWriter;
using common::Bytes;

// Takes 73 bytes in legacy form: version 4, input count 1, input 44, output count 1, outputs 10
// and 9, lock time 4.
TxV1 legacy_tx() {
  TxV1 tx;
  tx.version = 2;
  TxIn in;
  in.previous_out_point.hash.fill(0x11);
  in.previous_out_point.index = 7;
  in.script_sig = {0x01, 0x02, 0x03};
  in.sequence = 0xFFFFFFFE;
  tx.tx_in.push_back(in);
  tx.tx_out.push_back(TxOut{1234, {0x51}});
  // A negative value and an empty script cover the signed conversion and the zero-length field.
  tx.tx_out.push_back(TxOut{-1, {}});
  tx.lock_time = 99;
  return tx;
}

TxV1 witness_tx() {
  TxV1 tx = legacy_tx();
  // The items cover three lengths: one byte, zero, and 300, which no longer fits a one-byte length
  // prefix.
  tx.tx_in[0].witness = {{0xAA}, {}, Bytes(300, 0xBB)};
  tx.tx_in[0].witness_ext = {0x30, 0x00, 0x00};
  TxIn second;
  second.script_sig = {};
  tx.tx_in.push_back(second);  // no witness: written as an empty item list and a 0x00 extension
  return tx;
}

// An extension alone, without witness items, is witness data too.
TxV1 extension_only_tx() {
  TxV1 tx = legacy_tx();
  tx.tx_in[0].witness_ext = {0x30, 0x00, 0x00};
  return tx;
}

TEST(TxV1, RoundTripsBothForms) {
  for (const TxV1& tx : {legacy_tx(), witness_tx(), extension_only_tx()}) {
    for (bool with_witness : {false, true}) {
      const Bytes bytes = tx.serialize(with_witness);
      EXPECT_EQ(bytes.size(), tx.serialized_size(with_witness));
      auto parsed = parse_tx_v1(bytes);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->used, bytes.size());
      // The legacy form drops witness data, so a transaction that had some cannot come back equal;
      // the parsed copy must then report no witness at all.
      if (with_witness || !tx.has_witness()) {
        EXPECT_EQ(parsed->tx, tx);
      } else {
        EXPECT_FALSE(parsed->tx.has_witness());
      }
      // Holds even where the witness was dropped, because the id is taken from the legacy form in
      // either case.
      EXPECT_EQ(parsed->tx.txid(), tx.txid());
    }
  }
}

TEST(TxV1, LegacyLayout) {
  const Bytes bytes = legacy_tx().serialize(true);  // no witness data: legacy even with the flag
  // The pieces follow the layout field by field, low byte first: 1234 is 0x04D2 and appears as
  // d204 with six zero bytes after it, and the value -1 is sixteen f digits.
  EXPECT_EQ(common::to_hex(bytes),
            "02000000" "01" + std::string(64, '1') + "07000000" "03010203" "feffffff"
            "02" "d204000000000000" "0151" "ffffffffffffffff" "00" "63000000");
  EXPECT_EQ(legacy_tx().txid(), hash::hash256d(bytes));
}

TEST(TxV1, WitnessFormMarkerAndWeight) {
  const TxV1 tx = witness_tx();
  const Bytes full = tx.serialize(true);
  // The marker and flag come straight after the four version bytes.
  EXPECT_EQ(full[4], 0x00);
  EXPECT_EQ(full[5], 0x01);
  EXPECT_TRUE(tx.has_witness());
  EXPECT_TRUE(extension_only_tx().has_witness());
  EXPECT_FALSE(legacy_tx().has_witness());
  const Bytes legacy = tx.serialize(false);
  EXPECT_EQ(tx.weight(), 3 * legacy.size() + full.size());
  // Without witness data both forms have the same length, so the factors 3 and 1 add up to 4.
  EXPECT_EQ(legacy_tx().weight(), 4 * legacy_tx().serialize(false).size());
  EXPECT_EQ(tx.txid(), hash::hash256d(legacy));
}

TEST(TxV1, AllEmptyWitnessFormParsesAndReserializesLegacy) {
  TxV1 tx = legacy_tx();
  ByteWriter w;
  w.u32le(2).u8(0x00).u8(0x01);
  const Bytes legacy = tx.serialize(false);
  // Cuts the version off the front and the lock time off the back, 4 bytes each, which leaves 65
  // of the 73 bytes to place behind the marker.
  w.bytes(common::ByteSpan(legacy).subspan(4, legacy.size() - 8));  // inputs and outputs
  w.u8(0x00).u8(0x00);                                              // no items, empty extension
  w.u32le(99);
  auto parsed = parse_tx_v1(w.view());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->tx, tx);
  // Parsing and writing again is therefore not byte-exact for this input: 77 bytes go in, and the
  // 73-byte legacy form comes out.
  EXPECT_EQ(parsed->tx.serialize(true), legacy);
}

TEST(TxV1, Coinbase) {
  TxV1 tx;
  tx.version = 1;
  TxIn in;
  in.previous_out_point.index = 0xFFFFFFFF;
  in.script_sig = Bytes(26, 0x19);
  tx.tx_in.push_back(in);
  tx.tx_out.push_back(TxOut{50, {0x51}});
  // 4 version + 1 count + 36 outpoint + 1 + 26 script + 4 sequence + 1 count + 8 value + 2 script
  // + 4 lock time = 87.
  EXPECT_EQ(tx.serialize(false).size(), 87u);
  EXPECT_TRUE(tx.is_coinbase());
  tx.tx_in.push_back(TxIn{});
  EXPECT_FALSE(tx.is_coinbase());  // exactly one input
  tx.tx_in.pop_back();
  tx.tx_in[0].previous_out_point.hash[31] = 0x01;
  EXPECT_FALSE(tx.is_coinbase());  // the hash must be all zero
  // The zero hash is put back first, so that the index alone decides the next check.
  tx.tx_in[0].previous_out_point.hash[31] = 0x00;
  tx.tx_in[0].previous_out_point.index = 0;
  EXPECT_FALSE(tx.is_coinbase());
  EXPECT_FALSE(legacy_tx().is_coinbase());
}

TEST(ParseTxV1, ReportsOnlyItsOwnLengthWhenBytesFollow) {
  Bytes bytes = legacy_tx().serialize(false);
  const std::size_t length = bytes.size();
  // The two extra bytes must neither fail the parse nor be counted in `used`.
  bytes.insert(bytes.end(), {0xDE, 0xAD});
  auto parsed = parse_tx_v1(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->used, length);
}

// Builders for malformed transactions: version, optional marker, then raw sections.
Bytes with_version(const Bytes& body) {
  ByteWriter w;
  w.u32le(1).bytes(body);
  return w.take();
}

// `script_length` is what the prefix claims and `script_present` what really follows:
// input_bytes(10, 3) promises ten bytes and supplies three. The sequence is left out, so a case
// can append four bytes for a whole input or fewer to cut it short.
Bytes input_bytes(std::uint64_t script_length, std::size_t script_present) {
  ByteWriter w;
  w.bytes(Bytes(32, 0x22)).u32le(0);
  write_compact_size(w, script_length);
  w.bytes(Bytes(script_present, 0x00));
  return w.take();
}

// Counts and lengths share one encoding, so the cases also use this for the length prefix of a
// script, item or extension.
Bytes count(std::uint64_t n) {
  ByteWriter w;
  write_compact_size(w, n);
  return w.take();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes one_output() { return cat({count(1), Bytes(8, 0), count(1), {0x51}}); }
// Like one_output, this carries its own count byte, so it is a complete section that can directly
// follow the version or the marker.
Bytes one_input() { return cat({count(1), input_bytes(0, 0), Bytes(4, 0xFF)}); }
const Bytes kLockTime(4, 0);
const Bytes kMarker = {0x00, 0x01};

// The parser stops at the first failure, so a case has to stay well formed up to the section it
// targets. The eight zero bytes after a bare count serve that end: version 4 and a 3-byte count
// make 7 bytes, which would fail the 10-byte minimum as "short tx" before the count is read.
TEST(ParseTxV1, LimitsAndTruncations) {
  struct Case { std::string name; Bytes bytes; std::string error; };
  const Case cases[] = {
      {"nine_bytes", Bytes(9, 0x01), "short tx"},
      {"too_many_txins", with_version(cat({count(5001), Bytes(8, 0)})), "too many txins"},
      {"huge_txin_count", with_version(cat({count(UINT64_MAX), Bytes(8, 0)})), "too many txins"},
      {"non_canonical_count", with_version(cat({{0xFD, 0x01, 0x00}, Bytes(8, 0)})), "non-canonical varint"},
      {"short_txin", with_version(cat({count(1), Bytes(35, 0)})), "short txin"},
      {"scriptsig_too_large", with_version(cat({count(1), input_bytes(10'001, 0), Bytes(8, 0)})),
       "scriptsig too large"},
      {"scriptsig_huge", with_version(cat({count(1), input_bytes(UINT64_MAX, 0)})), "scriptsig too large"},
      {"short_scriptsig", with_version(cat({count(1), input_bytes(10, 3)})), "short scriptsig"},
      {"short_sequence", with_version(cat({count(1), input_bytes(0, 0), Bytes(3, 0)})), "short sequence"},
      {"too_many_txouts", with_version(cat({one_input(), count(5001), kLockTime})), "too many txouts"},
      {"short_txout", with_version(cat({one_input(), count(1), Bytes(7, 0)})), "short txout"},
      {"scriptpubkey_too_large", with_version(cat({one_input(), count(1), Bytes(8, 0), count(10'001)})),
       "scriptpubkey too large"},
      {"short_scriptpubkey", with_version(cat({one_input(), count(1), Bytes(8, 0), count(2), {0x51}})),
       "short scriptpubkey"},
      {"short_locktime", with_version(cat({one_input(), one_output(), Bytes(3, 0)})), "short locktime"},
      {"too_many_witness_items", with_version(cat({kMarker, one_input(), one_output(), count(1001), kLockTime})),
       "too many witness items"},
      {"witness_item_too_large",
       with_version(cat({kMarker, one_input(), one_output(), count(1), count(10'001), kLockTime})),
       "witness item too large"},
      {"short_witness_item", with_version(cat({kMarker, one_input(), one_output(), count(1), count(9), kLockTime})),
       "short witness item"},
      {"witness_ext_too_large",
       with_version(cat({kMarker, one_input(), one_output(), count(0), count(256'001), kLockTime})),
       "witness ext too large"},
      {"short_witness_ext", with_version(cat({kMarker, one_input(), one_output(), count(0), count(5), kLockTime})),
       "short witness ext"},
      {"witness_missing_locktime", with_version(cat({kMarker, one_input(), one_output(), count(0), count(0)})),
       "short locktime"},
      // A value equal to its limit passes the limit check, so the parse goes on and stops at the
      // next missing bytes.
      {"txins_5000", with_version(cat({count(5000), Bytes(8, 0)})), "short txin"},
      {"scriptsig_10000", with_version(cat({count(1), input_bytes(10'000, 0), Bytes(8, 0)})), "short scriptsig"},
      {"txouts_5000", with_version(cat({one_input(), count(5000), kLockTime})), "short txout"},
      {"scriptpubkey_10000", with_version(cat({one_input(), count(1), Bytes(8, 0), count(10'000)})),
       "short scriptpubkey"},
      {"witness_items_1000", with_version(cat({kMarker, one_input(), one_output(), count(1000)})), "short varint"},
      {"witness_item_10000", with_version(cat({kMarker, one_input(), one_output(), count(1), count(10'000)})),
       "short witness item"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_tx_v1(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.error) << c.name;
  }
}

TEST(ParseTxV1, LimitsThemselvesAreAccepted) {
  // Exactly the extension limit; the table above shows 256'001 failing. Zero filler is enough,
  // because the transaction parser stores the extension without reading its records.
  Bytes ext(256'000, 0x00);
  ByteWriter body;
  body.bytes(kMarker).bytes(one_input()).bytes(one_output()).bytes(count(0));
  write_var_bytes(body, ext);
  body.bytes(kLockTime);
  auto parsed = parse_tx_v1(with_version(body.view()));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->tx.tx_in[0].witness_ext.size(), 256'000u);
}

TEST(ParseTxV1, ZeroInputsOneOutputReadsAsWitnessForm) {
  // 00 01 after the version is taken as marker and flag, so the value's first bytes become the
  // input and output counts and the parse ends early, leaving the rest to the caller.
  const Bytes bytes = with_version(cat({count(0), one_output(), kLockTime}));
  EXPECT_EQ(bytes[4], 0x00);
  EXPECT_EQ(bytes[5], 0x01);
  auto parsed = parse_tx_v1(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->tx.tx_in.empty());
  EXPECT_TRUE(parsed->tx.tx_out.empty());
  // Version 4, marker and flag 2, two zero counts of 1 byte each, and a lock time of 4 that is
  // also taken from the value's bytes: 12 of the 20 bytes. With no inputs, there are no witness
  // sections to read.
  EXPECT_EQ(parsed->used, 4u + 2 + 1 + 1 + 4);
  EXPECT_LT(parsed->used, bytes.size());
}

}  // namespace
}  // namespace tarvel::wire
