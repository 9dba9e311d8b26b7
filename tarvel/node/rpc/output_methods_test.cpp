/*
 * Drives the transaction and output methods through a served node and compares the answers they
 * give. The fixture starts serving before there is any data; each test then writes blocks, ring
 * payloads or native outputs straight into the harness's store or ring state and asks a method by
 * name. Fixed answers are compared as whole text, so the order of JSON members is checked too.
 * Decoy answers are random, so their gidx values are parsed out and compared by count or as a set,
 * except where the exclusions leave a single candidate.
 */
#include "tarvel/node/rpc/output_methods.h"

#include <set>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/json_view.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using testing::rpc_error;

// The store, chain, block factory and the ask() call come from the harness base; this class adds
// only native outputs and a reader for gidx lists.
class OutputMethods : public ::testing::Test, protected testing::NodeHarness {
 protected:
  OutputMethods() { serve(services()); }

  // One native transaction with `count` outputs, connected at height 7.
  muroknative::MurokNativeTxV1 put_outputs(std::size_t count) {
    // The transaction is never stored as part of a block; only the ring state learns of it. The
    // node's tip therefore stays at -1 while the output count grows to `count`.
    muroknative::MurokNativeTxV1 tx;
    tx.version = 3;
    for (std::size_t i = 0; i < count; ++i) {
      auto& out = tx.vout.emplace_back();
      // Only the low byte of the index goes in, so output 258 has the same key as output 2. Tests
      // must tell records apart by gidx, or by the commitment, which also carries the next byte:
      // 258 gives 0x02, 0x02, 0x01.
      out.one_time_pub = muroknative::Hash32{0x01, std::uint8_t(i)};
      out.commitment = muroknative::Hash32{0x02, std::uint8_t(i), std::uint8_t(i >> 8)};
      out.ecdh_info = {0xEC, std::uint8_t(i)};
    }
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(chain_->ring_state().connect_block(7, std::span(&tx, 1), muroknative::Hash32{0xB7}));
    return tx;
  }

  // The gidx of every element of the array under "result" (or under its "outputs").
  std::vector<std::uint64_t> gidxs(const std::string& answer, bool in_outputs = false) {
    // The answer is a bare member such as "result":[...], so it needs braces around it to parse as
    // a JSON object.
    const std::string text = "{" + answer + "}";  // the parsed values view it
    auto parsed = json_view::parse(text);
    EXPECT_TRUE(parsed) << answer;
    std::vector<std::uint64_t> found;
    // The failure is already recorded above; returning here keeps the loops from dereferencing a
    // parse that failed.
    if (!parsed) return found;
    json_view::Value list{};
    for (const auto& [key, value] : json_view::members(*parsed)) {
      if (key == "result") list = value;
    }
    if (in_outputs) {
      for (const auto& [key, value] : json_view::members(list)) {
        if (key == "outputs") list = value;
      }
    }
    for (const json_view::Value& element : json_view::elements(list)) {
      for (const auto& [key, value] : json_view::members(element)) {
        if (key == "gidx") {
          // Decodes into the element just added, so a gidx that does not decode fails the test and
          // still takes up a place in the list.
          EXPECT_TRUE(json_view::decode(value, found.emplace_back()));
        }
      }
    }
    return found;
  }
};

// Covers both places a mined transaction can be found: the block itself ("chain") and the ring
// payload beside it ("chain_muroknative"), then a broken index entry and ids that match nothing.
TEST_F(OutputMethods, TransactionsOfStoredBlocksAndUnknownOnes) {
  // Heights 0 to 2, so the tip is 2. Confirmations count the block itself: 2 - 2 + 1 = 1 for the
  // last block and 2 - 1 + 1 = 2 for block 1.
  const auto blocks = factory_.chain(3);
  chain::testing::store_canonical_chain(db_, blocks);
  const std::string hash1 = common::to_hex(blocks[1].header.hash_le()), hash2 = common::to_hex(blocks[2].header.hash_le());
  const wire::TxV1& coinbase1 = blocks[1].txs[0];
  const std::string txid1 = common::to_hex(coinbase1.txid()), txid2 = common::to_hex(blocks[2].txs[0].txid());

  EXPECT_EQ(ask("gettxstatus", R"([")" + txid2 + R"("])"),
            R"("result":{"blockhash":")" + hash2 + R"(","confirmations":1,"height":2,"location":"chain","pos":0,)"
            R"("state":"confirmed","txid":")" + txid2 + R"("})");
  // In a raw string the \t stays two characters, so the server receives a JSON escape and has to
  // decode the string before it trims the tab.
  EXPECT_EQ(ask("gettxstatus", R"([" )" + txid1 + R"(\t"])"),  // txids are trimmed
            R"("result":{"blockhash":")" + hash1 + R"(","confirmations":2,"height":1,"location":"chain","pos":0,)"
            R"("state":"confirmed","txid":")" + txid1 + R"("})");
  EXPECT_EQ(ask("gettransaction", R"([")" + txid1 + R"("])"),
            R"("result":{"blockhash":")" + hash1 + R"(","height":1,"inputs":1,"location":"chain","outputs":1,"pos":0,)"
            R"("version":1,"weight":)" + std::to_string(coinbase1.weight()) + "}");
  EXPECT_EQ(ask("getrawtransaction", R"([")" + txid1 + R"("])"),
            R"("result":")" + common::to_hex(coinbase1.serialize(true)) + "\"");

  // A native transaction mined through block 1's ring payload, at position 0.
  const muroknative::MurokNativeTxV1 ring_tx = testing::v3_tx(5, 1000);
  // The payload and the index entry are separate records, and the lookup needs both: the index
  // leads from the txid to a block and position, the payload holds the transaction there.
  ASSERT_TRUE(chain::store_murok_native_block_payload(db_, std::span(&ring_tx, 1), blocks[1].header.hash_le()));
  store::Batch batch;
  // The location reads block hash, position, height: here position 0 at height 1.
  batch.put(dbkeys::ring_tx_index(muroknative::tx_id(ring_tx)),
            chain::encode_tx_location({blocks[1].header.hash_le(), 0, 1}));
  ASSERT_TRUE(db_.write_batch(batch));
  const std::string ring_txid = common::to_hex(muroknative::tx_id(ring_tx));
  const std::string weight = std::to_string(muroknative::weight(&ring_tx));
  EXPECT_EQ(ask("gettxstatus", R"([")" + ring_txid + R"("])"),
            R"("result":{"blockhash":")" + hash1 + R"(","confirmations":2,"fee":1000,"height":1,)"
            R"("location":"chain_muroknative","pos":0,"state":"confirmed","txid":")" + ring_txid +
                R"(","vin_muroknative":1,"vout_muroknative":1,"weight":)" + weight + "}");
  EXPECT_EQ(ask("gettransaction", R"([")" + ring_txid + R"("])"),
            R"("result":{"blockhash":")" + hash1 + R"(","fee":1000,"height":1,"inputs":1,"location":"chain_muroknative",)"
            R"("outputs":1,"pos":0,"version":3,"weight":)" + weight + "}");
  EXPECT_EQ(ask("getrawtransaction", R"([")" + ring_txid + R"("])"),
            R"("result":")" + common::to_hex(muroknative::serialize_full(ring_tx)) + "\"");
  // An index entry whose payload holds no such position.
  store::Batch dangling;
  // Block 1's payload holds one transaction, so position 0 is the last valid one and position 1
  // lies just past it. The request is well formed and the stored data is at fault, hence an
  // internal error and not bad params.
  dangling.put(dbkeys::ring_tx_index(muroknative::Hash32{0xDD}), chain::encode_tx_location({blocks[1].header.hash_le(), 1, 1}));
  ASSERT_TRUE(db_.write_batch(dangling));
  EXPECT_EQ(ask("gettxstatus", R"([")" + common::to_hex(muroknative::Hash32{0xDD}) + R"("])"),
            rpc_error(-32603, "bad muroknative tx index"));

  // Sixty-four hex digits make a well-formed id, so this reaches the lookup and is answered as a
  // result, while "abc" is refused while the params are read.
  const std::string unknown(64, 'b');
  for (const char* method : {"gettxstatus", "gettransaction", "getrawtransaction"}) {
    EXPECT_EQ(ask(method, R"([")" + unknown + R"("])"), R"("result":{"location":"not_found","txid":")" + unknown + R"("})");
    EXPECT_EQ(ask(method, "[]"), rpc_error(-32602, "missing txid"));
    EXPECT_EQ(ask(method, R"(["abc"])"), rpc_error(-32602, "bad txid"));
  }
}

TEST_F(OutputMethods, OutputsByIndexAndRange) {
  EXPECT_EQ(ask("getoutputsrange", "[]"), rpc_error(-32602, "missing start"));
  EXPECT_EQ(ask("getoutputbygidx", "[]"), rpc_error(-32602, "missing gidx"));
  // Asked before any output exists, so even index 0 is unknown.
  EXPECT_EQ(ask("getoutputbygidx", "[0]"), rpc_error(-32602, "unknown gidx"));
  const auto tx = put_outputs(300);
  const std::string txid = common::to_hex(muroknative::tx_id(tx));

  // These are the chain's first outputs and belong to one transaction, so the global index and the
  // position within the transaction are the same number.
  const auto record = [&](std::uint32_t gidx) {
    return R"({"gidx":)" + std::to_string(gidx) + R"(,"height":7,"txid":")" + txid + R"(","vout":)" +
           std::to_string(gidx) + R"(,"one_time_pub":")" + common::to_hex(tx.vout[gidx].one_time_pub) +
           R"(","commitment":")" + common::to_hex(tx.vout[gidx].commitment) + R"(","ecdh_info":")" +
           common::to_hex(tx.vout[gidx].ecdh_info) + R"("})";
  };
  // Pins one expected value by hand: 258 is 0x102, whose low byte is 02.
  EXPECT_EQ(common::to_hex(tx.vout[258].ecdh_info), "ec02");
  EXPECT_EQ(ask("getoutputbygidx", "[258]"), R"("result":)" + record(258));
  // No block is stored, so the tip is -1 and the best hash is all zeros although 300 outputs are
  // counted. Both method names must give this same text.
  const std::string hint = R"("result":{"best_blockhash":")" + std::string(64, '0') + R"(","out_count":300,"tip_height":-1})";
  EXPECT_EQ(ask("getmuroknativeoutcount", "[]"), hint);
  EXPECT_EQ(ask("getwalletsynchint", "[]"), hint);

  const auto range = [](std::uint64_t first, std::uint64_t end) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t g = first; g < end; ++g) v.push_back(g);
    return v;
  };
  // A limit of 0 means the default of 256; 5000 is cut to 2048 and the range then ends with the
  // outputs at 300; starting exactly at 300 gives an empty list and no error.
  const struct {
    std::string params;
    std::string head;
    std::vector<std::uint64_t> gidxs;
  } cases[] = {
      {"[0]", R"("result":{"limit":256,)", range(0, 256)},
      {"[0, 0]", R"("result":{"limit":256,)", range(0, 256)},
      {"[0, 5000]", R"("result":{"limit":2048,)", range(0, 300)},
      {"[290, 5]", R"("result":{"limit":5,)", range(290, 295)},
      {"[300]", R"("result":{"limit":256,"outputs":[],"start":300,"tip_height":-1,"total_outs":300})", {}},
  };
  for (const auto& c : cases) {
    const std::string answer = ask("getoutputsrange", c.params);
    EXPECT_TRUE(answer.starts_with(c.head)) << c.params << " " << answer.substr(0, 200);
    EXPECT_EQ(gidxs(answer, true), c.gidxs) << c.params;
  }
  // The whole answer: records in order, then the members after them.
  EXPECT_EQ(ask("getoutputsrange", "[298, 5]"), R"("result":{"limit":5,"outputs":[)" + record(298) + "," +
                                                    record(299) + R"(],"start":298,"tip_height":-1,"total_outs":300})");
}

TEST_F(OutputMethods, DecoysAreDistinctAndNeverExcluded) {
  put_outputs(300);
  // A missing, null, zero or negative count falls back to 11, and 1000 is cut to 256, which 300
  // outputs can still fill without repeats. A null exclusion list excludes nothing.
  const struct {
    std::string params;
    std::size_t count;
  } counts[] = {{"[0]", 11}, {"[]", 11}, {"null", 11}, {"[-3]", 11}, {"[1000]", 256}, {"[5]", 5}, {"[5, null]", 5}};
  for (const auto& c : counts) {
    const auto picked = gidxs(ask("getdecoys", c.params));
    EXPECT_EQ(picked.size(), c.count) << c.params;
    // A repeated gidx would make the set smaller than the list.
    EXPECT_EQ(std::set<std::uint64_t>(picked.begin(), picked.end()).size(), picked.size()) << c.params;
  }
  // All but ten excluded: the ten are the answer, and one more is too many.
  std::string excluded;
  // Excludes 10 to 299, which is 290 of the 300 outputs, so a request for ten has to find every
  // one of 0 to 9.
  for (int g = 10; g < 300; ++g) excluded += (excluded.empty() ? "" : ",") + std::to_string(g);
  const auto ten = gidxs(ask("getringmembers", "[10, [" + excluded + "]]"));
  EXPECT_EQ(std::set<std::uint64_t>(ten.begin(), ten.end()), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ask("getdecoys", "[11, [" + excluded + "]]"),
            rpc_error(-32000, "insufficient full-network decoys: need=11 have=10 total_outputs=300 "
                              "model=full-network-csprng-age-mixture-v1 marker=TARVEL_FULL_NETWORK_ANON_SET_DECOY_CR5F=1"));
  // A decoy record has no vout and no note.
  const std::string one = ask("getdecoys", "[1, [" + excluded + ",1,2,3,4,5,6,7,8,9]]");
  EXPECT_TRUE(one.starts_with(R"("result":[{"gidx":0,"height":7,"txid":")")) << one;
  EXPECT_EQ(one.find("vout"), std::string::npos);
  EXPECT_EQ(one.find("ecdh_info"), std::string::npos);
}

// With no outputs to draw from, the answer is an empty list and not a refusal.
TEST_F(OutputMethods, RandomKeysOfAnEmptyChain) { EXPECT_EQ(ask("getrandomkeys", "[5]"), R"("result":[])"); }

}  // namespace
}  // namespace tarvel::rpc
