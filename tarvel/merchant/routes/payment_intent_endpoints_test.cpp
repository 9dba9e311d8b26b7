// Payment intents through the listener's whole chain: the pool filled through the admin route,
// creations, the scanner's reports checked against a scripted node, refreshes, and what a webhook
// receiver on loopback is sent.
#include "tarvel/merchant/routes/payment_intent_endpoints.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

#include <boost/json/value.hpp>

#include "common/json_reader.h"
#include "common/strings.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/payments/webhook_delivery.h"
#include "tarvel/merchant/routes/payment_test_support.h"
#include "tarvel/merchant/routes/webhooks.h"
#include "tarvel/merchant/store/payment_credits.h"
#include "tarvel/merchant/store/payment_intents.h"

namespace tarvel::merchant {
namespace {

using testing::Answer;
using testing::object_of;
using testing::text_at;
using testing::pool_address;
using testing::txid_hex;

// Compared as a whole, so a change in the wording of the refusal breaks the test.
constexpr std::string_view kPoolOnly =
    "payment intents require a unique address_pool receive address; dedicated/server-generated wallets and wallet "
    "main-address fallback are disabled by TARVEL_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1";
// Only a prefix: the cause follows the colon and is not pinned.
constexpr std::string_view kPoolEmpty = "address_pool receive address required but none could be assigned: ";

std::string error_of(const Answer& answer) { return text_at(object_of(answer), "error"); }
std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Adds to the payment harness what these tests share: an intent made through the API, the intent
// as the store holds it, the number of confirmation events, and a webhook receiver. Comparing the
// API's answer with the stored events shows whether a confirmation was announced once or repeated.
class PaymentIntentApi : public testing::PaymentHarness {
 protected:
  // A new intent for `amount` on the next pool address.
  boost::json::object created(std::uint64_t amount) {
    const Answer made = create_intent(fmt::format(R"({{"amount":{}}})", amount));
    EXPECT_EQ(made.status, 201u) << made.body;
    return object_of(made);
  }
  // The first value() unwraps the read and the second the intent, so an unknown id ends the test
  // here instead of giving an empty intent.
  PaymentIntent stored(std::string_view id) { return get_payment_intent(service_->store(), id).value().value(); }
  std::int64_t confirmations() { return count("SELECT COUNT(*) FROM events WHERE type = 'payment_intent.confirmed'"); }
  // Only confirmations reach the receiver.
  void watch_confirmations() {
    ASSERT_TRUE(create_webhook(*service_, shop_.merchant.id, receiver_.url(), "secret", "payment_intent.confirmed"));
  }

  testing::Receiver receiver_;
};

// Starts with an empty pool and then adds exactly one entry, which every later refusal must leave
// available. The counts at the end would show an intent, an assignment or an event left behind by
// a creation that failed halfway.
TEST_F(PaymentIntentApi, RefusedCreationsTakeNoPoolEntry) {
  const Answer empty = create_intent(R"({"amount":5})");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_TRUE(error_of(empty).starts_with(kPoolEmpty)) << empty.body;
  const Answer pooled = add_to_pool({{pool_address(1), 1}});
  ASSERT_EQ(pooled.status, 201u) << pooled.body;
  EXPECT_EQ(pooled.body, "{\n  \"added\": 1,\n  \"ok\": true\n}\n");

  // The rows also fix the order of the checks: a zero or missing amount is reported before the
  // wallet rules. A negative amount is "bad json" because it already fails in decoding, while the
  // huge expiry decodes and is refused afterwards as out of range.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"amount":5,"dedicated_wallet":true})", std::string(kPoolOnly)},
      {R"({"amount":5,"wallet_id":"wal_mine"})", std::string(kPoolOnly)},
      {R"({"amount":0,"wallet_id":"wal_mine"})", "amount required"},
      {R"({"wallet_id":"wal_mine","dedicated_wallet":true})", "amount required"},
      {R"({"amount":5,"expires_in_sec":9223372036854775807})", "expires_in_sec out of range"},
      {R"({"amount":-5})", "bad json"},
      {R"({"amount":"5"})", "bad json"},
      {R"({"amount":5,"dedicated_wallet":"yes"})", "bad json"},
      {"[1]", "bad json"},
      {"{", "bad json"},
      {"", "bad json"},
  };
  for (const auto& c : cases) {
    const Answer refused = create_intent(c.body);
    EXPECT_EQ(refused.status, 400u) << c.body;
    EXPECT_EQ(error_of(refused), c.error) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_intents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_address_assignments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM address_pool WHERE state = 'available'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE type = 'payment_intent.created'"), 0);
}

// Index 5 is added before index 2, yet the first intent gets address 2, so the choice follows the
// receive index and not the order of insertion.
TEST_F(PaymentIntentApi, CreationTakesTheLowestReceiveIndex) {
  ASSERT_EQ(add_to_pool({{pool_address(5), 5}, {pool_address(2), 2}}).status, 201u);
  // Covers the defaults: the spaces around order_ref are trimmed, a negative expiry means none and
  // shows as the zero time, missing metadata becomes "{}" and a missing currency becomes TARVEL.
  const Answer first = create_intent(R"({"amount":2500,"order_ref":" order-7 ","expires_in_sec":-5})");
  ASSERT_EQ(first.status, 201u) << first.body;
  const auto intent = object_of(first);
  EXPECT_EQ(text_at(intent, "address"), pool_address(2));
  EXPECT_EQ(text_at(intent, "wallet_id"), wallet_.id);
  EXPECT_EQ(text_at(intent, "merchant_id"), shop_.merchant.id);
  EXPECT_TRUE(text_at(intent, "id").starts_with("pi_"));
  EXPECT_EQ(text_at(intent, "metadata_json"), "{}");
  EXPECT_EQ(text_at(intent, "expires_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(text_at(intent, "currency"), "TARVEL");
  EXPECT_EQ(text_at(intent, "order_ref"), "order-7");
  EXPECT_EQ(text_at(intent, "state"), "awaiting_payment");
  EXPECT_EQ(intent.at("amount").as_int64(), 2500);

  // Gives the two intents different creation times, so that newest first has one definite order in
  // the listing below.
  clock_.advance(std::chrono::seconds(1));
  // The metadata keeps its member order and inner space as sent; only the space around the object
  // is dropped.
  const Answer second =
      create_intent(R"({"amount":1,"currency":" XTV ","metadata": {"b":1, "a":[2]} ,"expires_in_sec":60})");
  ASSERT_EQ(second.status, 201u) << second.body;
  EXPECT_EQ(text_at(object_of(second), "address"), pool_address(5));
  EXPECT_EQ(text_at(object_of(second), "metadata_json"), R"({"b":1, "a":[2]})");
  EXPECT_EQ(text_at(object_of(second), "currency"), "XTV");
  // The clock starts at 08:00:00, moved on by one second, and the expiry adds 60 seconds.
  EXPECT_EQ(text_at(object_of(second), "expires_at"), "2027-01-15T08:01:01Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE type = 'payment_intent.created'"), 2);

  const Answer listed = call("GET", "/api/v1/payment-intents", {shop_.auth()});
  ASSERT_EQ(listed.status, 200u);
  const auto list = common::json::parse(listed.body).value().as_array();
  ASSERT_EQ(list.size(), 2u);
  // The second intent is the newer one and so leads the list.
  EXPECT_EQ(text_at(list[0].as_object(), "id"), text_at(object_of(second), "id"));
  EXPECT_EQ(call("PUT", "/api/v1/payment-intents", {shop_.auth()}).status, 405u);
  EXPECT_EQ(call("GET", "/api/v1/payment-intents").status, 401u);
  // A merchant without intents gets an empty array, and sees nothing of the first merchant's two.
  const Answer none = call("GET", "/api/v1/payment-intents", {register_shop("Other").auth()});
  EXPECT_EQ(none.body, "[]\n");
}

// Eight creations at once compete for eight pool entries. If two of them could take the same
// entry, the set of addresses would be smaller than eight.
TEST_F(PaymentIntentApi, ConcurrentCreationsGetDistinctAddresses) {
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  for (std::uint32_t i = 0; i < 8; ++i) entries.emplace_back(pool_address(100 + i), i);
  ASSERT_EQ(add_to_pool(entries).status, 201u);
  // Sized before the threads start, so each one writes to its own element and no element moves.
  std::vector<Answer> answers(8);
  {
    // The jthreads join when this block ends, so the answers are complete before they are read.
    std::vector<std::jthread> creators;
    for (auto& answer : answers) creators.emplace_back([&] { answer = create_intent(R"({"amount":7})"); });
  }
  std::set<std::string> addresses;
  for (const Answer& answer : answers) {
    ASSERT_EQ(answer.status, 201u) << answer.body;
    addresses.insert(text_at(object_of(answer), "address"));
  }
  EXPECT_EQ(addresses.size(), 8u);

  // The pool is now used up. The refused ninth request must leave the counts of intents and
  // assignments at eight.
  const Answer ninth = create_intent(R"({"amount":7})");
  EXPECT_EQ(ninth.status, 400u);
  EXPECT_TRUE(error_of(ninth).starts_with(kPoolEmpty)) << ninth.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_intents"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_address_assignments"), 8);
}

// Session callers need intent.write, and their creations are audited with the request.
TEST_F(PaymentIntentApi, SessionCallersNeedPermissionAndAreAudited) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  // The viewer role lacks intent.write. The pool has a free address and the body is valid, so the
  // permission alone decides.
  const Answer viewer =
      create_intent(R"({"amount":5})", {session_cookie(sign_in(add_user(shop_.merchant, "viewer")))});
  EXPECT_EQ(viewer.status, 403u);
  EXPECT_EQ(error_of(viewer), "insufficient permission");

  const Answer made =
      create_intent(R"({"amount":5,"order_ref":"o-1"})",
                    {session_cookie(sign_in(add_user(shop_.merchant, "finance")))});
  ASSERT_EQ(made.status, 201u) << made.body;
  // The details show the request with its own gaps: wallet_id and currency are empty and metadata
  // is null, although the created intent has a wallet and a currency.
  EXPECT_EQ(raw().execAndGet("SELECT category || ' ' || action || ' ' || target_type || ' ' || target_id || ' ' || "
                             "details_json FROM audit_logs WHERE category = 'intent'")
                .getString(),
            "intent create payment_intent " + text_at(object_of(made), "id") +
                R"( {"wallet_id":"","amount":5,"currency":"","order_ref":"o-1","metadata":null,"expires_in_sec":0,)"
                R"("dedicated_wallet":false})");
}

// A request is taken whole or not at all. Several rows put a good fresh address ahead of a bad
// entry, and the good one must not stay in the pool either.
TEST_F(PaymentIntentApi, PoolRouteRefusesWholeRequests) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const testing::Registered other = register_shop("Other");
  const WalletRecord foreign = add_wallet(other.merchant, "");
  const WalletRecord gone = add_wallet(shop_.merchant, "");
  // A deleted wallet must be refused in the same words as one that belongs to another merchant.
  ASSERT_TRUE(delete_wallet(service_->store(), shop_.merchant.id, gone.id));
  const std::string fresh = pool_address(2);
  const auto body = [&](std::string_view wallet_id, const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    return pool_body(shop_.merchant.id, wallet_id, entries);
  };

  // The duplicate checks work on the lower-case form: the pooled address sent in capitals is still
  // found, and the error names it in lower case. The same address twice within one request is
  // caught as well, even with different receive indexes.
  const struct {
    std::string token;
    std::string body;
    unsigned status;
    std::string error;  // a prefix
  } cases[] = {
      {"wrong-token", body(wallet_.id, {{fresh, 2}}), 401, "unauthorized"},
      {std::string(testing::kAdminToken), body(wallet_.id, {{fresh, 2}, {"tvlr1notanaddress", 3}}), 400,
       "entries[1]: bad ring address: "},
      {std::string(testing::kAdminToken), body(wallet_.id, {{fresh, 2}, {pool_address(1), 3}}), 400,
       "address pool address " + pool_address(1) + " is already pooled"},
      {std::string(testing::kAdminToken), body(wallet_.id, {{fresh, 2}, {upper(pool_address(1)), 3}}), 400,
       "address pool address " + pool_address(1) + " is already pooled"},
      {std::string(testing::kAdminToken), body(wallet_.id, {{fresh, 2}, {fresh, 3}}), 400,
       "address pool address " + fresh + " is listed twice"},
      {std::string(testing::kAdminToken), body(foreign.id, {{fresh, 2}}), 400,
       "address pool wallet " + foreign.id + " is not a wallet of merchant " + shop_.merchant.id},
      {std::string(testing::kAdminToken), body(gone.id, {{fresh, 2}}), 400,
       "address pool wallet " + gone.id + " is not a wallet of merchant " + shop_.merchant.id},
      {std::string(testing::kAdminToken), body(wallet_.id, {}), 400, "entries required"},
      {std::string(testing::kAdminToken), body("", {{fresh, 2}}), 400, "merchant_id and wallet_id required"},
      {std::string(testing::kAdminToken), R"({"entries":[{"address":"x","receive_index":-1}]})", 400, "bad json"},
      {std::string(testing::kAdminToken), R"({"entries":{}})", 400, "bad json"},
  };
  for (const auto& c : cases) {
    const Answer refused = call("POST", "/api/v1/admin/address-pool", {{"X-API-Key", c.token}}, c.body);
    EXPECT_EQ(refused.status, c.status) << c.body;
    EXPECT_TRUE(error_of(refused).starts_with(c.error)) << error_of(refused);
  }
  // Only the entry added at the start is there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM address_pool"), 1);
  // The token is right here, so the 405 comes from the method.
  EXPECT_EQ(call("GET", "/api/v1/admin/address-pool", {{"X-API-Key", std::string(testing::kAdminToken)}}).status,
            405u);
  // An address in capitals is the same address, kept in its one lower-case form.
  ASSERT_EQ(add_to_pool({{upper(fresh), 2}}).status, 201u);
  EXPECT_EQ(raw().execAndGet("SELECT address FROM address_pool WHERE derived_receive_index = 2").getString(), fresh);
}

// The path takes the scanner token and nothing else: a merchant's valid key and a wrong token both
// get 401, and a service with no token set refuses even the token that worked before.
TEST_F(PaymentIntentApi, ScannerGuard) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const std::string id = text_at(created(100), "id");
  // The node vouches for the reported output, so the outcome of each report below depends on its
  // credentials.
  node_.answer_results("getoutputbygidx", {testing::output_json(7, txid_hex(7))});
  const auto send = [&](std::pair<std::string, std::string> auth) {
    // Reports 10 of the 100 owed, so the intent stays open.
    return report(id, pool_address(1), txid_hex(7), 7, 10, std::move(auth));
  };
  const Answer key = send(shop_.auth());
  EXPECT_EQ(key.status, 401u);
  EXPECT_EQ(error_of(key), "unauthorized scanner");
  EXPECT_EQ(send(scanner_auth("SCN2")).status, 401u);
  const Answer accepted = send(scanner_auth());
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(text_at(object_of(accepted), "amount_source"), "trusted_local_scanner");
  // These carry the right token and fail in decoding: broken text, a negative index, an amount
  // given as a string, an array and an empty body.
  for (const std::string body : {"{", R"({"gidx":-1,"amount":5})", R"({"amount":"5"})", "[]", ""}) {
    const Answer refused = call("POST", "/api/v1/payment-intents/" + id + "/scanner-output", {scanner_auth()}, body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(error_of(refused), "bad json") << body;
  }
  // Just the accepted report left a credit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_credits"), 1);

  // Restarts the service with an empty token. The answer is then 403 with its own text, which
  // tells a missing setting apart from a wrong token.
  Config unset = config();
  unset.scanner_token = {};
  start(std::move(unset));
  const Answer unconfigured = send(scanner_auth());
  EXPECT_EQ(unconfigured.status, 403u);
  EXPECT_EQ(error_of(unconfigured), "scanner token not configured");
}

// Follows one intent of 1000 through its life: 400 leaves it open, a further 600 confirms it, and
// 50 more is credited without changing the confirmed intent. Repeats and refusals in between must
// not move the sum.
TEST_F(PaymentIntentApi, ScannerReportsCreditAndConfirmOnce) {
  watch_confirmations();
  // The second address is never assigned to the intent; it serves below as a genuine pool address
  // that is the wrong one.
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}, {pool_address(2), 2}}).status, 201u);
  const auto intent = created(1000);
  const std::string id = text_at(intent, "id");
  const std::string address = pool_address(1);

  // Incomplete reports are refused before the node is asked.
  for (const auto& [addr, txid, amount] : std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
           {address, txid_hex(11), 0}, {" ", txid_hex(11), 5}, {address, "  ", 5}}) {
    // Text of spaces only counts as missing, just like an amount of zero.
    const Answer refused = report(id, addr, txid, 11, amount);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(error_of(refused), "receive_address, txid and amount are required");
  }
  EXPECT_EQ(node_.calls("getoutputbygidx"), 0);

  node_.answer_results("getoutputbygidx", {testing::output_json(11, txid_hex(11))});
  const Answer partial = report(id, address, txid_hex(11), 11, 400);
  ASSERT_EQ(partial.status, 200u) << partial.body;
  // The node is asked for the output by the reported gidx.
  EXPECT_EQ(node_.last_params("getoutputbygidx"), "[11]");
  const auto first = object_of(partial);
  // Collected in the order of the answer, so the comparison pins both the set of members and their
  // sequence.
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"amount_source", "chain_amount_verified", "chain_output_verified",
                                            "credited_amount", "ok", "payment_credit_global_output_unique_marker",
                                            "payment_intent", "scanner_amount_source_tag_marker"}));
  EXPECT_EQ(first.at("credited_amount").as_int64(), 400);
  // The node confirms that the output belongs to the transaction, but not how much it pays; the
  // amount rests on the scanner's word, hence the two different flags.
  EXPECT_EQ(first.at("chain_output_verified").as_bool(), true);
  EXPECT_EQ(first.at("chain_amount_verified").as_bool(), false);
  EXPECT_EQ(text_at(first, "payment_credit_global_output_unique_marker"),
            "TARVEL_PAYMENT_CREDIT_GLOBAL_OUTPUT_UNIQUE_CM=1");
  EXPECT_EQ(text_at(first, "scanner_amount_source_tag_marker"), "TARVEL_SCANNER_AMOUNT_SOURCE_TAG_CM=1");
  // A part payment shows in the answer's own credited_amount, while the intent itself is still
  // exactly as created.
  EXPECT_EQ(first.at("payment_intent").as_object(), intent);

  // The same output again, also with its txid in capitals, is no second credit.
  for (const std::string& txid : {txid_hex(11), "  " + upper(txid_hex(11))}) {
    const Answer repeated = report(id, address, txid, 11, 400);
    ASSERT_EQ(repeated.status, 200u) << repeated.body;
    // Counted twice, the sum would be 800.
    EXPECT_EQ(object_of(repeated).at("credited_amount").as_int64(), 400);
  }
  // The node still places output 11 in the first transaction, so naming the other one is a
  // mismatch. Each row claims 600, which would complete the intent if it were wrongly accepted.
  const struct {
    std::string address;
    std::string txid;
    std::string intent_id;
    unsigned status;
    std::string error;
  } refusals[] = {
      {address, txid_hex(12), id, 400, "scanner output txid/gidx mismatch"},
      {pool_address(2), txid_hex(11), id, 400, "scanner output address does not match payment intent assignment"},
      {address, txid_hex(11), "pi_unknown", 404, "payment intent not found"},
  };
  for (const auto& r : refusals) {
    const Answer refused = report(r.intent_id, r.address, r.txid, 11, 600);
    EXPECT_EQ(refused.status, r.status) << r.error;
    EXPECT_EQ(error_of(refused), r.error);
  }

  node_.answer_results("getoutputbygidx", {testing::output_json(12, txid_hex(12))});
  const Answer completing = report(id, address, txid_hex(12), 12, 600);
  ASSERT_EQ(completing.status, 200u) << completing.body;
  const auto confirmed = object_of(completing).at("payment_intent").as_object();
  // 400 and 600 make exactly 1000, so neither the repeats nor the refusals added anything.
  EXPECT_EQ(object_of(completing).at("credited_amount").as_int64(), 1000);
  EXPECT_EQ(text_at(confirmed, "state"), "confirmed");
  EXPECT_EQ(confirmed.at("credited_amount").as_int64(), 1000);
  EXPECT_EQ(text_at(confirmed, "confirmed_at"), "2027-01-15T08:00:00Z");

  // Confirmation is final: a repeat and a later output change neither state nor credited amount.
  EXPECT_EQ(object_of(report(id, address, txid_hex(12), 12, 600)).at("payment_intent").as_object(), confirmed);
  node_.answer_results("getoutputbygidx", {testing::output_json(13, txid_hex(13))});
  const Answer late = report(id, address, txid_hex(13), 13, 50);
  // The total of credits goes on to 1050, while the intent keeps the 1000 with which it was
  // confirmed.
  EXPECT_EQ(object_of(late).at("credited_amount").as_int64(), 1050);
  EXPECT_EQ(object_of(late).at("payment_intent").as_object().at("credited_amount").as_int64(), 1000);
  // A refresh of the confirmed intent of a client-held wallet confirms nothing again.
  EXPECT_EQ(call("POST", "/api/v1/payment-intents/" + id + "/refresh", {shop_.auth()}).status, 200u);

  // One event, although the reports after the confirmation and the refresh all found the amount
  // covered.
  EXPECT_EQ(confirmations(), 1);
  // Delivery is run by hand here, so the receiver can be read straight afterwards.
  process_webhook_outbox(*service_);
  const auto received = receiver_.received();
  ASSERT_EQ(received.size(), 1u);
  const auto payload = common::json::parse(received[0].body).value().as_object();
  EXPECT_EQ(text_at(payload, "id"), id);
  EXPECT_EQ(text_at(payload, "state"), "confirmed");
}

// Both reports are valid and both get 200, but only one of them may move the intent to confirmed,
// so there is one event and one webhook.
TEST_F(PaymentIntentApi, RacingCompletionsAnnounceOnce) {
  watch_confirmations();
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const std::string id = text_at(created(100), "id");
  // Two outputs of one transaction, each paying the whole amount, reported at once: both reports
  // pass the node check together and then race to confirm.
  node_.answer_results("getoutputbygidx", {testing::output_json(21, txid_hex(20))});
  // Set before the reports start. Otherwise the first could pass the check and confirm alone, and
  // there would be no race.
  node_.hold("getoutputbygidx");
  std::vector<Answer> answers(2);
  {
    std::jthread first([&] { answers[0] = report(id, pool_address(1), txid_hex(20), 21, 100); });
    std::jthread second([&] { answers[1] = report(id, pool_address(1), txid_hex(20), 22, 100); });
    // Releasing before both calls have arrived would let one report run ahead of the other.
    node_.wait_for_held("getoutputbygidx", 2);
    node_.release("getoutputbygidx");
  }
  // Losing the race is not an error for the caller, as its credit was recorded.
  for (const Answer& answer : answers) EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(confirmations(), 1);
  process_webhook_outbox(*service_);
  EXPECT_EQ(receiver_.received().size(), 1u);
}

// Two callers that both read the intent before either confirmed it: only the one whose write moved
// it announces the confirmation.
TEST_F(PaymentIntentApi, StaleConfirmationsAnnounceOnce) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const std::string id = text_at(created(100), "id");
  // A copy from before the confirmation; it goes on saying awaiting_payment whatever happens in
  // the store, as a slower caller's copy would.
  const PaymentIntent stale = stored(id);
  EXPECT_EQ(confirm_and_announce(service_->store(), stale, 100), true);
  // A different amount from the first call, so that a second write would show: the stored sum
  // would be 120 instead of 100.
  EXPECT_EQ(confirm_and_announce(service_->store(), stale, 120), false);
  EXPECT_EQ(confirmations(), 1);
  EXPECT_EQ(stored(id).credited_amount, 100u);
}

// Without an answer from the node a report is refused and nothing is credited, even when its
// address and amount fit the intent.
TEST_F(PaymentIntentApi, NodeDownRefusesTheReport) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const std::string id = text_at(created(100), "id");
  // The local variable hides the method of the same name, so this-> is needed.
  Config config = this->config();
  // Nothing is expected to listen on port 1 of loopback, so the call to the node fails.
  config.rpc_url = "http://127.0.0.1:1";
  start(std::move(config));
  const Answer refused = report(id, pool_address(1), txid_hex(7), 7, 100);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(error_of(refused).starts_with("scanner output is not confirmed on chain: ")) << refused.body;
  // The prefix alone is not enough; the cause of the failure has to follow it.
  EXPECT_GT(error_of(refused).size(), std::string_view("scanner output is not confirmed on chain: ").size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_credits"), 0);
}

// The node check waits one node time-out, counted on the service's clock, and no longer.
TEST_F(PaymentIntentApi, NodeCheckEndsWithTheNodeTimeout) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const std::string id = text_at(created(100), "id");
  // The node takes the call but does not answer, so only the time-out can end the wait.
  node_.hold("getoutputbygidx");
  Answer refused;
  // Runs on its own thread because the report blocks until the clock is moved below.
  std::jthread reporter([&] { refused = report(id, pool_address(1), txid_hex(7), 7, 100); });
  node_.wait_for_held("getoutputbygidx");
  // The time-out must already be waiting on the clock. Moving the clock earlier would put the
  // deadline after the jump, and the report would never return.
  clock_.wait_for_sleepers(1);
  clock_.advance(service_->rpc().timeout());
  // Joined before refused is read, since the other thread writes it.
  reporter.join();
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(error_of(refused).starts_with("scanner output is not confirmed on chain: ")) << refused.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_credits"), 0);
}

// Shows which check answers first for each shape of path. A missing id is 404 even without
// credentials, while a known id without credentials is 401.
TEST_F(PaymentIntentApi, DetailPaths) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const auto intent = created(100);
  const std::string id = text_at(intent, "id");
  const testing::Registered other = register_shop("Other");
  // A trailing slash still reads the intent. GET on scanner-output is not the scanner's route, so
  // it meets the merchant guard, which turns the scanner's token away. Reading another merchant's
  // intent gives 404, but refreshing it gives 400 with a text of its own.
  const struct {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string error;  // empty: the intent
  } cases[] = {
      {"GET", "/api/v1/payment-intents/", {}, 404, "not found"},
      {"GET", "/api/v1/payment-intents/" + id, {}, 401, "unauthorized"},
      {"GET", "/api/v1/payment-intents/" + id, {shop_.auth()}, 200, ""},
      {"GET", "/api/v1/payment-intents/" + id + "/", {shop_.auth()}, 200, ""},
      {"GET", "/api/v1/payment-intents/" + id, {other.auth()}, 404, "payment intent not found"},
      {"GET", "/api/v1/payment-intents/pi_unknown", {shop_.auth()}, 404, "payment intent not found"},
      {"GET", "/api/v1/payment-intents/" + id + "/refresh", {shop_.auth()}, 404, "not found"},
      {"POST", "/api/v1/payment-intents/" + id + "/other", {shop_.auth()}, 404, "not found"},
      {"GET", "/api/v1/payment-intents/" + id + "/scanner-output", {scanner_auth()}, 401, "unauthorized"},
      {"POST", "/api/v1/payment-intents/" + id + "/refresh", {other.auth()}, 400,
       "payment intent not owned by merchant"},
      {"POST", "/api/v1/payment-intents/pi_unknown/refresh", {shop_.auth()}, 400, "payment intent not found"},
  };
  for (const auto& c : cases) {
    const Answer answer = call(c.method, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.error.empty()) {
      // The intent read back must equal the creation's answer member for member.
      EXPECT_EQ(object_of(answer), intent) << c.path;
    } else {
      EXPECT_EQ(error_of(answer), c.error) << c.method << " " << c.path;
    }
  }
}

// The pool marker shows on an intent without credit and without a pool address only; a client-held
// wallet's intent stays unconfirmed whatever the scanner credited.
TEST_F(PaymentIntentApi, RefreshOfClientHeldWallets) {
  ASSERT_EQ(add_to_pool({{pool_address(1), 1}}).status, 201u);
  const std::string pooled = text_at(created(100), "id");
  const PaymentIntent pooled_intent = stored(pooled);
  // Writes the credit straight to the store, without the confirmation that a scanner report would
  // bring. The intent is then fully paid and still open.
  ASSERT_TRUE(record_address_level_payment_output(service_->store(), &pooled_intent,
                                                  {.receive_address = pool_address(1), .txid = txid_hex(5),
                                                   .gidx = 5, .amount = 100})
                  .credited == 100);
  // Also written straight to the store, because the API refuses to create an intent on a wallet's
  // main address.
  const PaymentIntent own_address{.id = "pi_own", .merchant_id = shop_.merchant.id, .wallet_id = wallet_.id,
                                  .address = wallet_.address, .amount = 100, .currency = "TARVEL",
                                  .state = "awaiting_payment", .created_at = clock_.now(), .updated_at = clock_.now()};
  ASSERT_TRUE(create_payment_intent(service_->store(), own_address));

  // The flag says whether the pool marker is expected: not for the pooled intent with its credit,
  // but for the one on the wallet's own address.
  for (const auto& [id, marked] : std::vector<std::pair<std::string, bool>>{{pooled, false}, {"pi_own", true}}) {
    const Answer refreshed = call("POST", "/api/v1/payment-intents/" + id + "/refresh", {shop_.auth()});
    ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
    const auto answer = object_of(refreshed);
    EXPECT_EQ(text_at(answer.at("payment_intent").as_object(), "state"), "awaiting_payment") << id;
    const auto status = answer.at("wallet_status").as_object();
    EXPECT_EQ(text_at(status, "state"), "waiting_for_unlock");
    // "<absent>" is what text_at returns for a member that is not there.
    EXPECT_EQ(text_at(status, "payment_intent_address_pool_required_marker"),
              marked ? "TARVEL_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1" : "<absent>")
        << id;
    EXPECT_EQ(text_at(status, "payment_credit_policy"),
              marked ? "wallet-balance fallback disabled; confirm payment intents only through unique address_pool "
                       "scanner-output credits"
                     : "<absent>")
        << id;
  }
  // Even the intent credited with its full 100 was not confirmed by the refresh.
  EXPECT_EQ(confirmations(), 0);
}

// A wallet whose files the service holds reads the scanner's credits: a credit whose confirmation
// was lost completes on the next refresh, announced once.
TEST_F(PaymentIntentApi, RefreshCompletesRecordedCreditsOnce) {
  // The node reports a chain without outputs, so the confirmation below can only rest on the
  // recorded credit and not on the wallet's own balance.
  node_.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
  wallet::testing::WalletFixture files({}, /*v3=*/true);
  // The record points to wallet files on disk, which makes this a wallet the service holds, unlike
  // the fixture's own wallet_.
  const WalletRecord held = add_wallet(shop_.merchant, files.ref().dir.string());
  // The only pool entry belongs to the held wallet, so the intent created next is bound to that
  // wallet and to address 9.
  ASSERT_EQ(call("POST", "/api/v1/admin/address-pool", {{"X-API-Key", std::string(testing::kAdminToken)}},
                 pool_body(shop_.merchant.id, held.id, {{pool_address(9), 1}}))
                .status,
            201u);
  const std::string id = text_at(created(500), "id");
  const PaymentIntent intent = stored(id);
  // Records the whole 500 but skips the confirmation, which leaves the state of a service that
  // stopped between the two steps.
  ASSERT_EQ(record_address_level_payment_output(service_->store(), &intent,
                                                {.receive_address = pool_address(9), .txid = txid_hex(31),
                                                 .gidx = 31, .amount = 500})
                .credited,
            500u);
  // The first refresh confirms the intent. The second finds it confirmed, must give the same
  // answer, and must not announce it again.
  for (int refresh = 0; refresh < 2; ++refresh) {
    const Answer refreshed = call("POST", "/api/v1/payment-intents/" + id + "/refresh", {shop_.auth()});
    ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
    const auto intent = object_of(refreshed).at("payment_intent").as_object();
    EXPECT_EQ(text_at(intent, "state"), "confirmed");
    EXPECT_EQ(intent.at("credited_amount").as_int64(), 500);
    // The policy text belongs to intents without credit and without a pool address, and this one
    // has both.
    EXPECT_FALSE(object_of(refreshed).at("wallet_status").as_object().contains("payment_credit_policy"));
  }
  EXPECT_EQ(confirmations(), 1);
}

}  // namespace
}  // namespace tarvel::merchant
