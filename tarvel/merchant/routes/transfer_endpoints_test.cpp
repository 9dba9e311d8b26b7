// The transfer endpoints through the listener's whole chain, with API keys and dashboard sessions:
// the quote's reviews, the gates of a creation, creations and their audit rows, the list's refresh
// of stale pending transfers, and one transfer's detail, refresh and cancel, over a scripted node
// and a real wallet directory.
#include "tarvel/merchant/routes/transfer_endpoints.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "common/json_reader.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/beneficiaries.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::object_of;
using testing::text_at;
using testing::kTVL;
using testing::tx_status_result;

constexpr std::string_view kSendRaw = "sendrawmuroknativetransaction";
constexpr std::string_view kStepUpRequired = "{\n  \"error\": \"step_up_required\",\n  \"reauth_required\": true\n}\n";

bool flag_at(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}
std::string error_of(const Answer& answer) { return text_at(object_of(answer), "error"); }

// A recipient address of its own for each `n`.
std::string recipient(int n) { return fmt::format("tvl1recipient{:04d}", n); }

class TransferApi : public testing::TransferHarness {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    TransferHarness::SetUp();
    till_ = add_wallet({10 * kTVL, 10 * kTVL, 10 * kTVL});
  }

  std::string body(const std::string& to, std::uint64_t amount, std::string_view extra = "") const {
    return fmt::format(R"({{"wallet_id":"{}","to_address":"{}","amount":{}{}}})", till_.id, to, amount, extra);
  }
  Answer quote(const std::string& request, Headers headers) {
    return call("POST", "/api/v1/transfers/quote", std::move(headers), request);
  }
  Answer create(const std::string& request, Headers headers) {
    return call("POST", "/api/v1/transfers", std::move(headers), request);
  }
  Headers key() const { return {shop_.auth()}; }
  // A session of a new user with `role`, stepped up now.
  Headers session(std::string role = "operator") {
    return {session_cookie(sign_in(add_user(shop_.merchant, std::move(role))))};
  }
  // A session whose step-up is older than the default window.
  Headers stale_session() {
    Headers headers = session();
    clock_.advance(20min);
    return headers;
  }

  void set_policy(bool require_allowlist, std::int64_t reauth_sec = 900) {
    auto policy = get_or_create_policy(*service_, shop_.merchant.id);
    ASSERT_TRUE(policy.has_value());
    policy->require_beneficiary_allowlist = require_allowlist;
    policy->high_risk_reauth_sec = reauth_sec;
    ASSERT_TRUE(upsert_merchant_policy(service_->store(), *policy).has_value());
  }
  void add_beneficiary(const std::string& address, std::string_view state) {
    ASSERT_TRUE(create_beneficiary(service_->store(), {.id = new_id("ben"), .merchant_id = shop_.merchant.id,
                                                       .address = address, .state = std::string(state),
                                                       .created_at = clock_.now(), .updated_at = clock_.now()})
                    .has_value());
  }

  // A transfer of the wallet stored in `state`, created `age` ago, with `txid` and a raw
  // transaction the answers must never show.
  Transfer put(std::string_view state, std::string txid = "", common::Duration age = 0s,
               const std::string& merchant_id = "") {
    Transfer t{.id = new_id("tr"), .merchant_id = merchant_id.empty() ? shop_.merchant.id : merchant_id,
               .wallet_id = till_.id, .to_address = recipient(0), .amount = kTVL, .fee_mode = "auto",
               .txid = std::move(txid), .raw_tx_hex = "00c0ffee", .state = std::string(state),
               .created_at = clock_.now() - age, .updated_at = clock_.now() - age};
    EXPECT_TRUE(create_transfer(service_->store(), t).has_value());
    return t;
  }

  // The audit rows of transfers as "action status target_type target_id details", oldest first.
  std::vector<std::string> audit_rows() {
    SQLite::Statement query(raw(), "SELECT action || ' ' || status || ' ' || target_type || ' ' || target_id || ' ' "
                                   "|| details_json FROM audit_logs WHERE category = 'transfer' ORDER BY rowid");
    std::vector<std::string> rows;
    while (query.executeStep()) rows.push_back(query.getColumn(0).getString());
    return rows;
  }

  WalletRecord till_;
};

// Step-up is reviewed for sessions only, the recipient for every caller; the quote refuses neither
// and turns can_send off only where the policy requires the allow-list.
TEST_F(TransferApi, QuoteReviewsStepUpForSessionsAndTheRecipientForAll) {
  enum class Caller { key, fresh, stale };
  const struct {
    const char* name;
    Caller caller;
    const char* beneficiary;  // "" none
    bool require_allowlist;
    bool reauth_required;
    const char* status_code;
    bool can_send;
    const char* blocking_reason;
  } cases[] = {
      {"key, active", Caller::key, "active", true, false, "sendable", true, "<absent>"},
      {"fresh session, active", Caller::fresh, "active", true, false, "sendable", true, "<absent>"},
      {"stale session, active", Caller::stale, "active", false, true, "reauth_required", true, "<absent>"},
      {"stale session, new recipient", Caller::stale, "", false, true, "review_required", true,
       "recipient not yet allowlisted"},
      {"key, pending, allow-list optional", Caller::key, "pending", false, false, "review_required", true,
       "recipient not yet allowlisted"},
      {"key, pending, allow-list required", Caller::key, "pending", true, false, "review_required", false,
       "recipient not yet allowlisted"},
      {"fresh session, new recipient, required", Caller::fresh, "", true, false, "review_required", false,
       "recipient not yet allowlisted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = recipient(++n);
    if (*c.beneficiary != '\0') add_beneficiary(to, c.beneficiary);
    set_policy(c.require_allowlist);
    const Headers headers = c.caller == Caller::key ? key() : c.caller == Caller::fresh ? session() : stale_session();
    const Answer answer = quote(body(to, kTVL), headers);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto q = object_of(answer);
    EXPECT_EQ(flag_at(q, "reauth_required"), c.reauth_required);
    EXPECT_EQ(text_at(q, "reauth_reason"),
              c.reauth_required ? std::string(kQuoteReauthReason) : std::string("<absent>"));
    EXPECT_EQ(text_at(q, "status_code"), c.status_code);
    EXPECT_EQ(flag_at(q, "can_send"), c.can_send);
    EXPECT_EQ(text_at(q, "blocking_reason"), c.blocking_reason);
    // Only sessions are shown the window they are held to.
    EXPECT_EQ(q.contains("reauth_max_age_sec"), c.caller != Caller::key);
    if (c.status_code == std::string("reauth_required")) {
      EXPECT_EQ(text_at(q, "status_title"), kQuoteReauthTitle);
      EXPECT_EQ(text_at(q, "status_detail"), kQuoteReauthDetail);
    }
    if (c.status_code == std::string("review_required")) {
      EXPECT_EQ(text_at(q, "status_title"), kReviewRecipientTitle);
      // The detail set before, the step-up's or the sendable quote's, is kept.
      const std::string detail = text_at(q, "status_detail");
      EXPECT_TRUE(c.reauth_required ? detail == kQuoteReauthDetail : detail.starts_with("目前 quote 通過")) << detail;
    }
  }
  // Session quotes are audited, key quotes are not.
  const std::vector<std::string> rows = audit_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], fmt::format(R"(quote ok wallet {} {{"amount":{},"to":"{}"}})", till_.id, kTVL, recipient(2)));
  EXPECT_TRUE(fixture().frozen_gidxs().empty());
}

// The policy's own window is the one shown and held; a stale step-up under a longer window passes.
TEST_F(TransferApi, QuoteHoldsSessionsToThePolicysWindow) {
  add_beneficiary(recipient(1), "active");
  set_policy(false, 3600);
  const Headers headers = stale_session();
  const auto q = object_of(quote(body(recipient(1), kTVL), headers));
  EXPECT_FALSE(flag_at(q, "reauth_required"));
  EXPECT_EQ(q.at("reauth_max_age_sec").as_int64(), 3600);
  EXPECT_EQ(text_at(q, "status_code"), "sendable");
}

// A fee above 15 % of the amount is flagged, in floating point: 150 on 1000 is not, 151 is; the
// workflow's status stays.
TEST_F(TransferApi, QuoteFeeReviewBoundary) {
  add_beneficiary(recipient(1), "active");
  const struct {
    std::uint64_t amount;
    std::uint64_t fee;
    bool warned;
  } cases[] = {
      {1000, 150, false},
      {1000, 151, true},
      {20, 3, false},
      {7, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.fee, c.amount));
    const Answer answer =
        quote(body(recipient(1), c.amount, fmt::format(R"(,"fee_mode":"manual","manual_fee":{})", c.fee)), key());
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto q = object_of(answer);
    ASSERT_EQ(q.at("estimated_fee").as_int64(), static_cast<std::int64_t>(c.fee));
    EXPECT_EQ(text_at(q, "fee_warning"),
              c.warned ? std::string(kHighFeeWarning) : std::string("<absent>"));
    EXPECT_EQ(text_at(q, "status_code"), "sendable");
  }
}

TEST_F(TransferApi, QuoteRefusalsAndMethods) {
  const struct {
    const char* method;
    std::string request;
    unsigned status;
    const char* error;
  } cases[] = {
      {"GET", "", 405, "method not allowed"},
      {"POST", "{", 400, "bad json"},
      {"POST", R"({"amount":"5"})", 400, "bad json"},
      {"POST", R"({"fee_safety":"high"})", 400, "bad json"},
      {"POST", "", 400, "bad json"},
      {"POST", body(recipient(1), 0), 400, "amount required"},
      {"POST", R"({"wallet_id":"wal_none","to_address":"x","amount":5})", 400, "wallet not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer answer = call(c.method, "/api/v1/transfers/quote", key(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_of(answer), c.error);
  }
  EXPECT_EQ(call("POST", "/api/v1/transfers/quote", {}, body(recipient(1), kTVL)).status, 401u);
  EXPECT_TRUE(builds_.orders.empty());
}

// The gates of a creation run in order, before anything is built: the permission and the step-up
// before the body is read, the allow-list for keys and sessions alike.
TEST_F(TransferApi, CreationGates) {
  add_beneficiary(recipient(1), "pending");
  set_policy(true);
  const struct {
    const char* name;
    Headers headers;
    std::string request;
    unsigned status;
    std::string answer;  // the whole body
  } cases[] = {
      {"viewer, broken body", session("viewer"), "{", 403, testing::error_body("insufficient permission")},
      {"stale operator, broken body", stale_session(), "{", 401, std::string(kStepUpRequired)},
      {"fresh operator, broken body", session(), "{", 400, testing::error_body("bad json")},
      {"key, wrong kind", key(), R"({"amount":-1})", 400, testing::error_body("bad json")},
      {"key, pending beneficiary", key(), body(recipient(1), kTVL), 403,
       testing::error_body("recipient not active in beneficiary allowlist")},
      {"fresh operator, pending beneficiary", session(), body(recipient(1), kTVL), 403,
       testing::error_body("recipient not active in beneficiary allowlist")},
      {"key, unknown recipient", key(), body(recipient(2), kTVL), 403,
       testing::error_body("recipient not active in beneficiary allowlist")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = create(c.request, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfers"), 0);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(builds_.orders.empty());
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 0);

  // Without the requirement the same request goes on to the creation.
  set_policy(false);
  const Answer sent = create(body(recipient(1), kTVL), key());
  EXPECT_EQ(sent.status, 201u) << sent.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfers"), 1);
}

// A creation answers the transfer (its public form) and the broadcast's status; a repeated key
// answers the same transfer again, and every session creation is audited.
TEST_F(TransferApi, CreationAndReuseByIdempotencyKey) {
  const Headers operator_session = session();
  const std::string request = body(recipient(1), kTVL, R"(,"idempotency_key":"order-7","memo":"rent")");
  const Answer first = create(request, operator_session);
  ASSERT_EQ(first.status, 201u) << first.body;
  const auto made = object_of(first);
  const auto& transfer = made.at("transfer").as_object();
  EXPECT_EQ(text_at(transfer, "state"), "pending");
  EXPECT_EQ(text_at(transfer, "memo"), "rent");
  EXPECT_TRUE(made.at("tx_status").is_object());
  EXPECT_EQ(first.body.find("raw_tx_hex"), std::string::npos);
  const std::string id = text_at(transfer, "id");
  const std::string txid = text_at(transfer, "txid");
  EXPECT_EQ(txid.size(), 64u);

  const Answer again = create(request, operator_session);
  ASSERT_EQ(again.status, 201u) << again.body;
  const auto reused = object_of(again);
  EXPECT_EQ(text_at(reused.at("transfer").as_object(), "id"), id);
  EXPECT_TRUE(flag_at(reused.at("tx_status").as_object(), "idempotent_reuse"));
  EXPECT_EQ(again.body.find("raw_tx_hex"), std::string::npos);
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 1);

  const std::string row =
      fmt::format(R"(create ok transfer {} {{"amount":{},"to":"{}","txid":"{}"}})", id, kTVL, recipient(1), txid);
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{row, row}));

  // A key's creation is not audited.
  ASSERT_EQ(create(body(recipient(1), kTVL), key()).status, 201u);
  EXPECT_EQ(audit_rows().size(), 2u);

  // The key names that payment: another amount under it is a refused creation, not a 201.
  const Answer other = create(body(recipient(1), 2 * kTVL, R"(,"idempotency_key":"order-7")"), key());
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(other.body, "{\n  \"error\": \"idempotency key already used for a different transfer\"\n}\n");
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 2);
}

// A failed creation answers its error, with the transfer and the details when one was recorded,
// and is audited against the wallet.
TEST_F(TransferApi, FailedCreationsAnswerTheirError) {
  builds_.fail_after_claim = [](const auto&) { return common::fail("ring members unavailable"); };
  const Answer failed = create(body(recipient(1), kTVL), session());
  ASSERT_EQ(failed.status, 400u) << failed.body;
  const auto answer = object_of(failed);
  EXPECT_NE(text_at(answer, "error").find("ring members unavailable"), std::string::npos) << failed.body;
  EXPECT_EQ(text_at(answer.at("transfer").as_object(), "state"), "failed");
  EXPECT_TRUE(answer.contains("tx_status"));
  EXPECT_EQ(failed.body.find("raw_tx_hex"), std::string::npos);

  const Answer no_wallet = create(R"({"wallet_id":"wal_none","to_address":"x","amount":5})", session());
  EXPECT_EQ(no_wallet.status, 400u);
  EXPECT_EQ(no_wallet.body, testing::error_body("wallet not found"));

  const std::vector<std::string> rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], fmt::format(R"(create error wallet {} {{"amount":{},"error":"{}","to":"{}"}})", till_.id, kTVL,
                                 text_at(answer, "error"), recipient(1)));
  EXPECT_EQ(rows[1], R"(create error wallet wal_none {"amount":5,"error":"wallet not found","to":"x"})");
}

// The list refreshes a pending transfer with a txid once it is two hours old; younger ones, ones
// without a txid and settled ones are shown as stored.
TEST_F(TransferApi, ListRefreshesStalePendingTransfers) {
  const Transfer young = put("pending", std::string(64, 'a'), 1h);
  const Transfer stale = put("pending", std::string(64, 'b'), 3h);
  const Transfer no_txid = put("sending", "", 4h);
  const Transfer settled = put("confirmed", std::string(64, 'c'), 5h);
  const Transfer foreign = put("pending", std::string(64, 'd'), 3h, register_shop("Other").merchant.id);
  answer_next("gettxstatus", {tx_status_result("chain_muroknative")});
  const int asked = node_.calls("gettxstatus");

  const Answer listed = call("GET", "/api/v1/transfers", key());
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(node_.calls("gettxstatus"), asked + 1);
  EXPECT_EQ(listed.body.find("raw_tx_hex"), std::string::npos);
  const auto list = common::json::parse(listed.body).value().as_array();
  std::vector<std::string> shown;
  for (const auto& entry : list) {
    shown.push_back(text_at(entry.as_object(), "id") + " " + text_at(entry.as_object(), "state"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{young.id + " pending", stale.id + " confirmed", no_txid.id + " sending",
                                             settled.id + " confirmed"}));
  EXPECT_EQ(stored(stale.id)->state, "confirmed");
  EXPECT_EQ(stored(foreign.id)->state, "pending");

  // Once confirmed it is not asked about again.
  ASSERT_EQ(call("GET", "/api/v1/transfers", key()).status, 200u);
  EXPECT_EQ(node_.calls("gettxstatus"), asked + 1);
  EXPECT_EQ(call("GET", "/api/v1/transfers", {register_shop("Empty").auth()}).body, "[]\n");
  EXPECT_EQ(call("PUT", "/api/v1/transfers", key()).status, 405u);
  EXPECT_EQ(call("GET", "/api/v1/transfers").status, 401u);
}

TEST_F(TransferApi, DetailPaths) {
  const Transfer mine = put("queued");
  const Transfer theirs = put("queued", "", 0s, register_shop("Other").merchant.id);
  const struct {
    const char* method;
    std::string path;
    unsigned status;
    const char* error;  // "" for a transfer
  } cases[] = {
      {"GET", "/api/v1/transfers/" + mine.id, 200, ""},
      {"GET", "/api/v1/transfers/" + mine.id + "/", 200, ""},
      {"GET", "/api/v1/transfers/" + theirs.id, 404, "transfer not found"},
      {"GET", "/api/v1/transfers/tr_none", 404, "transfer not found"},
      {"GET", "/api/v1/transfers/", 404, "not found"},
      {"GET", "/api/v1/transfers/" + mine.id + "/refresh", 404, "not found"},
      {"POST", "/api/v1/transfers/" + mine.id, 404, "not found"},
      {"POST", "/api/v1/transfers/" + mine.id + "/resend", 404, "not found"},
      {"POST", "/api/v1/transfers/" + mine.id + "/cancel/now", 404, "not found"},
      {"POST", "/api/v1/transfers/" + theirs.id + "/refresh", 400, "transfer not owned by merchant"},
      {"POST", "/api/v1/transfers/" + theirs.id + "/cancel", 400, "transfer not owned by merchant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    const Answer answer = call(c.method, c.path, key());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (*c.error != '\0') {
      EXPECT_EQ(answer.body, testing::error_body(c.error));
    } else {
      EXPECT_EQ(text_at(object_of(answer), "id"), mine.id);
      EXPECT_EQ(answer.body.find("raw_tx_hex"), std::string::npos);
    }
  }
  EXPECT_EQ(stored(theirs.id)->state, "queued");
}

// A refresh answers the transfer and the node's status.
TEST_F(TransferApi, RefreshAnswersTheNodesStatus) {
  const Transfer pending = put("pending", std::string(64, 'e'), 10min);
  answer_next("gettxstatus", {tx_status_result("chain")});
  const Answer answer = call("POST", "/api/v1/transfers/" + pending.id + "/refresh", key());
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto refreshed = object_of(answer);
  EXPECT_EQ(text_at(refreshed.at("transfer").as_object(), "state"), "confirmed");
  EXPECT_EQ(text_at(refreshed.at("tx_status").as_object(), "location"), "chain");
  EXPECT_EQ(answer.body.find("raw_tx_hex"), std::string::npos);

  const Transfer queued = put("queued");
  const auto untouched = object_of(call("POST", "/api/v1/transfers/" + queued.id + "/refresh", key()));
  EXPECT_TRUE(untouched.at("tx_status").is_null());
}

// A cancel needs transfer.write and a step-up of a session, nothing more of a key with the scope;
// a session's cancel is audited.
TEST_F(TransferApi, CancelGatesAndAudit) {
  const std::string writer_key = add_api_key(shop_.merchant, "transfer.write");
  const std::string reader_key = add_api_key(shop_.merchant, "transfer.read");
  const struct {
    const char* name;
    Headers headers;
    const char* state;
    unsigned status;
    const char* error;  // "" when canceled
  } cases[] = {
      {"viewer", session("viewer"), "queued", 403, "insufficient permission"},
      {"stale operator", stale_session(), "queued", 401, "step_up_required"},
      {"read-only key", {{"X-API-Key", reader_key}}, "queued", 401, nullptr},
      {"key with transfer.write", {{"X-API-Key", writer_key}}, "queued", 200, ""},
      {"fresh operator", session(), "preparing", 200, ""},
      {"key, already sending", {{"X-API-Key", writer_key}}, "sending", 400,
       "only queued/preparing transfers can be canceled"},
  };
  std::vector<std::string> audited;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = put(c.state);
    const Answer answer = call("POST", "/api/v1/transfers/" + t.id + "/cancel", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.error == nullptr) {
      EXPECT_EQ(stored(t.id)->state, c.state);
    } else if (*c.error != '\0') {
      EXPECT_EQ(error_of(answer), c.error);
      EXPECT_EQ(stored(t.id)->state, c.state);
    } else {
      const auto canceled = object_of(answer);
      EXPECT_TRUE(flag_at(canceled, "canceled"));
      EXPECT_EQ(text_at(canceled.at("transfer").as_object(), "state"), "canceled");
      EXPECT_EQ(answer.body.find("raw_tx_hex"), std::string::npos);
      EXPECT_EQ(stored(t.id)->state, "canceled");
      if (c.headers[0].first == "Cookie") audited.push_back("cancel ok transfer " + t.id + " ");
    }
  }
  EXPECT_EQ(audit_rows(), audited);
}

}  // namespace
}  // namespace tarvel::merchant
