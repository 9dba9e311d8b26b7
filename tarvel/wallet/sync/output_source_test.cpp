/*
 * Puts the same questions to the chain source and the node source and expects equal answers. The
 * fixture fills one chain with five native outputs and serves it through a node, so both sources
 * read the same state and any difference comes from the path taken. A separate test scripts the
 * node's replies by hand, to show which key image answers are refused and that a well-formed one
 * is accepted.
 */
#include "tarvel/wallet/sync/output_source.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/patience_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/scripted_node_test_support.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

// Both sources over one chain: the local output set, and a node serving it over JSON-RPC.
class OutputSources : public ::testing::Test, protected rpc::testing::NodeHarness {
 protected:
  OutputSources() {
    chain::testing::store_canonical_chain(db_, factory_.chain(1));  // a tip, which the range answer reports
    // Comes before the client, whose address is built from the port of the running server.
    serve(services());
    client_ = std::make_unique<rpcclient::Client>("http://127.0.0.1:" + std::to_string(server_->port()), "tok",
                                                  common::testing::kPatience);
    // Two transactions of 2 and 3 outputs at heights 7 and 8; the second spends kSpent.
    for (auto [height, count] : {std::pair{7u, 2u}, std::pair{8u, 3u}}) {
      // The outputs are numbered across both transactions: height 7 gives gidx 0 and 1, height 8
      // gives 2, 3 and 4.
      muroknative::MurokNativeTxV1 tx;
      tx.version = 3;
      // Only the transaction at height 8 has an input, so the expected spend of kSpent is height 8
      // with txids_[1].
      if (height == 8) tx.vin.push_back({kSpent, {}, {}});
      for (std::uint32_t i = 0; i < count; ++i) {
        auto& out = tx.vout.emplace_back();
        // The bytes hold a marker, the height and the output's position, so a record mixed up with
        // another shows as a mismatch: commitment {0x02, 8, 1} can only be output 1 at height 8.
        out.one_time_pub = muroknative::Hash32{0x01, std::uint8_t(height), std::uint8_t(i)};
        out.commitment = muroknative::Hash32{0x02, std::uint8_t(height), std::uint8_t(i)};
        out.ecdh_info = {0xEC, std::uint8_t(i)};
      }
      const muroknative::Hash32 block_hash{0xB0, std::uint8_t(height)};
      // EXPECT rather than ASSERT, because a fatal googletest assertion returns from the function
      // and cannot be used in a constructor.
      EXPECT_TRUE(chain_->ring_state().connect_block(height, std::span(&tx, 1), block_hash));
      // Taken once the inputs and outputs are filled in, since the id is computed from the
      // transaction; txids_[0] belongs to height 7.
      txids_.push_back(muroknative::tx_id(tx));
    }
  }

  static constexpr muroknative::Hash32 kSpent{0x4B, 8};
  std::vector<muroknative::Hash32> txids_;
  std::unique_ptr<rpcclient::Client> client_;
};

TEST_F(OutputSources, ChainAndRpcGiveTheSameRecords) {
  ChainOutputSource local(chain_.get());
  RpcOutputSource remote(client_.get());
  // The list type is spelled out because the two addresses have different pointer types, from
  // which no common element type would be deduced.
  for (OutputSource* source : std::initializer_list<OutputSource*>{&local, &remote}) {
    EXPECT_EQ(*source->get_out_count(), 5u);
    auto all = source->get_outputs_range(0, 0);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->total, 5u);
    ASSERT_EQ(all->records.size(), 5u);
    // Index 3 is output 1 of the second transaction: 0 and 1 lie at height 7, and 2 is output 0 at
    // height 8.
    const OutputRecord& third = all->records[3];
    EXPECT_EQ(third.gidx, 3u);
    EXPECT_EQ(third.height, 8u);
    EXPECT_EQ(third.txid, txids_[1]);
    EXPECT_EQ(third.vout, 1u);
    EXPECT_EQ(third.output.commitment, (muroknative::Hash32{0x02, 8, 1}));
    EXPECT_EQ(third.output.ecdh_info, (common::Bytes{0xEC, 1}));
    // One star opens the result and one the optional; the single lookup must equal the range's
    // record in every field.
    EXPECT_EQ(**source->get_output_record(3), third);

    // The range crosses from one block to the next: gidx 1 is the last output at height 7, gidx 2
    // the first at height 8.
    auto two = source->get_outputs_range(1, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->records.size(), 2u);
    EXPECT_EQ(two->records[0], all->records[1]);
    EXPECT_EQ(two->records[1], all->records[2]);
    // An index past the end is absent, not an error (the node answers -32602).
    auto missing = source->get_output_record(5);
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(*missing, std::nullopt);
  }
  // A start equal to the count with limit 0 leaves nothing to read and is no error.
  EXPECT_TRUE(local.get_outputs_range(5, 0)->records.empty());
  EXPECT_EQ(error_of(ChainOutputSource(nullptr).get_out_count()).message(), "muroknative chainstate unavailable");
  EXPECT_EQ(error_of(RpcOutputSource(nullptr).get_outputs_range(0, 1)).message(), "nil rpc client");
}

// The chain's spends of key images, from the key-image set or over JSON-RPC alike: the native
// spend's height and transaction, presence alone for another family's entry, nothing for the rest.
TEST_F(OutputSources, ChainAndRpcGiveTheSameKeyImageSpends) {
  const muroknative::Hash32 transparent{0xC1}, unknown{0xD1};
  // Written straight to the database instead of through connect_block, so the entry carries no
  // native height or txid.
  ASSERT_TRUE(db_.put(dbkeys::key_image(transparent), common::Bytes{0x05}));
  // The unknown key image comes first and kSpent twice, so an answer that dropped, sorted or
  // merged entries would not equal the expected list.
  const muroknative::Hash32 asked[] = {unknown, kSpent, transparent, kSpent};
  const std::vector<std::optional<KeyImageSpend>> want{std::nullopt, KeyImageSpend{8, txids_[1]}, KeyImageSpend{},
                                                       KeyImageSpend{8, txids_[1]}};
  ChainOutputSource local(chain_.get());
  RpcOutputSource remote(client_.get());
  for (OutputSource* source : std::initializer_list<OutputSource*>{&local, &remote}) {
    auto spends = source->get_key_image_spends(asked);
    ASSERT_TRUE(spends) << spends.error().message();
    EXPECT_EQ(*spends, want);
  }
  EXPECT_EQ(error_of(ChainOutputSource(nullptr).get_key_image_spends(asked)).message(),
            "muroknative chainstate unavailable");
  EXPECT_EQ(error_of(RpcOutputSource(nullptr).get_key_image_spends(asked)).message(), "nil rpc client");
}

// A node's answer that is not about the key images asked, one for one and in order, is refused.
TEST(RpcOutputSource, RefusesAKeyImageAnswerThatDoesNotMatchTheQuestion) {
  rpcclient::testing::ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  RpcOutputSource source(&client);
  const muroknative::Hash32 asked[] = {{0xA1}, {0xA2}};
  // Builds one entry of the reply, unspent by default, so a case spells out only what differs.
  const auto record = [](const muroknative::Hash32& key_image, std::string_view rest = R"("spent":false)") {
    return R"({"key_image":")" + common::to_hex(key_image) + R"(",)" + std::string(rest) + "}";
  };
  const struct {
    const char* name;
    // The entries placed inside the reply's array. The short list fails the size check, the next
    // two the key image comparison, at the first and second entry, and the last the decoding of
    // its txid.
    std::string records;
  } cases[] = {
      {"one record short", record(asked[0])},
      {"out of order", record(asked[1]) + "," + record(asked[0])},
      {"another key image", record(asked[0]) + "," + record({0xA3})},
      {"a spend with a bad txid", record(asked[0]) + "," + record(asked[1], R"("spent":true,"txid":"zz")")},
  };
  for (const auto& c : cases) {
    node.answer_result("getmuroknativekeyimagestatus", R"({"key_images":[)" + c.records + R"(],"tip_height":9})");
    // All the cases end in the same message, so the name tells which one failed.
    EXPECT_EQ(error_of(source.get_key_image_spends(asked)).message(), "bad key image status answer") << c.name;
  }
  // The same question with a matching reply is accepted, so the refusals above come from what each
  // case changed.
  node.answer_result("getmuroknativekeyimagestatus",
                     R"({"key_images":[)" + record(asked[0]) + "," +
                         record(asked[1], R"("height":4,"spent":true,"txid":")" + std::string(64, 'e') + "\"") +
                         R"(],"tip_height":9})");
  muroknative::Hash32 txid;
  // Two hex digits make a byte, so 64 times "e" decodes to 32 bytes of 0xEE.
  txid.fill(0xEE);
  auto spends = source.get_key_image_spends(asked);
  ASSERT_TRUE(spends) << spends.error().message();
  EXPECT_EQ(*spends, (std::vector<std::optional<KeyImageSpend>>{std::nullopt, KeyImageSpend{4, txid}}));
  // The question names the key images as 64 hex digits, in one list.
  EXPECT_NE(node.requests().back().body.find(R"("params":[[")" + common::to_hex(asked[0]) + R"(",")"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvel::wallet
