// The node's refusals of a transaction read into kinds: the table of texts the node's pool writes,
// and the kind carried by a real refusal through the client, absent from failures without one.
#include "tarvel/node/rpcclient/tx_refusal.h"

#include <gtest/gtest.h>

#include "common/patience_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/scripted_node_test_support.h"

namespace tarvel::rpcclient {
namespace {

TEST(TxRefusal, KindsByTheirWords) {
  const struct {
    std::string_view message;
    TxRefusal kind;
  } cases[] = {
      {"dup_mempool: already in mempool", TxRefusal::already_held},  // the pool's own words
      {"Already in mempool", TxRefusal::already_held},
      {"key_image_chain_conflict: duplicate murok nullifier/linking tag", TxRefusal::key_image_spent_on_chain},
      {"mempool: Duplicate Key Image in tx", TxRefusal::key_image_spent_on_chain},
      {"key_image_mempool_conflict: duplicate murok nullifier/linking tag", TxRefusal::key_image_in_pool},
      {"DUPLICATE MUROK NULLIFIER", TxRefusal::key_image_in_pool},
      {"spends a linking tag twice", TxRefusal::key_image_in_pool},
      {"verify_murok_ring_members: ring member commitment missing from output set",
       TxRefusal::ring_member_mismatch},
      {"Verify_Murok_Ring_Members: x", TxRefusal::ring_member_mismatch},
      {"weight: tx too large (weight=4000001 max=4000000 marker=m)", TxRefusal::too_large},
      {"policy_vweight: tx vweight too high", TxRefusal::too_large},  // "vweight:" holds "weight:"
      {"TX TOO LARGE", TxRefusal::rejected},                          // matched as written
      {"weight : 5", TxRefusal::rejected},
      {"request body too large for node RPC raw_tx_hex submit; marker=TARVEL_NODE_RPC_BODY_LIMIT_64M_CA=1",
       TxRefusal::rejected},
      {"policy_feerate: insufficient effective feerate", TxRefusal::rejected},
      {"", TxRefusal::rejected},
      // The first rule that holds wins.
      {"key_image_mempool_conflict after duplicate key image", TxRefusal::key_image_spent_on_chain},
      {"weight: linking tag", TxRefusal::key_image_in_pool},
      {"dup_mempool: key_image_chain_conflict", TxRefusal::key_image_spent_on_chain},
      {"dup_mempool: linking tag", TxRefusal::already_held},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_tx_refusal(c.message), c.kind) << c.message;
    EXPECT_EQ(tx_refusal_of(with_tx_refusal(common::Error(std::string(c.message)))), c.kind) << c.message;
  }
}

// A refusal is final only at a stage the pool marks final, named in full before ": "; the texts
// are the node's own (its pool's records and its server's refusals).
TEST(TxRefusal, FinalOnlyAtAFinalStage) {
  using enum RefusalStanding;
  const struct {
    std::string_view reason;
    RefusalStanding standing;
  } cases[] = {
      {"murok_precheck: bad murok ring size", final},
      {"precheck: deprecated privacy transaction version disabled; murok-native v3 is required", final},
      {"weight: tx too large (weight=4000001 max=4000000 marker=TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1)", final},
      {"cost: bad murok cost", final},
      {"policy_cost: tx cost too high", final},
      {"vweight: CostToWeight=0", final},
      {"policy_vweight: tx vweight too high", final},
      {"policy_feerate: insufficient effective feerate", final},
      {"key_image_chain_conflict: duplicate murok nullifier/linking tag", final},
      {"dup_mempool: already in mempool", about_tx},
      {"privacy_migration: legacy muroknative v2 transfer sunset: height=10", about_tx},
      {"key_image_mempool_conflict: duplicate murok nullifier/linking tag", about_tx},
      {"verify_murok_ring_members: murok ring member commitment missing from output set: input=0 member=1", about_tx},
      {"verify_murok_artifact: murok verifier rejected", about_tx},
      {"evicted-low-feerate-or-capacity-cr5t", about_tx},
      {"mempool full: evicted", about_tx},
      {"", about_tx},
      // A final stage's name elsewhere in the text, or without its separator, is no final stage.
      {"verify_murok_artifact: weight: 5", about_tx},
      {"weight:5", about_tx},
      {"weights: 5", about_tx},
      {"Policy_Cost: tx cost too high", about_tx},
      {"native state catching up", node_cannot_judge},
      {"key_image_chain_lookup: store read failed", node_cannot_judge},
      {"muroknative mempool unavailable", node_cannot_judge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_standing(c.reason), c.standing) << c.reason;
    EXPECT_EQ(refusal_standing_of(with_tx_refusal(common::Error(std::string(c.reason)))), c.standing) << c.reason;
  }
}

TEST(TxRefusal, CarriedByTheNodesAnswerOnlyAndKeptUnderWraps) {
  testing::ScriptedNode node;
  const Client client(node.url(), "", common::testing::kPatience);

  node.answer("sendrawmuroknativetransaction",
              R"({"error":{"code":-26,"message":"key_image_chain_conflict: duplicate murok nullifier/linking tag"}})");
  auto refused = client.send_raw_murok_native_transaction("00");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "key_image_chain_conflict: duplicate murok nullifier/linking tag");
  const common::Error wrapped = common::Error::wrap("send", refused.error().error);
  EXPECT_EQ(tx_refusal_of(wrapped), TxRefusal::key_image_spent_on_chain);
  EXPECT_EQ(refusal_standing_of(wrapped), RefusalStanding::final);

  // An answer that is no JSON-RPC refusal is no refusal, whatever its words.
  node.answer("sendrawmuroknativetransaction", "duplicate key image");
  auto garbled = client.send_raw_murok_native_transaction("00");
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().rpc);
  EXPECT_EQ(tx_refusal_of(garbled.error().error), std::nullopt);
  EXPECT_EQ(refusal_standing_of(garbled.error().error), std::nullopt);

  // Nor is a failure to reach the node, nor the same words made in this process.
  const Client nobody("http://127.0.0.1:1/rpc", "", common::testing::kPatience);
  auto unreachable = nobody.send_raw_murok_native_transaction("00");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(tx_refusal_of(unreachable.error().error), std::nullopt);
  EXPECT_EQ(refusal_standing_of(unreachable.error().error), std::nullopt);
  EXPECT_EQ(tx_refusal_of(common::Error("key_image_chain_conflict")), std::nullopt);
}

}  // namespace
}  // namespace tarvel::rpcclient
