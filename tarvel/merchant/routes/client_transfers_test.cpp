// The client-transfer endpoints through the listener's whole chain, against a scripted node whose
// request log shows what was relayed.
#include "tarvel/merchant/routes/client_transfers.h"

#include <functional>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/routes/client_transfer_test_support.h"
#include "tarvel/merchant/store/merchant_policies.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::merchant {
namespace {

using testing::Answer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The node's RPC method for a relay. The tests script its answers by this name, hold or lose its
// calls, and count them to prove what was sent.
constexpr const char* kRelay = "sendrawmuroknativetransaction";
// 64 << 20 is 67108864. It is written out here instead of taken from the service's constant, so a
// changed limit shows up as a failing test.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;

// A signed transaction as the client hands it over: its lower-case hex and its txid.
struct SignedTx {
  std::string hex;
  std::string txid;
};
// The lock time is what tells the transactions apart: another value gives another txid, while the
// same value gives the same bytes again. Tests rely on that when they call signed_tx(1) a second
// time to get the transaction they sent before. Its size is 600 bytes, or 1200 hex digits.
SignedTx signed_tx(std::uint32_t lock_time) {
  const auto tx = wallet::testing::tx_of_weight(600, 1, 64, 2, lock_time);
  return {common::to_hex(muroknative::serialize_full(tx)), common::to_hex(muroknative::tx_id(tx))};
}

// Adds to the shared fixture what these tests repeat: posting with the shop's key, request bodies
// built from an intent, and a node scripted to accept. The bodies copy the intent's own values, so
// they match it unless a test alters the intent first.
class ClientTransfers : public testing::ClientTransferTest {
 protected:
  // A body that is not an object fails the expectation and prints its text. The empty object
  // returned then makes a later at() throw, which ends the test instead of letting it go on with
  // made-up values.
  boost::json::object json_of(const Answer& answer) {
    auto parsed = common::json::parse(answer.body);
    EXPECT_TRUE(parsed.has_value() && parsed->is_object()) << answer.body;
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object{};
  }
  Answer post(std::string path, std::string body, Headers headers = {}) {
    // No headers means the shop's API key, which passes the session gate. Tests of that gate hand
    // in a session cookie instead, and the key is then not sent.
    if (headers.empty()) headers.push_back(shop_.auth());
    return call("POST", std::move(path), std::move(headers), std::move(body));
  }

  // The node accepts the relay of `tx` and holds it in its memory pool.
  void node_accepts(const SignedTx& tx) {
    // Both answers are needed: the relay call is answered first, then the status that gives the
    // location and fee shown in the submit's answer. The txid in both has to be that of `tx`, so a
    // test that changes transactions must call this again.
    node_.answer_results(kRelay, {R"({"accepted":true,"state":"accepted","txid":")" + tx.txid + "\"}"});
    node_.answer_results("gettxstatus", {R"({"state":"accepted","location":"mempool_v21","txid":")" + tx.txid +
                                         R"(","fee":2100,"vweight":4096})"});
  }

  // A submit body for the intent, with the transaction in `raw` members.
  static std::string submit_body(const TransferIntent& intent, boost::json::object raw) {
    // `raw` comes in by value and already holds the transaction members; the rest is added around
    // them. That lets a case choose hex, base64, both or neither.
    raw["wallet_id"] = intent.wallet_id;
    raw["to_address"] = intent.to_address;
    raw["amount"] = intent.amount;
    raw["memo"] = intent.memo;
    raw["built_fee"] = 2100;
    raw["transfer_intent_id"] = intent.id;
    raw["transfer_intent_hash"] = intent.intent_hash;
    // The blanks are deliberate: the answer is expected to carry the trimmed name.
    raw["client_signer"] = " browser-vault ";
    return boost::json::serialize(raw);
  }
  // The same statement as a submit, but with a txid where the transaction would be, since a record
  // is about something already broadcast.
  static std::string record_body(const TransferIntent& intent, std::string_view txid) {
    return boost::json::serialize(boost::json::object{{"wallet_id", intent.wallet_id},
                                                      {"to_address", intent.to_address},
                                                      {"amount", intent.amount},
                                                      {"memo", intent.memo},
                                                      {"txid", txid},
                                                      {"transfer_intent_id", intent.id},
                                                      {"transfer_intent_hash", intent.intent_hash}});
  }
  Answer submit(const TransferIntent& intent, const SignedTx& tx, Headers headers = {}) {
    return post("/api/v1/client-transfer/submit", submit_body(intent, {{"raw_tx_hex", tx.hex}}), std::move(headers));
  }

  // Calls the node received, whether it accepted, refused or lost them. A transaction refused
  // inside the service does not raise the number.
  int relays() const { return node_.calls(kRelay); }
};

// The hex is cleaned ("0x", line breaks, spaces) before it is relayed; base64 is the fallback and
// is relayed as lower-case hex; with both, the hex wins. The raw transaction shows nowhere.
TEST_F(ClientTransfers, SubmitRelaysTheCleanedTransactionAndRecordsIt) {
  // `raw` is a function because each case runs with a transaction of its own, made only in the
  // loop below.
  const struct {
    const char* name;
    std::function<boost::json::object(const SignedTx&)> raw;
    bool base64;
  } cases[] = {
      {"0x and broken lines",
       [](const SignedTx& tx) {
         // Cuts the 1200 digits after 100 and after 400 and puts a CRLF, a line feed with a space,
         // and a final line feed between and behind the pieces. The relayed text must be the
         // unbroken hex again.
         return boost::json::object{
             {"raw_tx_hex", "  0x" + tx.hex.substr(0, 100) + "\r\n" + tx.hex.substr(100, 300) + "\n " +
                                tx.hex.substr(400) + "\n"}};
       },
       false},
      {"base64 only",
       [](const SignedTx& tx) {
         const common::Bytes bytes = common::from_hex(tx.hex).value();
         // The hex member is present but blank, which must count as missing: only then is the
         // base64 read.
         return boost::json::object{{"raw_tx_hex", " "}, {"raw_tx_b64", common::Base64::standard().encode(bytes)}};
       },
       true},
      {"both", [](const SignedTx& tx) { return boost::json::object{{"raw_tx_hex", tx.hex}, {"raw_tx_b64", "%%%"}}; },
       false},
  };
  // Counts up to 1, 2 and 3, so the cases use three different transactions. With a repeated one, a
  // later case would find the transfer of an earlier one in the ledger and not get its own events.
  std::uint32_t lock_time = 0;
  for (const auto& c : cases) {
    const SignedTx tx = signed_tx(++lock_time);
    node_accepts(tx);
    const TransferIntent intent = make_intent();
    const Answer answer = post("/api/v1/client-transfer/submit", submit_body(intent, c.raw(tx)));
    ASSERT_EQ(answer.status, 200u) << c.name << ": " << answer.body;
    const auto body = json_of(answer);
    // The brackets are part of the match: the cleaned hex has to be the only parameter of the
    // call.
    EXPECT_NE(node_.last_params(kRelay).find("[\"" + tx.hex + "\"]"), std::string::npos) << c.name;
    EXPECT_EQ(body.at("client_transfer_submit_base64").as_bool(), c.base64) << c.name;
    EXPECT_EQ(body.at("raw_tx_hex_hex_chars").as_int64(), static_cast<std::int64_t>(tx.hex.size()));
    EXPECT_EQ(body.at("raw_tx_hex_bytes").as_int64(), 600);
    EXPECT_EQ(body.at("client_signer").as_string(), "browser-vault");
    EXPECT_EQ(body.at("location").as_string(), "mempool_v21");
    EXPECT_EQ(body.at("transfer_intent_id").as_string(), intent.id);
    EXPECT_TRUE(body.at("ledger_recorded").as_bool()) << c.name;
    const auto& transfer = body.at("transfer").as_object();
    EXPECT_EQ(transfer.at("txid").as_string(), tx.txid);
    EXPECT_EQ(transfer.at("state").as_string(), "pending");
    EXPECT_EQ(transfer.at("fee").as_int64(), 2100);
    EXPECT_EQ(intent_state(intent.id), "used");
    // The first 64 digits serve as a probe: they would show up if the transaction were echoed
    // whole or cut off after its beginning.
    EXPECT_EQ(answer.body.find(tx.hex.substr(0, 64)), std::string::npos) << c.name;
    EXPECT_EQ(event_types(std::string(transfer.at("id").as_string())),
              (std::vector<std::string>{"transfer.created", "transfer.pending"}));
  }
  // Gathers the event payloads and the ledger's transaction column into one string for the same
  // probe. The join pairs each event with each transfer, so texts repeat, which does no harm when
  // only absence is tested.
  const std::string stored = raw().execAndGet("SELECT group_concat(payload_json) || group_concat(raw_tx_hex) "
                                              "FROM events, transfers").getString();
  EXPECT_EQ(stored.find(signed_tx(1).hex.substr(0, 64)), std::string::npos);
  EXPECT_EQ(relays(), 3);
}

// Bodies that cannot be relayed get their error object, and the node hears nothing.
TEST_F(ClientTransfers, BadSubmissionsRelayNothing) {
  // One intent serves all the cases. That works only because each is refused before the intent is
  // taken, which the state check at the end confirms.
  const TransferIntent intent = make_intent();
  const std::string hex = signed_tx(1).hex;
  const struct {
    const char* name;
    std::string body;
    const char* error;
    const char* key;  // a member the error object carries besides "error"
  } cases[] = {
      {"not json", "raw_tx_hex=00", "bad json", "root_cause"},
      {"wrong kind", R"({"raw_tx_hex":5})", "bad json", "root_cause"},
      {"empty", "", "bad json", "root_cause"},
      {"no transaction", submit_body(intent, {{"raw_tx_hex", " 0x \r\n"}}), "raw_tx_hex or raw_tx_b64 required", ""},
      {"bad base64", submit_body(intent, {{"raw_tx_b64", "ab$d"}}), "bad raw_tx_b64",
       "client_transfer_submit_base64_marker"},
      {"no intent", R"({"raw_tx_hex":")" + hex + "\"}", "transfer_intent_id and transfer_intent_hash required",
       "transfer_intent_preapproval_marker"},
      {"other amount",
       [&] {
         // States 1501 where 1500 was approved but keeps the intent's id and hash, so the refusal
         // can only come from comparing the transfer's own values.
         TransferIntent changed = intent;
         changed.amount += 1;
         return submit_body(changed, {{"raw_tx_hex", hex}});
       }(),
       "transfer submit payload does not match preapproved intent", "client_transfer_policy_gate_marker"},
  };
  for (const auto& c : cases) {
    const Answer answer = post("/api/v1/client-transfer/submit", c.body);
    EXPECT_EQ(answer.status, 400u) << c.name;
    const auto body = json_of(answer);
    EXPECT_EQ(body.at("error").as_string(), c.error) << c.name;
    // An empty key marks a case whose answer is a bare error message; for that one, only the
    // status and the text are checked.
    if (*c.key != '\0') {
      EXPECT_TRUE(body.contains(c.key)) << c.name << ": " << answer.body;
      EXPECT_TRUE(body.at("no_broadcast").as_bool()) << c.name;
    }
  }
  // The parser's own text reaches the client as the detail: an object opened and never closed ends
  // too early.
  EXPECT_EQ(json_of(post("/api/v1/client-transfer/submit", "{")).at("detail").as_string(), "unexpected EOF");
  // Sent with a valid key, because the guard runs before the method check.
  EXPECT_EQ(call("GET", "/api/v1/client-transfer/submit", {shop_.auth()}).status, 405u);
  EXPECT_EQ(relays(), 0);
  EXPECT_EQ(intent_state(intent.id), "approved");
}

// The node's refusal is explained by its text and gives the intent back, so the client can rebuild
// and submit again; the relay that the node took uses it up.
TEST_F(ClientTransfers, RefusedRelaysGiveTheIntentBack) {
  const TransferIntent intent = make_intent();
  const SignedTx tx = signed_tx(1);
  const struct {
    const char* refusal;
    const char* root_cause;
  } cases[] = {
      {"mempool admission: weight: 4100000 > 4000000",
       "node_mempool_murok_v3_rawtx_weight_cap_too_low_or_tx_exceeds_4mb"},
      {"key_image_chain_conflict", "node_rpc_rawtx_json_submit_parse_or_payload_error"},
  };
  for (const auto& c : cases) {
    // Replaces the node's scripted answer in each round, so the same intent and transaction meet a
    // different refusal each time.
    node_.answer_bodies(kRelay, {wallet::testing::ScriptedNode::refusal(c.refusal)});
    const Answer refused = submit(intent, tx);
    EXPECT_EQ(refused.status, 400u) << refused.body;
    const auto body = json_of(refused);
    EXPECT_EQ(body.at("root_cause").as_string(), c.root_cause) << c.refusal;
    EXPECT_NE(body.at("error").as_string().find(c.refusal), std::string::npos);
    EXPECT_TRUE(body.at("no_broadcast").as_bool());
    // A plain refusal must not look like an unknown outcome, so the member has to be absent, not
    // merely hold another value.
    EXPECT_FALSE(body.contains("broadcast_outcome"));
    EXPECT_EQ(body.at("raw_tx_hex_bytes").as_int64(), 600);
    // More than a final check: the next round submits the same intent and would be turned away if
    // it were still taken.
    EXPECT_EQ(intent_state(intent.id), "approved") << c.refusal;
  }
  // A transaction that does not parse never leaves the service, and gives the intent back too.
  EXPECT_EQ(submit(intent, {.hex = "abcd", .txid = ""}).status, 400u);
  // Two refusals came from the node. The submit with "abcd" failed to parse inside the service and
  // adds nothing to the count.
  EXPECT_EQ(relays(), 2);
  EXPECT_EQ(intent_state(intent.id), "approved");

  // The same transaction is now accepted, which makes the third relay. The submit after it is
  // stopped at the intent, so the count stays at 3.
  node_accepts(tx);
  ASSERT_EQ(submit(intent, tx).status, 200u);
  const Answer used = submit(intent, tx);
  EXPECT_EQ(used.status, 400u);
  EXPECT_EQ(json_of(used).at("error").as_string(), "transfer intent is not approved or already used");
  EXPECT_TRUE(json_of(used).at("no_broadcast").as_bool());
  EXPECT_EQ(relays(), 3);
}

// A relay whose answer never came may have reached the node: the answer says that its outcome is
// unknown, not that nothing was broadcast; nothing is recorded, and the intent stays taken.
TEST_F(ClientTransfers, LostRelayKeepsTheIntentTaken) {
  const TransferIntent intent = make_intent();
  node_.lose(kRelay);
  // When the relay's answer is lost, the service asks the node for the status. "not_found" does
  // not prove that the node never got the transaction, so the outcome has to remain unknown.
  node_.answer_results("gettxstatus", {R"({"state":"unknown","location":"not_found","txid":""})"});
  const Answer lost = submit(intent, signed_tx(1));
  EXPECT_EQ(lost.status, 400u);
  const auto body = json_of(lost);
  EXPECT_FALSE(body.at("no_broadcast").as_bool()) << lost.body;
  EXPECT_EQ(body.at("broadcast_outcome").as_string(), "unknown");
  EXPECT_NE(body.at("error").as_string().find("node RPC sendrawmuroknativetransaction failed: "), std::string::npos);
  EXPECT_EQ(count("transfers"), 0);
  EXPECT_EQ(intent_state(intent.id), "used");
  // Even the very same transaction is refused under this intent, and the relay count of 1 shows
  // that the second try stopped before the node.
  EXPECT_EQ(json_of(submit(intent, signed_tx(1))).at("error").as_string(),
            "transfer intent is not approved or already used");
  EXPECT_EQ(relays(), 1);
}

// While one submission of an intent waits on the node, another of the same intent is refused.
TEST_F(ClientTransfers, ConcurrentSubmitsOfOneIntentRelayOnce) {
  const TransferIntent intent = make_intent();
  const SignedTx tx = signed_tx(1);
  node_accepts(tx);
  // Makes the node sit on the relay call, which keeps the first submit between taking its intent
  // and learning the result.
  node_.hold(kRelay);
  Answer first;
  std::jthread racer([&] { first = submit(intent, tx); });
  // Without this wait the second submit might come first. Once the call is at the node, the first
  // submit must have taken the intent, because that happens before the relay.
  node_.wait_for_held(kRelay);
  // Uses another transaction, so that the refusal can only be due to the shared intent and not to
  // a txid seen before.
  const Answer second = submit(intent, signed_tx(2));
  node_.release(kRelay);
  // `first` is written by the other thread; joining before it is read makes the access ordered.
  // The release has to come earlier, or the join would wait for a call that is still held.
  racer.join();
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(second.status, 400u);
  EXPECT_EQ(json_of(second).at("error").as_string(), "transfer intent is not approved or already used");
  EXPECT_TRUE(json_of(second).at("no_broadcast").as_bool());
  EXPECT_EQ(relays(), 1);
}

// The node took the relay but the ledger failed: 200 without a ledger entry, the intent taken; the
// record endpoint then records the transaction, and again returns the same transfer.
TEST_F(ClientTransfers, FailedLedgerIsCompletedByRecord) {
  const TransferIntent intent = make_intent();
  const SignedTx tx = signed_tx(1);
  node_accepts(tx);
  // The trigger lets only the insert of a transfer fail. The intent can still be marked used,
  // which gives exactly the state wanted here: relayed and taken, but without an entry. Its
  // message comes back as "ledger_error".
  raw().exec("CREATE TRIGGER ledger_down BEFORE INSERT ON transfers BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const Answer relayed = submit(intent, tx);
  ASSERT_EQ(relayed.status, 200u) << relayed.body;
  EXPECT_FALSE(json_of(relayed).at("ledger_recorded").as_bool());
  EXPECT_EQ(json_of(relayed).at("ledger_error").as_string(), "disk is full");
  EXPECT_FALSE(json_of(relayed).contains("transfer"));
  EXPECT_EQ(intent_state(intent.id), "used");
  // The ledger has to work again before the record below is tried.
  raw().exec("DROP TRIGGER ledger_down");

  const Answer recorded = post("/api/v1/client-transfer/record", record_body(intent, tx.txid));
  ASSERT_EQ(recorded.status, 200u) << recorded.body;
  const auto body = json_of(recorded);
  EXPECT_TRUE(body.at("ledger_recorded").as_bool());
  EXPECT_EQ(body.at("tx_status").as_object().at("location").as_string(), "mempool_v21");
  const std::string transfer_id(body.at("transfer").as_object().at("id").as_string());
  EXPECT_EQ(body.at("transfer").as_object().at("transfer_intent_id").as_string(), intent.id);
  EXPECT_EQ(intent_state(intent.id), "used");

  // The intent is used and now has a transfer. The record is still accepted because the txid is
  // the same, and it returns the existing entry without new events.
  const Answer again = post("/api/v1/client-transfer/record", record_body(intent, tx.txid));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json_of(again).at("transfer").as_object().at("id").as_string(), transfer_id);
  EXPECT_EQ(count("transfers"), 1);
  EXPECT_EQ(event_types(transfer_id), (std::vector<std::string>{"transfer.created", "transfer.pending"}));
  // Another transaction cannot be recorded against the intent.
  const Answer other = post("/api/v1/client-transfer/record", record_body(intent, signed_tx(2).txid));
  // Refused at the intent, whose transfer has a different txid. The single relay counted below is
  // the submit's: recording sends nothing to the node.
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(json_of(other).at("error").as_string(), "transfer intent is not approved or already used");
  EXPECT_EQ(relays(), 1);
}

// Two records racing on one approved intent both pass its check before either
// marks it used; the ledger's insert, which checks and writes in one step, lets
// only the first transaction in. The window is opened here by putting the
// intent back to "approved" after the first record.
TEST_F(ClientTransfers, RacingRecordsOfOneIntentRecordOneTransaction) {
  const TransferIntent intent = make_intent();
  const SignedTx first = signed_tx(1);
  node_accepts(first);
  ASSERT_EQ(
      post("/api/v1/client-transfer/record", record_body(intent, first.txid))
          .status,
      200u);
  // Brings back the state a second request would have seen had it read the intent before the first
  // one marked it used. The first transfer stays in the ledger, and that is what the insert must
  // notice.
  raw().exec("UPDATE transfer_intents SET state = 'approved', used_at = 0 "
             "WHERE id = '" +
             intent.id + "'");

  const SignedTx second = signed_tx(2);
  // The node knows the second transaction as well, so the record gets past the status query and is
  // stopped by the insert alone.
  node_accepts(second);
  const Answer other =
      post("/api/v1/client-transfer/record", record_body(intent, second.txid));
  EXPECT_EQ(other.status, 400u) << other.body;
  EXPECT_EQ(json_of(other).at("error").as_string(), kTransferIntentTakenError);
  EXPECT_EQ(count("transfers"), 1);
}

// An idempotency key names one transaction: a submit of another transaction under it is refused
// before its relay (the intent left approved), so is a record of one by its txid; the transaction
// the key names may be submitted again, and is matched by its txid.
TEST_F(ClientTransfers, AKeyNamesOneTransaction) {
  // The key is sent with blanks around it, while the record further down sends it bare. Both must
  // be taken as the same key.
  const auto keyed = [](const TransferIntent& intent, const SignedTx& tx) {
    return submit_body(intent, {{"raw_tx_hex", tx.hex}, {"idempotency_key", " order-9 "}});
  };
  const SignedTx paid = signed_tx(1);
  node_accepts(paid);
  const Answer first = post("/api/v1/client-transfer/submit", keyed(make_intent(), paid));
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string transfer_id(json_of(first).at("transfer").as_object().at("id").as_string());

  const SignedTx other = signed_tx(2);
  node_accepts(other);
  // A fresh intent, so that the refusal is due to the key and not to a used intent. It can be
  // reused for the record below because it stays approved.
  const TransferIntent intent = make_intent();
  const Answer refused = post("/api/v1/client-transfer/submit", keyed(intent, other));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json_of(refused).at("error").as_string(), "idempotency key already used for a different transfer");
  EXPECT_TRUE(json_of(refused).at("no_broadcast").as_bool());
  EXPECT_EQ(relays(), 1);
  EXPECT_EQ(intent_state(intent.id), "approved");

  boost::json::object record = common::json::parse(record_body(intent, other.txid)).value().as_object();
  record["idempotency_key"] = "order-9";
  const Answer unrecorded = post("/api/v1/client-transfer/record", boost::json::serialize(record));
  EXPECT_EQ(unrecorded.status, 400u);
  EXPECT_EQ(json_of(unrecorded).at("error").as_string(), "idempotency key already used for a different transfer");
  EXPECT_EQ(intent_state(intent.id), "approved");

  // The node was last scripted for the other transaction, so its answers are set back to this one.
  node_accepts(paid);
  // Needs a new intent, since the first one is used up. The key and txid match the earlier
  // transfer, so that transfer is returned and no second row appears.
  const Answer again = post("/api/v1/client-transfer/submit", keyed(make_intent(), paid));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json_of(again).at("transfer").as_object().at("id").as_string(), transfer_id);
  EXPECT_EQ(count("transfers"), 1);
}

// Walks the refusals of a record from the outside in: the body's shape, the intent it names, the
// txid's form, and finally the node. None of them may write a transfer or use up the intent.
TEST_F(ClientTransfers, RecordRefusals) {
  const TransferIntent intent = make_intent();
  // Only the case with 64 digits gets as far as this answer. "abcd" is just 2 bytes, and a blank
  // txid is refused before that.
  node_.answer_bodies("gettxstatus", {wallet::testing::ScriptedNode::refusal("node is syncing")});
  const struct {
    std::string body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"[1]", 400, "bad json"},
      {record_body(intent, "  "), 400, "txid required"},
      {record_body(intent, "abcd"), 400, "bad 32-byte hex"},
      {record_body(intent, std::string(64, 'f')), 400, "node is syncing"},
      {R"({"txid":"ab"})", 400, "transfer_intent_id and transfer_intent_hash required"},
  };
  for (const auto& c : cases) {
    const Answer answer = post("/api/v1/client-transfer/record", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(json_of(answer).at("error").as_string(), c.error) << c.body;
  }
  EXPECT_EQ(count("transfers"), 0);
  EXPECT_EQ(intent_state(intent.id), "approved");
}

// A body of exactly 64 MiB is decoded; one byte more is refused before anything is decoded, as is
// a chunked body found longer while it is read.
TEST_F(ClientTransfers, SubmitBodyLimit) {
  std::string body = R"({"raw_tx_hex":""})";
  // Pads with blanks after the object, which are still valid JSON. The answer about the missing
  // transaction proves that the full-size body was decoded, not refused for its length.
  body.resize(kMaxBody, ' ');
  const Answer decoded = post("/api/v1/client-transfer/submit", body);
  EXPECT_EQ(decoded.status, 400u);
  EXPECT_EQ(json_of(decoded).at("error").as_string(), "raw_tx_hex or raw_tx_b64 required");

  for (const bool chunked : {false, true}) {
    // With its length announced, one byte too many is enough. The chunked body is two bytes over,
    // which takes it past the read limit while it is being received; the plain one is caught by
    // the size check after the read.
    body.resize(kMaxBody + (chunked ? 2 : 1), ' ');
    const testing::RawAnswer refused = request({.method = "POST",
                                                .path = "/api/v1/client-transfer/submit",
                                                .headers = {shop_.auth()},
                                                .body = body,
                                                .chunked = chunked});
    EXPECT_EQ(refused.status, 413u) << chunked;
    const auto object = json_of({.status = refused.status, .body = refused.body});
    EXPECT_EQ(object.at("error").as_string(), "client transfer submit JSON body too large");
    // 67108865 in both rounds: the plain body's real size, and for the chunked one the point where
    // reading stopped.
    EXPECT_EQ(object.at("body_bytes").as_int64(), 67108865) << chunked;
    EXPECT_EQ(object.at("limit_bytes").as_int64(), 67108864);
    EXPECT_TRUE(object.at("no_broadcast").as_bool());
  }
  EXPECT_EQ(relays(), 0);
}

// Session callers need transfer.write, a recent step-up and, when the policy asks, an allow-listed
// recipient; key callers pass the gate.
TEST_F(ClientTransfers, SessionPolicyGate) {
  const TransferIntent intent = make_intent();
  const std::string intent_body = boost::json::serialize(
      boost::json::object{{"wallet_id", wallet_.id}, {"to_address", testing::kRecipient}, {"amount", 10}});
  // Signed in before the clock moves, so this owner has the permission but an old step-up. The two
  // sessions below start after the move, and signing in counts as a recent step-up.
  const std::string stale = sign_in(add_user(shop_.merchant, "owner"));
  // 16 minutes are 960 seconds, just past the 900 the policy allows by default.
  clock_.advance(std::chrono::minutes(16));
  const std::string viewer = sign_in(add_user(shop_.merchant, "viewer"));
  const std::string fresh = sign_in(add_user(shop_.merchant, "owner"));
  // The bodies are complete and match the intent, so a refusal has to come from the gate. All
  // three paths are run because each handler calls the gate itself.
  const std::pair<std::string, std::string> paths[] = {
      {"/api/v1/client-transfer/intent", intent_body},
      {"/api/v1/client-transfer/submit", submit_body(intent, {{"raw_tx_hex", signed_tx(1).hex}})},
      {"/api/v1/client-transfer/record", record_body(intent, signed_tx(1).txid)},
  };
  for (const auto& [path, body] : paths) {
    const Answer refused = post(path, body, {session_cookie(stale)});
    EXPECT_EQ(refused.status, 401u) << path;
    EXPECT_EQ(json_of(refused).at("error").as_string(), "step_up_required");
    EXPECT_TRUE(json_of(refused).at("reauth_required").as_bool());
    EXPECT_EQ(json_of(refused).at("client_transfer_policy_gate_marker").as_string(),
              "TARVEL_CLIENT_TRANSFER_POLICY_GATE_CM=1");
    // The viewer's sign-in is recent, so this 403 is about the missing permission alone.
    EXPECT_EQ(post(path, body, {session_cookie(viewer)}).status, 403u) << path;
  }
  EXPECT_EQ(post(paths[0].first, intent_body, {session_cookie(fresh)}).status, 200u);
  const Answer by_key = post(paths[0].first, intent_body);
  ASSERT_EQ(by_key.status, 200u) << by_key.body;
  EXPECT_EQ(json_of(by_key).at("intent_hash").as_string(),
            json_of(by_key).at("transfer_intent").as_object().at("intent_hash").as_string());

  auto policy = get_or_create_policy(*service_, shop_.merchant.id);
  ASSERT_TRUE(policy.has_value());
  // No beneficiary was ever added, so the requirement alone shuts out the recipient that was
  // accepted a moment ago. The session is still fresh, which leaves the allow-list as the only
  // reason for the refusal.
  policy->require_beneficiary_allowlist = true;
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), *policy));
  const Answer outside = post(paths[0].first, intent_body, {session_cookie(fresh)});
  EXPECT_EQ(outside.status, 403u);
  EXPECT_EQ(json_of(outside).at("error").as_string(), "recipient not active in beneficiary allowlist");
  EXPECT_TRUE(json_of(outside).contains("client_transfer_policy_gate_marker"));
  EXPECT_EQ(relays(), 0);
}

TEST_F(ClientTransfers, RemovedImportCreditAnswers410ToAnyone) {
  // Compared as raw text, not as parsed JSON: sorted keys, two blanks of indent and the final line
  // feed are all part of what is expected.
  const std::string expected =
      "{\n"
      "  \"clean_latest_canonical_only_marker\": \"TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1\",\n"
      "  \"error\": \"pre-V19 migration/import is removed in CR5 clean canonical-only runtime; deploy a clean chain "
      "and use only fresh V19 canonical outputs\",\n"
      "  \"marker\": \"TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1\",\n"
      "  \"ok\": false,\n"
      "  \"single_transfer_path_marker\": \"TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1\"\n"
      "}\n";
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    // No headers are passed, so the 410 also shows that the path asks for neither a key nor a
    // session.
    const Answer answer = call(method, "/api/v1/v19-migration/import-credit");
    EXPECT_EQ(answer.status, 410u) << method;
    EXPECT_EQ(answer.body, expected) << method;
  }
}

}  // namespace
}  // namespace tarvel::merchant
