/*
 * Checks the payload methods against a small stored chain whose last block carries a payload. The
 * expected texts are built with the same encoding and hashing functions that prepared the data, so
 * the tests check lookups, members and refusals, not the hash values themselves. Each test first
 * asks about the intact data and then writes broken records over it; that order matters, because
 * the earlier answers rely on block 1 having no payload.
 */
#include "tarvel/node/rpc/payload_methods.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::rpc {
namespace {

using testing::rpc_error;

// Genesis, block 1 without a commitment, and block 2 committing to a payload of two native
// transactions; the payload is stored and applied.
class PayloadMethods : public ::testing::Test, protected testing::NodeHarness {
 protected:
  // The payload is encoded first because block 2's coinbase text has to contain its hash, and that
  // text must be settled before the block's own hash can serve as the key for the payload and
  // index records.
  PayloadMethods() {
    serve(services());
    // Gives heights 0 and 1; the child added below is height 2 and becomes the tip.
    blocks_ = factory_.chain(2);
    payload_raw_ = chain::encode_ring_block_payload(txs_);
    // The commitment is the tag followed directly by the payload's hash in hex, placed in the
    // coinbase text, where the summary looks for it.
    blocks_.push_back(factory_.child(
        blocks_[1], {.coinbase_text = std::string(chain::kRingPayloadTag) + chain::ring_payload_commitment_hex(txs_)}));
    chain::testing::store_canonical_chain(db_, blocks_);
    EXPECT_TRUE(chain::store_murok_native_block_payload(db_, txs_, hash(2)));
    store::Batch batch;
    // The applied mark and the index entry are written directly, without connecting the block
    // through the ring state.
    batch.put(dbkeys::ring_applied(hash(2)), common::Bytes{0x01});
    // Position 1 at height 2: the second transaction, which the lookup test asks for.
    batch.put(dbkeys::ring_tx_index(muroknative::tx_id(txs_[1])), chain::encode_tx_location({hash(2), 1, 2}));
    EXPECT_TRUE(db_.write_batch(batch));
  }

  // Genesis is element 0, so an index into the vector is also a height.
  chain::Hash hash(std::size_t height) const { return blocks_[height].header.hash_le(); }
  std::string hash_hex(std::size_t height) const { return common::to_hex(hash(height)); }

  // Initialized before the constructor's body runs, which already needs the transactions to encode
  // the payload.
  const std::vector<muroknative::MurokNativeTxV1> txs_{testing::v3_tx(5, 1000), testing::v3_tx(6, 1000)};
  std::vector<wire::BlockV1> blocks_;
  common::Bytes payload_raw_;
};

// Asks for the transaction at position 1, so a lookup that ignored the position and took the first
// one would fail here.
TEST_F(PayloadMethods, ConfirmedTransactionWithItsRawBytesAndPayloadFigures) {
  const muroknative::MurokNativeTxV1& tx = txs_[1];
  const std::string txid = common::to_hex(muroknative::tx_id(tx));
  const common::Bytes full = muroknative::serialize_full(tx);
  // The id is sent with a space on each side and comes back without them.
  EXPECT_EQ(ask("getrawmuroknativetransactionconfirmed", R"([" )" + txid + R"( "])"),
            R"("result":{"blockhash":")" + hash_hex(2) + R"(","height":2,"muroknative_hash":")" +
                common::to_hex(muroknative::murok_native_hash(tx)) + R"(","payload_bytes":)" +
                std::to_string(payload_raw_.size()) + R"(,"payload_hash":")" +
                chain::ring_payload_commitment_hex_from_raw(payload_raw_) + R"(","pos":1,"raw":")" +
                common::to_hex(full) + R"(","raw_len":)" + std::to_string(full.size()) + R"(,"txid":")" + txid +
                R"(","wtxid":")" + common::to_hex(muroknative::wtx_id(tx)) + R"("})");

  // A well-formed id with no index entry is the caller's mistake, and so is refused as bad params.
  EXPECT_EQ(ask("getrawmuroknativetransactionconfirmed", R"([")" + std::string(64, 'a') + R"("])"),
            rpc_error(-32602, "unknown confirmed muroknative tx"));
  EXPECT_EQ(ask("getrawmuroknativetransactionconfirmed", "[]"), rpc_error(-32602, "missing txid"));
  // An index entry past the payload's end, and one naming a block without a payload.
  store::Batch batch;
  // The payload holds positions 0 and 1, so 2 is the first one past its end.
  batch.put(dbkeys::ring_tx_index(muroknative::Hash32{0xD1}), chain::encode_tx_location({hash(2), 2, 2}));
  batch.put(dbkeys::ring_tx_index(muroknative::Hash32{0xD2}), chain::encode_tx_location({hash(1), 0, 1}));
  ASSERT_TRUE(db_.write_batch(batch));
  // Both broken entries give -32603: the request is valid and the stored records disagree.
  EXPECT_EQ(ask("getrawmuroknativetransactionconfirmed", R"([")" + common::to_hex(muroknative::Hash32{0xD1}) + R"("])"),
            rpc_error(-32603, "bad muroknative payload for confirmed tx"));
  EXPECT_EQ(ask("getrawmuroknativetransactionconfirmed", R"([")" + common::to_hex(muroknative::Hash32{0xD2}) + R"("])"),
            rpc_error(-32603, "missing muroknative payload for confirmed tx"));
}

TEST_F(PayloadMethods, SummaryOfABlockByHeightOrHash) {
  const std::string commitment = chain::ring_payload_commitment_hex_from_raw(payload_raw_);
  // Members come in key order, so "payload_raw" belongs between "payload_present" and "tx_count".
  // The expected text is split at that point to let the raw bytes be inserted.
  const std::string with_payload =
      R"("blockhash":")" + hash_hex(2) + R"(","expected_payload_hash":")" + commitment +
      R"(","expected_payload_present":true,"height":2,"payload_applied":true,"payload_bytes":)" +
      std::to_string(payload_raw_.size()) + R"(,"payload_hash":")" + commitment + R"(","payload_present":true,)";
  const std::string txids = R"("tx_count":2,"txids":[")" + common::to_hex(muroknative::tx_id(txs_[0])) + R"(",")" +
                            common::to_hex(muroknative::tx_id(txs_[1])) + R"("])";
  // Raw bytes only for a JSON true.
  EXPECT_EQ(ask("getmuroknativepayloadbyheight", "[2]"), R"("result":{)" + with_payload + txids + "}");
  EXPECT_EQ(ask("getmuroknativepayloadbyheight", R"([2, "true"])"), R"("result":{)" + with_payload + txids + "}");
  EXPECT_EQ(ask("getmuroknativepayloadbyheight", "[2, true]"),
            R"("result":{)" + with_payload + R"("payload_raw":")" + common::to_hex(payload_raw_) + R"(",)" + txids + "}");
  // By hash there is no "height"; the hash is trimmed.
  EXPECT_EQ(ask("getmuroknativepayloadbyblockhash", R"([" )" + hash_hex(1) + R"( "])"),
            R"("result":{"blockhash":")" + hash_hex(1) + R"(","expected_payload_hash":"","expected_payload_present":false,)"
            R"("payload_applied":false,"payload_present":false})");

  // A stored payload that does not decode is reported, not refused.
  store::Batch batch;
  // Gives block 1 a one-byte payload that is not a valid encoding. This has to come after the
  // check above, which expects block 1 to have none.
  batch.put(dbkeys::ring_block(hash(1)), common::Bytes{0x05});
  ASSERT_TRUE(db_.write_batch(batch));
  const std::string answer = ask("getmuroknativepayloadbyblockhash", R"([")" + hash_hex(1) + R"("])");
  // Matched up to the opening quote of the error, which leaves the decoder's wording out of the
  // test. The size of 1 shows that the figures survive a failed decode.
  EXPECT_NE(answer.find(R"("payload_bytes":1,"payload_decode_error":")"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("tx_count"), std::string::npos) << answer;

  // The tip is height 2, so 3 is the first unknown height. A height given as a string is refused
  // and not converted. Sixty-four hex digits form a valid hash that names no block, while "abc"
  // and the number 5 are not hashes at all.
  const struct {
    const char* method;
    std::string params;
    std::string answer;
  } refusals[] = {
      {"getmuroknativepayloadbyheight", "[]", rpc_error(-32602, "missing height")},
      {"getmuroknativepayloadbyheight", R"(["2"])", rpc_error(-32602, "bad height")},
      {"getmuroknativepayloadbyheight", "[-1]", rpc_error(-32602, "bad height")},
      {"getmuroknativepayloadbyheight", "[3]", rpc_error(-32602, "unknown height")},
      {"getmuroknativepayloadbyblockhash", "[]", rpc_error(-32602, "missing blockhash")},
      {"getmuroknativepayloadbyblockhash", "[5]", rpc_error(-32602, "bad blockhash")},
      {"getmuroknativepayloadbyblockhash", R"(["abc"])", rpc_error(-32602, "bad blockhash")},
      {"getmuroknativepayloadbyblockhash", R"([")" + std::string(64, 'c') + R"("])", rpc_error(-32602, "unknown block")},
  };
  for (const auto& r : refusals) EXPECT_EQ(ask(r.method, r.params), r.answer) << r.method << " " << r.params;
}

}  // namespace
}  // namespace tarvel::rpc
