#include "tarvel/p2p/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/hex.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/compact_size.h"
#include "tarvel/protocol/wire/largest_allocation_test.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using common::ByteWriter;

Hash filled(std::uint8_t value) {
  Hash hash;
  hash.fill(value);
  return hash;
}

// The parts one after another.
template <typename... Parts>
Bytes cat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

Bytes count(std::uint64_t n) {
  ByteWriter out;
  wire::write_compact_size(out, n);
  return out.take();
}

Bytes repeat(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

template <typename Decode>
std::string error_of(Decode decode, const Bytes& payload) {
  auto got = decode(payload);
  return got ? "<ok>" : got.error().message();
}

muroknative::MurokNativeTxV1 ring_tx(std::uint8_t tag) {
  muroknative::MurokNativeTxV1 tx;
  tx.version = 2;
  tx.lock_time = tag;
  muroknative::TxInMurokNative in;
  in.key_image.fill(tag);
  in.ring_refs_gidx = {1, 2, 3};
  tx.vin = {in};
  muroknative::TxOutMurokNative out;
  out.one_time_pub.fill(0x33);
  out.ecdh_info = Bytes(40, tag);
  tx.vout = {out};
  tx.fee = 1000 + tag;
  tx.range_proof = Bytes(8, 0x66);
  return tx;
}

TEST(Messages, RoundTrips) {
  const std::vector<InvVector> inv = {{kInvTx, filled(1)}, {kInvBlock, filled(2)}, {0xFFFFFFFF, filled(3)}};
  EXPECT_EQ(decode_inv(encode_inv(inv)), inv);

  Header80 header{};
  header.fill(0xAB);
  const std::vector<Header80> headers = {header, Header80{}};
  EXPECT_EQ(decode_headers(encode_headers(headers)), headers);

  const LocatorRequest locator{{filled(4), filled(5)}, filled(6)};
  EXPECT_EQ(decode_get_headers(encode_get_headers(locator.locators, locator.stop)), locator);

  const CmpctBlock compact{header, {filled(7), filled(8)}};
  EXPECT_EQ(decode_cmpct_block(encode_cmpct_block(compact.header, compact.txids)), compact);

  const BlockTxnRequest request{filled(9), {filled(10)}};
  EXPECT_EQ(decode_get_block_txn(encode_get_block_txn(request.block_hash, request.txids)), request);

  const BlockTxn answer{filled(11), {Bytes{1, 2, 3}, Bytes(300, 4), Bytes{}}};
  EXPECT_EQ(decode_block_txn(encode_block_txn(answer.block_hash, answer.txs)), answer);

  const std::vector<NetAddr> addrs = {{{10, 1, 2, 3}, 28444}, {Bytes(16, 0x20), 1}};
  EXPECT_EQ(decode_addr(encode_addr(addrs)), addrs);

  const RingSidecar sidecar{filled(12), {ring_tx(1), ring_tx(2)}};
  EXPECT_EQ(decode_murok_native_block_sidecar(encode_murok_native_block_sidecar(sidecar.block_hash, sidecar.txs)),
            sidecar);
  EXPECT_EQ(decode_murok_native_tx(muroknative::serialize_full(ring_tx(3))), ring_tx(3));
}

// Layouts written out by hand, so that a reordered or resized field fails here.
TEST(Messages, EncodingsKnownAnswers) {
  EXPECT_EQ(common::to_hex(encode_inv({{2, filled(0x11)}})), "0102000000" + std::string(64, '1'));
  EXPECT_EQ(common::to_hex(encode_tx_proof(filled(0xAA), 0x01020304, {filled(0xBB)})),
            std::string(64, 'a') + "0403020101" + std::string(64, 'b'));
  EXPECT_EQ(common::to_hex(encode_get_headers({}, filled(0))), "00" + std::string(64, '0'));
  EXPECT_EQ(common::to_hex(encode_block_txn(filled(0xCC), {Bytes{0xDD}})), std::string(64, 'c') + "0101dd");
  // IPv4 (also IPv4-mapped) in the 4-byte form, other IPv6 with 16 bytes, ports little-endian.
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[15] = 1;
  EXPECT_EQ(common::to_hex(encode_addr({{mapped, 28444}, {v6, 0x0102}})),
            "02" "04c0000201" "1c6f" "1020000000000000000000000000000001" "0201");
  auto decoded = decode_addr(encode_addr({{mapped, 28444}}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0].ip, (Bytes{192, 0, 2, 1}));
}

TEST(Messages, ListDecoderErrors) {
  const Bytes item36 = repeat(36, 1);
  const Bytes hash = repeat(32, 2);
  const Bytes header = repeat(80, 3);
  struct Row {
    std::string name;
    std::function<std::string(const Bytes&)> decode;
    Bytes payload;
    std::string error;
  };
  auto via = [](auto decode) { return [decode](const Bytes& p) { return error_of(decode, p); }; };
  const auto inv = via(decode_inv);
  const auto headers = via(decode_headers);
  const auto locators = via(decode_get_headers);
  const auto compact = via(decode_cmpct_block);
  const auto request = via(decode_get_block_txn);
  const auto answer = via(decode_block_txn);
  const auto addr = via(decode_addr);
  const auto sidecar = via(decode_murok_native_block_sidecar);
  const std::vector<Row> rows = {
      {"inv empty", inv, {0x00}, "<ok>"},
      {"inv no count", inv, {}, "short varint"},
      {"inv short", inv, cat(Bytes{0x01}, repeat(35, 1)), "short inv"},
      {"inv trailing", inv, cat(Bytes{0x01}, item36, Bytes{0}), "trailing inv"},
      {"inv too many", inv, count(50'001), "too many inv vectors"},
      {"headers short", headers, cat(Bytes{0x02}, header), "short headers"},
      {"headers trailing", headers, cat(Bytes{0x01}, header, Bytes{0}), "trailing headers"},
      {"headers too many", headers, count(2'001), "too many headers"},
      {"stop hash only", locators, cat(Bytes{0x00}, hash), "<ok>"},
      {"stop hash 31", locators, cat(Bytes{0x00}, repeat(31, 0)), "bad stop hash"},
      {"stop hash 33", locators, cat(Bytes{0x00}, repeat(33, 0)), "bad stop hash"},
      {"locator short", locators, cat(Bytes{0x02}, hash, repeat(31, 0)), "short locator"},
      {"64 locators", locators, cat(count(64), repeat(65 * 32, 0)), "<ok>"},
      {"65 locators", locators, cat(count(65), repeat(66 * 32, 0)), "too many locators"},
      {"cmpct 79", compact, repeat(79, 0), "cmpctblock short"},
      {"cmpct 80", compact, header, "short varint"},
      {"cmpct too many", compact, cat(header, count(1'000'001)), "cmpctblock too many txids"},
      {"cmpct truncated", compact, cat(header, Bytes{0x02}, hash), "cmpctblock truncated"},
      {"cmpct trailing ignored", compact, cat(header, Bytes{0x01}, hash, Bytes{9, 9}), "<ok>"},
      {"getblocktxn 31", request, repeat(31, 0), "getblocktxn short"},
      {"getblocktxn too many", request, cat(hash, count(1'000'001)), "getblocktxn too many"},
      {"getblocktxn truncated", request, cat(hash, Bytes{0x01}, repeat(31, 0)), "getblocktxn truncated"},
      {"getblocktxn trailing ignored", request, cat(hash, Bytes{0x00}, Bytes{7}), "<ok>"},
      {"blocktxn 31", answer, repeat(31, 0), "blocktxn short"},
      {"blocktxn too many", answer, cat(hash, count(200'001)), "blocktxn too many"},
      {"blocktxn truncated", answer, cat(hash, Bytes{0x01, 0x05, 1, 2}), "blocktxn truncated"},
      {"blocktxn trailing ignored", answer, cat(hash, Bytes{0x01, 0x01, 1, 7, 7}), "<ok>"},
      {"addr length 6", addr, {0x01, 0x06, 1, 2, 3, 4, 5, 6, 0, 0}, "bad ip len"},
      {"addr no length", addr, {0x01}, "short addr"},
      {"addr no port", addr, {0x01, 0x04, 1, 2, 3, 4, 0}, "short addr"},
      {"addr trailing", addr, {0x01, 0x04, 1, 2, 3, 4, 0, 0, 9}, "trailing addr"},
      {"addr too many", addr, count(2'001), "too many addrs"},
      {"sidecar 31", sidecar, repeat(31, 0), "short ring sidecar"},
      {"sidecar empty", sidecar, cat(hash, Bytes{0x00}), "<ok>"},
      {"sidecar 10001", sidecar, cat(hash, count(10'001)), "too many ring sidecar txs"},
      {"sidecar entry too large", sidecar, cat(hash, Bytes{0x01}, count(16'777'217)), "varint/varbytes too large"},
      {"sidecar entry short", sidecar, cat(hash, Bytes{0x01, 0x05, 1}), "short varbytes"},
      {"sidecar entry not a tx", sidecar, cat(hash, Bytes{0x01, 0x02, 1, 2}), "bad ring sidecar tx"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.decode(row.payload), row.error) << row.name;
}

TEST(Messages, BlockTxnEntryOverTheLimitIsRefusedWhileItsBytesArePresent) {
  // One entry of 20,000,001 bytes, all present; dropping its last byte and the length's lowest
  // bit leaves one of exactly 20,000,000.
  Bytes payload = cat(repeat(32, 0), Bytes{0x01}, count(kMaxBlockTxnTxBytes + 1));
  payload.resize(payload.size() + kMaxBlockTxnTxBytes + 1);
  EXPECT_EQ(error_of(decode_block_txn, payload), "blocktxn tx too large");
  payload.pop_back();
  payload[34] ^= 1;
  EXPECT_EQ(error_of(decode_block_txn, payload), "<ok>");
}

TEST(Messages, RingTransactionsMustFillTheirRoom) {
  const Bytes tx = muroknative::serialize_full(ring_tx(5));
  EXPECT_EQ(error_of(decode_murok_native_tx, cat(tx, Bytes{0})), "trailing muroknative tx bytes");
  // The parser's own error passes through unchanged.
  const auto parser_error = muroknative::parse_murok_native_tx(Bytes{1, 0});
  ASSERT_FALSE(parser_error);
  EXPECT_EQ(error_of(decode_murok_native_tx, Bytes{1, 0}), parser_error.error().message());

  const Bytes hash = repeat(32, 0);
  Bytes entry_with_slack = cat(count(tx.size() + 1), tx, Bytes{0});
  EXPECT_EQ(error_of(decode_murok_native_block_sidecar, cat(hash, Bytes{0x01}, entry_with_slack)),
            "bad ring sidecar tx");
  EXPECT_EQ(error_of(decode_murok_native_block_sidecar, cat(hash, Bytes{0x01}, count(tx.size()), tx, Bytes{0})),
            "trailing ring sidecar bytes");
}

TEST(Messages, EveryDecoderRefusesANonShortestCount) {
  const Bytes long_zero = {0xFD, 0x00, 0x00};  // 0 in three bytes
  const Bytes hash = repeat(32, 0);
  const std::string refused = "non-canonical varint";
  EXPECT_EQ(error_of(decode_inv, long_zero), refused);
  EXPECT_EQ(error_of(decode_headers, long_zero), refused);
  EXPECT_EQ(error_of(decode_get_headers, cat(long_zero, hash)), refused);
  EXPECT_EQ(error_of(decode_cmpct_block, cat(repeat(80, 0), long_zero)), refused);
  EXPECT_EQ(error_of(decode_get_block_txn, cat(hash, long_zero)), refused);
  EXPECT_EQ(error_of(decode_block_txn, cat(hash, long_zero)), refused);
  EXPECT_EQ(error_of(decode_block_txn, cat(hash, Bytes{0x01, 0xFD, 0x01, 0x00}, Bytes{7})), refused);
  EXPECT_EQ(error_of(decode_addr, long_zero), refused);
  EXPECT_EQ(error_of(decode_murok_native_block_sidecar, cat(hash, long_zero)), refused);
}

TEST(Messages, DeclaredCountsDoNotDriveAllocations) {
  // Each count is at its limit while almost no bytes follow.
  const Bytes hash = repeat(32, 0);
  const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
      {"inv", [&] { return !decode_inv(cat(count(kMaxInvItems), repeat(40, 0))); }},
      {"headers", [&] { return !decode_headers(cat(count(kMaxHeaders), repeat(90, 0))); }},
      {"cmpctblock", [&] { return !decode_cmpct_block(cat(repeat(80, 0), count(kMaxCmpctTxids), hash)); }},
      {"getblocktxn", [&] { return !decode_get_block_txn(cat(hash, count(kMaxGetBlockTxnIds), hash)); }},
      {"blocktxn", [&] { return !decode_block_txn(cat(hash, count(kMaxBlockTxnEntries), Bytes{0x00})); }},
      {"addr", [&] { return !decode_addr(cat(count(kMaxAddrs), Bytes{4, 1, 2, 3, 4, 0, 0})); }},
      {"sidecar", [&] { return !decode_murok_native_block_sidecar(cat(hash, count(kMaxSidecarTxs), Bytes{0x00})); }},
  };
  for (const auto& [name, refuses] : cases) {
    wire::testing::LargestAllocation probe;
    EXPECT_TRUE(refuses()) << name;
    EXPECT_LT(probe.bytes(), 4096u) << name;
  }
}

}  // namespace
}  // namespace tarvel::p2p
