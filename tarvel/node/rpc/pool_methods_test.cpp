/*
 * Drives the pool, submission and fee methods by name through a served method table and compares
 * the answers, often as exact JSON text. The fixture cases first call serve() with a set of
 * services and then ask(); a case that needs other services alters a copy of services() and serves
 * that. Scripted proof checks and a scripted peer relay supply the refusals. The last case instead
 * runs a whole ring node, where a mined block settles the pool and a client reads the outcome
 * back.
 */
#include "tarvel/node/rpc/pool_methods.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/node/rpc/ring_node_test_support.h"

namespace tarvel::rpc {
namespace {

using testing::rpc_error;
using testing::v3_tx_bytes;

// The peer node's transaction path, answering as scripted and keeping what it was given.
struct RecordingRelay final : TxRelay {
  // Returned for every submission, whichever transaction it is; success until a case sets an
  // error.
  common::Status verdict;
  // Ids in call order. A submission is recorded before the verdict is returned, so refused ones
  // are here too.
  std::vector<muroknative::Hash32> submitted;
  common::Status submit_murok_native_tx(const muroknative::MurokNativeTxV1& tx) override {
    submitted.push_back(muroknative::tx_id(tx));
    return verdict;
  }
  // Builds finished JSON with the id inside, so a case can see both that the parameter arrived and
  // that the report was not reshaped.
  common::Result<common::RawJson> rebroadcast_murok_native_tx(const muroknative::Hash32& txid) override {
    return common::RawJson{R"({"peers":2,"txid":")" + common::to_hex(txid) + "\"}"};
  }
  // The angle brackets are there to show how an error text is escaped on its way into the JSON
  // answer.
  common::Result<common::RawJson> rebroadcast_murok_native_mempool() override { return common::fail("no peers <ready>"); }
};

class PoolMethods : public ::testing::Test, protected testing::NodeHarness {
 protected:
  // Submits the bytes as hex in a one-element parameter array.
  std::string send(const common::Bytes& raw) { return ask("sendrawmuroknativetransaction", R"([")" + common::to_hex(raw) + R"("])"); }
  // REQUIRES: raw parses as a transaction, since the parse result is dereferenced unchecked.
  static std::string txid_of(const common::Bytes& raw) {
    return common::to_hex(muroknative::tx_id(muroknative::parse_murok_native_tx(raw)->tx));
  }
};

// With nothing pooled the p75 target is 0 and the multiplier 1, so the final rate equals the 4096
// minimum.
TEST_F(PoolMethods, FeeQuoteOfAnEmptyNode) {
  serve(services());
  // Mainnet's minimum of 1000 per 1000 weight units is 4096 per 4096.
  EXPECT_EQ(ask("estimatefee", "[]"),
            R"("result":{"fee_per_kb":4096,"fee_quote":{"min_relay_per_kb":4096,"target_p75_per_kb":0,"mempool_bytes":0,)"
            R"("congestion_mult":1,"final_per_kb":4096},"min_relay_feerate":1000,)"
            R"("ring_policy":{"cost_to_weight":200,"max_tx_cost":5000000,"max_tx_vweight":25000000}})");
  // Only the native pool is taken away: the fee quote is still answered but with an empty ring
  // policy, the id list becomes null rather than an empty array, and submission is refused.
  NodeServices without_pool = services();
  without_pool.native_pool = nullptr;
  serve(without_pool);
  EXPECT_TRUE(ask("estimatefee", "[]").ends_with(R"("ring_policy":{}})"));
  EXPECT_EQ(ask("getrawmempool", "[]"), R"("result":{"marker":"TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1","txids":null})");
  // Checked before the parameters.
  EXPECT_EQ(ask("sendrawmuroknativetransaction", "[]"), rpc_error(-32603, "muroknative mempool unavailable"));
}

TEST_F(PoolMethods, SubmissionAdmitsAndShowsThePooledTransaction) {
  serve(services());
  // The second argument is the fee, which the status and entry answers below report as 1000.
  const common::Bytes raw = v3_tx_bytes(1, 1000);
  const std::string txid = txid_of(raw);
  const std::string wtxid = common::to_hex(muroknative::wtx_id(muroknative::parse_murok_native_tx(raw)->tx));
  // A valid transaction plus one zero byte: it must be refused, so parsing has to account for the
  // whole input.
  common::Bytes trailing = raw;
  trailing.push_back(0);
  const struct {
    std::string params;
    std::string answer;
  } refused[] = {
      {"[]", rpc_error(-32602, "missing raw tx hex")},
      {"{}", rpc_error(-32602, "missing raw tx hex")},
      {R"(["abc"])", rpc_error(-32602, "bad hex")},
      {"[7]", rpc_error(-32602, "bad muroknative tx payload")},  // not a string: read as empty
      {R"([")" + common::to_hex(trailing) + R"("])", rpc_error(-32602, "bad muroknative tx payload")},
  };
  // These run before the valid submission, and the empty log checked after it shows that malformed
  // parameters leave no rejection line either.
  for (const auto& c : refused) EXPECT_EQ(ask("sendrawmuroknativetransaction", c.params), c.answer) << c.params;

  // The raw literal puts a space before the hex and a JSON newline escape after it; acceptance
  // shows that whitespace around the hex is ignored.
  EXPECT_EQ(ask("sendrawmuroknativetransaction", R"([" )" + common::to_hex(raw) + R"(\n"])"),
            R"("result":{"accepted":true,"state":"pending","txid":")" + txid + R"(","wtxid":")" + wtxid + R"("})");
  EXPECT_TRUE(rejection_lines_.empty());

  const std::string status = ask("gettxstatus", R"([")" + txid + R"("])");
  EXPECT_TRUE(status.starts_with(R"("result":{"fee":1000,"location":"mempool_v21",)")) << status;
  EXPECT_TRUE(status.find(R"("murok_artifact_size_profile":true,)") != std::string::npos) << status;
  // A pooled transaction is told by its location alone; the "state" key must be absent, while a
  // rejected one carries it.
  EXPECT_EQ(status.find(R"("state")"), std::string::npos) << status;
  // This method answers with the bare hex string. getmempoolrawtransaction below wraps the same
  // hex in an object whose raw_tx_bytes counts bytes, half the number of hex digits.
  EXPECT_EQ(ask("getrawtransaction", R"([")" + txid + R"("])"), R"("result":")" + common::to_hex(raw) + "\"");
  EXPECT_EQ(ask("getrawmempool", "[]"),
            R"("result":{"marker":"TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1","txids":[")" + txid + R"("]})");
  EXPECT_EQ(ask("getmempoolrawtransaction", R"([")" + txid + R"("])"),
            R"("result":{"location":"mempool_v21","marker":"TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1","raw_tx_bytes":)" +
                std::to_string(raw.size()) + R"(,"raw_tx_hex":")" + common::to_hex(raw) + R"(","txid":")" + txid + R"("})");
  EXPECT_TRUE(ask("getmempoolentry", R"([")" + txid + R"("])").starts_with(R"("result":{"fee":1000,"inputs":1,)"));
}

TEST_F(PoolMethods, RefusalAnswersWithThePoolsReasonAndIsLogged) {
  serve(services());
  // The transaction itself is well formed, so the refusal comes from the pool and not from
  // decoding: code -32000 instead of -32602, with the stage name put before the check's own
  // message.
  checks_.precheck_result = common::fail("bad murok ring size");
  const common::Bytes raw = v3_tx_bytes(2, 1000);
  const std::string txid = txid_of(raw);
  EXPECT_EQ(send(raw), rpc_error(-32000, "murok_precheck: bad murok ring size"));
  // The fake clock's wall time, 1,700,000,000 s, in UTC.
  EXPECT_EQ(rejection_lines_, std::vector<std::string>{"2023/11/14 22:13:20 [RPC][sendrawmuroknativetransaction] rejected txid=" +
                                                       txid + " reason=murok_precheck: bad murok ring size\n"});
  // One expected text for two methods: getrawtransaction has no bytes to give for a refused
  // transaction and answers with the same rejection record as gettxstatus.
  const std::string rejected = R"("result":{"location":"rejected","reason":"murok_precheck: bad murok ring size",)"
                               R"("state":"rejected","txid":")" + txid + R"("})";
  EXPECT_EQ(ask("gettxstatus", R"([")" + txid + R"("])"), rejected);
  EXPECT_EQ(ask("getrawtransaction", R"([")" + txid + R"("])"), rejected);
  // Neither pool view knows it.
  EXPECT_EQ(ask("getmempoolentry", R"([")" + txid + R"("])"),
            R"("result":{"location":"not_found","marker":"TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1","txid":")" + txid + R"("})");
  EXPECT_EQ(ask("getmempoolrawtransaction", R"([")" + txid + R"("])"),
            R"("result":{"location":"not_found","marker":"TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1","txid":")" + txid + R"("})");
}

TEST_F(PoolMethods, WithANodeSubmissionsTakeItsPathAndRebroadcastReportsComeBackUnchanged) {
  serve(services());
  // The parameter is not hex, yet the answer is "p2p disabled": the missing relay is noticed
  // before the parameters are looked at.
  EXPECT_EQ(ask("rebroadcasttx", R"(["not hex"])"), rpc_error(-32603, "p2p disabled"));
  EXPECT_EQ(ask("rebroadcastmempool", "[]"), rpc_error(-32603, "p2p disabled"));

  RecordingRelay relay;
  NodeServices with_node = services();
  with_node.relay = &relay;
  serve(with_node);
  const common::Bytes raw = v3_tx_bytes(3, 1000);
  EXPECT_TRUE(send(raw).starts_with(R"("result":{"accepted":true,)"));
  relay.verdict = common::fail("peer path refused");  // nothing recorded by the pool: the error's own text
  EXPECT_EQ(send(raw), rpc_error(-32000, "peer path refused"));
  // Both calls reached the relay, the refused one included.
  ASSERT_EQ(relay.submitted.size(), 2u);
  EXPECT_EQ(common::to_hex(relay.submitted[0]), txid_of(raw));
  EXPECT_EQ(pool_->info().txs, 0u);  // the node's path admits, not the server

  // 64 hex digits make the 32 bytes of an id, and with all digits equal the text reads the same in
  // either byte order.
  const std::string txid(64, 'a');
  EXPECT_EQ(ask("rebroadcasttx", R"([")" + txid + R"("])"), R"("result":{"peers":2,"txid":")" + txid + R"("})");
  EXPECT_EQ(ask("rebroadcasttx", "[]"), rpc_error(-32602, "missing txid"));
  // The brackets of the relay's message come back as JSON unicode escapes; the doubled backslashes
  // are C++ escaping of single ones.
  EXPECT_EQ(ask("rebroadcastmempool", "[]"), rpc_error(-32603, "no peers \\u003cready\\u003e"));
}

TEST_F(PoolMethods, MempoolSummaries) {
  serve(services());
  ASSERT_TRUE(send(v3_tx_bytes(4, 1000)).starts_with(R"("result":{"accepted":true,)"));
  const std::string info = ask("getmempoolinfo", "[]");
  EXPECT_TRUE(info.starts_with(R"("result":{"txs":1,"bytes":)")) << info;
  const std::string mempool = ask("getmempool", "[]");
  // The outer "bytes" stays 0 although one transaction is pooled: the native pool's totals sit in
  // the nested object.
  EXPECT_TRUE(mempool.starts_with(R"("result":{"bytes":0,"evicted_total":0,"marker":"TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1","mempool_v21":{"txs":1,)"))
      << mempool;
  EXPECT_TRUE(mempool.ends_with(R"(,"rejected_lowfee_total":0,"txs":0})")) << mempool;
  const std::string mining = ask("getmininginfo", "[]");
  // No block has been stored, so the height is -1, the value for a chain without a tip.
  EXPECT_TRUE(mining.starts_with(R"("result":{"height":-1,"marker":"TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1","mempool_v21":{"txs":1,)"))
      << mining;
}

// A mined block spends a pooled transaction's key image with another transaction: the pooled one
// leaves the pool (the other pooled transaction stays, the totals are its own), with the record
// and line of a refusal at the chain-conflict stage, and the node answers it "rejected", as a fresh
// offer of it is.
TEST(PoolChainConflict, ABlockSpendingAPooledKeyImageWithAnotherTransactionMakesTheNodeAnswerItRejected) {
  testing::RingNode node;
  const muroknative::MurokNativeTxV1 pooled = testing::RingNode::transfer(7);
  // The same tag 7 gives the same key image, and the fee of 50,000,001 instead of 50,000,000 gives
  // another txid: a conflict, not the same transaction mined.
  const muroknative::MurokNativeTxV1 spender = testing::RingNode::transfer(7, testing::RingNode::kFee + 1);
  // Tag 8 fixes another key image, so the block does not touch this one.
  const muroknative::MurokNativeTxV1 bystander = testing::RingNode::transfer(8);
  ASSERT_NE(muroknative::tx_id(pooled), muroknative::tx_id(spender));
  ASSERT_TRUE(node.offer(pooled));
  ASSERT_TRUE(node.offer(bystander));
  // Taken before the block, so that the pool's totals afterwards can be compared with this one
  // entry's sizes.
  const mempool::EntryView left = node.pool().entry(muroknative::tx_id(bystander)).value();

  // Stores the block and settles the pool against its changes; the conflict is found in that
  // second step.
  node.mine({spender});

  const muroknative::Hash32 txid = muroknative::tx_id(pooled);
  EXPECT_FALSE(node.pool().has_tx(txid));
  const mempool::InfoV21 info = node.pool().info();
  EXPECT_EQ(info.txs, 1u);
  EXPECT_EQ(info.bytes, left.raw_tx_bytes);
  EXPECT_EQ(info.weight, left.weight);
  EXPECT_EQ(info.vweight, left.vweight);
  // Leaving through a chain conflict does not count as an eviction.
  EXPECT_EQ(info.evicted_total, 0u);
  const std::string reason = "key_image_chain_conflict: duplicate murok nullifier/linking tag";
  EXPECT_EQ(node.pool().reject_reason(txid), reason);
  const std::string line = "[MurokNative][MempoolReject] txid=" + common::to_hex(txid) +
                           " stage=key_image_chain_conflict err=duplicate murok nullifier/linking tag";
  // Counted before the transaction is offered again below, so the single line can only stem from
  // the block.
  EXPECT_EQ(std::ranges::count(node.log_lines(), line), 1) << "once, at the block";

  // Asks over HTTP, so the record kept by the pool is checked as a wallet would read it.
  auto status = node.client().get_tx_status(txid);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->state, "rejected");
  EXPECT_EQ(status->reason, reason);
  auto mined = node.client().get_tx_status(muroknative::tx_id(spender));
  ASSERT_TRUE(mined) << mined.error().message();
  EXPECT_EQ(mined->location, "chain_muroknative");

  // The key image is now spent on the chain, so admission itself refuses the transaction, with the
  // very text recorded at settlement.
  const common::Status again = node.offer(pooled);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), reason);
}

}  // namespace
}  // namespace tarvel::rpc
