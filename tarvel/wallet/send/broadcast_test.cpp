/*
 * Drives send_and_check against a scripted node and checks the status map or error that comes
 * back, then checks tx_status_to_map on its own. A send parses the hex locally, hands it to the
 * node and asks gettxstatus about it, so the tests script both methods and count calls to show
 * which steps ran. Failures are told apart by two marks, kBroadcastNotRelayed and
 * kBroadcastOutcomeUnknown; no failure here is expected to carry both, and a refused connection
 * carries neither.
 */
#include "tarvel/wallet/send/broadcast.h"

#include <gtest/gtest.h>

#include "common/clock_test_support.h"
#include "common/hex.h"
#include "common/patience_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;

// The hex has to be a complete, parseable transaction: send_and_check parses it before any RPC, so
// arbitrary bytes would never reach the scripted node.
std::string raw_hex() { return common::to_hex(muroknative::serialize_full(testing::tx_of_weight(600))); }

// Gives the value's text as stored, so a JSON string keeps its quotes (location reads
// "mempool_v21" with them) while true and 7 have none. The "<absent>" marker tells a missing key
// from an empty value.
std::string member(const BroadcastStatus& status, const std::string& key) {
  const auto it = status.find(key);
  return it == status.end() ? "<absent>" : it->second.text;
}

std::string refusal_body(const std::string& message) { return testing::ScriptedNode::refusal(message); }

TEST(Broadcast, LocalParseComesFirstAndOnlyLowerCaseHexPrefixIsStripped) {
  testing::ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  node.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"pending","txid":"ab"})"});
  node.answer_results("gettxstatus", {R"({"state":"pending","location":"mempool_v21","txid":"cd"})"});

  const std::string hex = raw_hex();
  auto upper = send_and_check(client, "0X" + hex);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message().find("client-signed raw_tx_hex local parse failed before node RPC: "), 0u);
  EXPECT_TRUE(upper.error().is(kBroadcastNotRelayed));
  // The upper-case prefix is not stripped, so its two characters count as one more byte:
  // (hex.size() + 2) / 2.
  EXPECT_NE(upper.error().message().find("; raw_tx_hex_bytes=" + std::to_string((hex.size() + 2) / 2) +
                                         "; marker=TARVEL_NODE_RPC_LARGE_RAWTX_JSON_CA=1"),
            std::string::npos);
  // No call at the node proves that the failure came from the local parse.
  EXPECT_EQ(node.calls("sendrawmuroknativetransaction"), 0);

  // The space, the "0x" and the newline must all be gone before the parse, or this send would fail
  // like the one above.
  auto sent = send_and_check(client, " 0x" + hex + "\n");
  ASSERT_TRUE(sent) << sent.error().message();
  // Only the gettxstatus answer carries a location, so its presence shows that the second call's
  // result reached the map. Neither answer has a wtxid, and the key is then left out.
  EXPECT_EQ(member(*sent, "location"), R"("mempool_v21")");
  EXPECT_EQ(member(*sent, "accepted"), "true");
  EXPECT_EQ(member(*sent, "wtxid"), "<absent>");
}

TEST(Broadcast, RefusalsAreExplainedByTheirRootCause) {
  const struct {
    const char* refusal;
    const char* root_cause;
    // Whether the refusal must classify as key_image_spent_on_chain. The pool conflict shares its
    // root-cause text with the chain conflict but expects false, so the explanation text alone
    // cannot stand in for the classification.
    bool rebuild;
  } cases[] = {
      {"DUPLICATE KEY IMAGE in block", "root_cause=selected_output_already_spent_key_image_conflict", true},
      {"key_image_chain_conflict", "root_cause=selected_output_already_spent_key_image_conflict", true},
      {"key_image_mempool_conflict", "root_cause=selected_output_already_spent_key_image_conflict", false},
      {"verify_murok_ring_members: bad", "root_cause=chain_preserving_ring_member_commitment_index_mismatch", false},
      {"parse error", "likely pre-CA node RPC 1MiB body limit if error is parse error", false},
  };
  testing::ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  const std::string hex = raw_hex();
  for (const auto& c : cases) {
    node.answer_bodies("sendrawmuroknativetransaction", {refusal_body(c.refusal)});
    auto sent = send_and_check(client, hex);
    ASSERT_FALSE(sent) << c.refusal;
    const std::string& text = sent.error().message();
    // Position 0 pins the start of the message: the node's own words unchanged, then the byte
    // count, here hex.size() / 2 because no prefix was added.
    EXPECT_EQ(text.find(std::string("node RPC sendrawmuroknativetransaction failed: ") + c.refusal +
                        "; raw_tx_hex_bytes=" + std::to_string(hex.size() / 2) + "; "),
              0u)
        << text;
    EXPECT_NE(text.find(c.root_cause), std::string::npos) << text;
    EXPECT_EQ(rpcclient::tx_refusal_of(sent.error()) == rpcclient::TxRefusal::key_image_spent_on_chain, c.rebuild)
        << c.refusal;
    EXPECT_FALSE(sent.error().is(kBroadcastOutcomeUnknown)) << c.refusal;
    EXPECT_TRUE(sent.error().is(kBroadcastNotRelayed)) << c.refusal;
  }
}

// The answer lost after the request was read: the node is asked once whether it holds the txid.
TEST(Broadcast, LostAnswerAsksTheNodeOnceForTheTxid) {
  const struct {
    const char* name;
    const char* status;
    bool sent;
  } cases[] = {
      {"held in the pool", R"({"state":"pending","location":"mempool_v21","txid":"ab"})", true},
      {"unknown to the node", R"({"state":"unknown","location":"","txid":"ab"})", false},
  };
  for (const auto& c : cases) {
    testing::ScriptedNode node;
    const rpcclient::Client client(node.url(), "", common::testing::kPatience);
    // The node reads the request but its answer never arrives, so the client alone cannot tell
    // whether the transaction was taken.
    node.lose("sendrawmuroknativetransaction");
    node.answer_results("gettxstatus", {c.status});
    auto sent = send_and_check(client, raw_hex());
    EXPECT_EQ(node.calls("gettxstatus"), 1) << c.name;
    ASSERT_EQ(sent.has_value(), c.sent) << c.name;
    if (sent) {
      EXPECT_EQ(member(*sent, "location"), R"("mempool_v21")") << c.name;
      // No broadcast answer came, so "accepted" has to follow from the status answer.
      EXPECT_EQ(member(*sent, "accepted"), "true") << c.name;
    } else {
      // A node that does not know the txid now is no proof that the transaction was never relayed,
      // so the error must not claim it.
      EXPECT_TRUE(sent.error().is(kBroadcastOutcomeUnknown)) << c.name;
      EXPECT_FALSE(sent.error().is(kBroadcastNotRelayed)) << c.name;
      EXPECT_NE(sent.error().message().find("node RPC sendrawmuroknativetransaction failed: "), std::string::npos);
    }
  }
}

// A broadcast whose answer has not come when the client's time-out ends spends the call's window;
// the status question after it has a window of its own, so a node that holds the transaction by
// then says so and the send is a success. The broadcast is held at the node until the window ends
// on the fake clock; the client's own time-out is long, so no real time ends anything.
TEST(Broadcast, TheStatusQuestionAfterALostAnswerHasAWindowOfItsOwn) {
  common::FakeClock clock;
  testing::ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  node.hold("sendrawmuroknativetransaction");
  node.answer_results("gettxstatus", {R"({"state":"pending","location":"mempool_v21","txid":"ab"})"});
  // Starts as an error so that a call that never ran fails the check below instead of passing for
  // a success.
  common::Result<BroadcastStatus> sent = std::unexpected(common::Error("not run"));
  {
    common::testing::ClockedCall sending(clock, [&] { sent = send_and_check(client, raw_hex(), clock); });
    // Both waits must come before the clock moves. If time advanced before the call slept on the
    // clock, its window would start from the later time and would not have ended.
    ASSERT_TRUE(node.held_within_patience("sendrawmuroknativetransaction")) << "the broadcast never reached the node";
    ASSERT_TRUE(sending.waits()) << "the broadcast's window does not sleep on the clock";
    // One second beyond the time-out puts the fake clock clearly past the end of the broadcast's
    // window.
    clock.advance(client.timeout() + 1s);
    sending.ends(client.timeout(), "send_and_check, its broadcast's window ended,");
  }
  EXPECT_EQ(node.calls("gettxstatus"), 1);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(member(*sent, "location"), R"("mempool_v21")");
  EXPECT_EQ(member(*sent, "accepted"), "true");
}

// A refusal may meet the transaction itself, handed over before (the transport sends a request
// again when a kept-alive connection dies under it, and the node then refuses the second copy): the
// node is asked once, and what it holds is out. One that says the node holds it already, which the
// node then does not confirm, is of unknown outcome; any other stands.
TEST(Broadcast, ARefusalOfATransactionTheNodeHoldsIsASuccess) {
  const struct {
    const char* name;
    const char* refusal;
    // A whole answer body, unlike the bare results used above, so a case can also make the status
    // question itself be refused.
    std::string status;  // the "gettxstatus" answer body
    const char* location;  // of the success; "" for a failure
    bool unknown;
  } cases[] = {
      {"pooled", "dup_mempool: already in mempool",
       testing::ScriptedNode::answer(R"({"state":"accepted","location":"mempool_v21","txid":"ab"})"), "mempool_v21", false},
      {"mined", "key_image_chain_conflict: duplicate murok nullifier/linking tag",
       testing::ScriptedNode::answer(R"({"state":"confirmed","location":"chain_muroknative","txid":"ab"})"),
       "chain_muroknative", false},
      {"already held, status refused", "dup_mempool: already in mempool", refusal_body("node is busy"), "", true},
      {"already held, not found", "dup_mempool: already in mempool",
       testing::ScriptedNode::answer(R"({"location":"not_found","txid":"ab"})"), "", true},
      {"refused, not found", "key_image_mempool_conflict: duplicate murok nullifier/linking tag",
       testing::ScriptedNode::answer(R"({"location":"not_found","txid":"ab"})"), "", false},
      {"refused, status refused", "precheck: bad proof", refusal_body("node is busy"), "", false},
  };
  for (const auto& c : cases) {
    testing::ScriptedNode node;
    const rpcclient::Client client(node.url(), "", common::testing::kPatience);
    node.answer_bodies("sendrawmuroknativetransaction", {refusal_body(c.refusal)});
    node.answer_bodies("gettxstatus", {c.status});
    auto sent = send_and_check(client, raw_hex());
    // The status question is put once in each case, even after a refusal such as "precheck: bad
    // proof" that does not speak of a copy already held.
    EXPECT_EQ(node.calls("gettxstatus"), 1) << c.name;
    // An empty location marks an expected failure: its first character is then the terminator.
    ASSERT_EQ(sent.has_value(), *c.location != '\0') << c.name;
    if (sent) {
      EXPECT_EQ(member(*sent, "location"), "\"" + std::string(c.location) + "\"") << c.name;
      EXPECT_EQ(member(*sent, "accepted"), "true") << c.name;
      continue;
    }
    // In these failures exactly one of the two marks holds. "dup_mempool" without confirmation is
    // unknown, since the node claimed to hold the transaction; the other refusals count as not
    // relayed.
    EXPECT_EQ(sent.error().is(kBroadcastOutcomeUnknown), c.unknown) << c.name;
    EXPECT_EQ(sent.error().is(kBroadcastNotRelayed), !c.unknown) << c.name;
    // The first refusal stays in the message, even where the status question was refused with a
    // different text.
    EXPECT_NE(sent.error().message().find(c.refusal), std::string::npos) << c.name;
  }
}

TEST(Broadcast, RefusedConnectionIsAPlainFailure) {
  std::string url;
  {
    testing::ScriptedNode gone;
    // The URL is taken while the node lives; after the block ends nothing answers there, so the
    // connection itself fails.
    url = gone.url();
  }
  const rpcclient::Client client(url, "", common::testing::kPatience);
  auto sent = send_and_check(client, raw_hex());
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().is(kBroadcastOutcomeUnknown)) << sent.error().message();
  // A transport failure is no refusal the node answered, whatever its stage.
  EXPECT_FALSE(sent.error().is(kBroadcastNotRelayed)) << sent.error().message();
}

// Location and state are each enough alone: "chain" is accepted with the meaningless state "x",
// and "confirmed" or "accepted" with an empty location.
TEST(Broadcast, StatusMapAcceptsOnlyWhatTheNodeHoldsOrAccepted) {
  const struct {
    const char* location;
    const char* state;
    bool accepted;
  } cases[] = {
      {"mempool_v21", "pending", true}, {"chain", "x", true},       {"chain_muroknative", "x", true},
      {"rejected", "rejected", false},  {"", "confirmed", true},    {"", "accepted", true},
      {"", "unknown", false},
  };
  for (const auto& c : cases) {
    const auto map = tx_status_to_map({.state = c.state, .location = c.location, .height = 7});
    // A transaction that is not accepted has no "accepted" key at all, rather than one that reads
    // "false"; the height is there either way.
    EXPECT_EQ(member(map, "accepted"), c.accepted ? "true" : "<absent>") << c.location << " " << c.state;
    EXPECT_EQ(member(map, "height"), "7");
  }
}

}  // namespace
}  // namespace tarvel::wallet
