// Webhook registration and the delivery operations through the listener's whole chain.
#include "tarvel/merchant/routes/webhooks.h"

#include <span>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "common/json_reader.h"
#include "tarvel/merchant/payments/webhook_delivery.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/service/events.h"

namespace tarvel::merchant {
namespace {

using testing::Answer;

class WebhookEndpoints : public testing::ApiHarness {
 protected:
  void SetUp() override {
    ApiHarness::SetUp();
    shop_ = register_shop();
  }
  boost::json::value json_of(const Answer& answer) {
    auto parsed = common::json::parse(answer.body);
    EXPECT_TRUE(parsed.has_value()) << answer.body;
    return parsed.value_or(boost::json::value{});
  }
  Answer post(std::string path, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (headers.empty()) headers.push_back(shop_.auth());
    return call("POST", std::move(path), std::move(headers), std::move(body));
  }

  testing::Registered shop_;
  testing::Receiver receiver_;
};

// The secret is shown once, in the answer that made it (made by the service when none is given),
// and never listed; URLs that are not absolute http(s) are refused before anything is stored.
TEST_F(WebhookEndpoints, RegistrationShowsTheSecretOnce) {
  for (const std::string url : {"ftp://hooks.example/x", "/relative/hook", "   "}) {
    const Answer refused = post("/api/v1/webhooks", boost::json::serialize(boost::json::object{{"url", url}}));
    EXPECT_EQ(refused.status, 400u) << url;
    EXPECT_EQ(json_of(refused).at("error").as_string(),
              url == "   " ? "url required" : "webhook url must be an absolute http or https url");
  }
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM webhook_endpoints").getInt64(), 0);

  const Answer made = post("/api/v1/webhooks", R"({"url":")" + receiver_.url() + R"("})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto endpoint = json_of(made).as_object();
  EXPECT_EQ(endpoint.at("secret").as_string().size(), 48u);
  EXPECT_EQ(endpoint.at("event_filter").as_string(), "*");
  EXPECT_EQ(endpoint.at("state").as_string(), "active");

  const Answer listed = call("GET", "/api/v1/webhooks", {shop_.auth()});
  ASSERT_EQ(listed.status, 200u);
  ASSERT_EQ(json_of(listed).as_array().size(), 1u);
  EXPECT_FALSE(json_of(listed).as_array()[0].as_object().contains("secret"));
  EXPECT_EQ(listed.body.find(std::string(endpoint.at("secret").as_string())), std::string::npos);
  EXPECT_EQ(call("PUT", "/api/v1/webhooks", {shop_.auth()}).status, 405u);
}

// An endpoint whose URL names an inner address, or this machine by name, is refused when it is
// registered unless the operator allowed that network, with the text a delivery to it would fail
// with; other names are left to each delivery, which resolves them.
TEST_F(WebhookEndpoints, AddressesNoDeliveryMayReachAreRefusedAtRegistration) {
  struct Case {
    std::string url;
    std::string refused;  // the address the error names; empty: accepted
  };
  const auto register_each = [&](std::span<const Case> cases, std::string_view allowance) {
    for (const Case& c : cases) {
      const Answer answer = post("/api/v1/webhooks", boost::json::serialize(boost::json::object{{"url", c.url}}));
      if (c.refused.empty()) {
        EXPECT_EQ(answer.status, 201u) << c.url << " allowing \"" << allowance << "\": " << answer.body;
      } else {
        EXPECT_EQ(answer.status, 400u) << c.url << " allowing \"" << allowance << "\"";
        EXPECT_EQ(json_of(answer).at("error").as_string(), "webhook address not allowed: " + c.refused) << c.url;
      }
    }
  };
  const Case nothing_allowed[] = {
      {"http://127.0.0.1:8090/hook", "127.0.0.1"},
      {"http://LOCALHOST:8090/hook", "LOCALHOST"},
      {"http://shop.localhost/hook", "shop.localhost"},
      {"http://10.1.2.3/hook", "10.1.2.3"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"https://[::1]/hook", "::1"},
      {"https://[::ffff:192.168.1.1]/hook", "::ffff:192.168.1.1"},
      {"https://[fd00::1]/hook", "fd00::1"},
      {"https://93.184.216.34/hook", ""},
      {"https://[2606:4700::1111]/hook", ""},
      {"https://hooks.example/x", ""},
      {"https://localhost.example/x", ""},
  };
  Config config = ApiHarness::config();
  config.webhook_allow_networks.clear();
  start(std::move(config));  // the same store: the shop and its key stay
  register_each(nothing_allowed, "");
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM webhook_endpoints").getInt64(), 4);

  const Case loopback_allowed[] = {
      {"http://127.0.0.1:8090/hook", ""},
      {"http://localhost:8090/hook", ""},
      {"http://[::ffff:127.0.0.1]:8090/hook", ""},
      {"http://10.1.2.3/hook", "10.1.2.3"},
      {"https://[::1]/hook", "::1"},
  };
  start(ApiHarness::config());
  register_each(loopback_allowed, ApiHarness::config().webhook_allow_networks);
}

// A dead letter replayed becomes a new item with the merchant's next number, delivered on the next
// pass; another merchant reaches none of it.
TEST_F(WebhookEndpoints, ReplayAndResend) {
  receiver_.answer_with(500);
  ASSERT_TRUE(create_webhook(*service_, shop_.merchant.id, receiver_.url(), "secret", "").has_value());
  ASSERT_TRUE(emit_event_json(service_->store(),
                              {.merchant_id = shop_.merchant.id, .type = "transfer.failed", .object_type = "transfer",
                               .object_id = "tr_1"},
                              "{}")
                  .has_value());
  for (int attempt = 0; attempt < kWebhookAttempts; ++attempt) {
    process_webhook_outbox(*service_);
    clock_.advance(std::chrono::hours(1));
  }
  const std::string letter = raw().execAndGet("SELECT id FROM webhook_dead_letters").getString();
  const std::string first_item = raw().execAndGet("SELECT id FROM webhook_outbox").getString();

  const testing::Registered other = register_shop("Other");
  EXPECT_EQ(post("/api/v1/webhooks/dead-letters/" + letter + "/replay", "", {other.auth()}).status, 404u);
  EXPECT_EQ(post("/api/v1/webhooks/deliveries/" + first_item + "/resend", "", {other.auth()}).status, 404u);
  EXPECT_EQ(call("GET", "/api/v1/webhooks/deliveries/" + first_item + "/resend", {shop_.auth()}).status, 405u);
  EXPECT_EQ(post("/api/v1/webhooks/deliveries/" + first_item).status, 404u);

  const Answer replayed = post("/api/v1/webhooks/dead-letters/" + letter + "/replay");
  ASSERT_EQ(replayed.status, 200u) << replayed.body;
  EXPECT_EQ(json_of(replayed).at("ok").as_bool(), true);
  const std::string item(json_of(replayed).at("outbox_id").as_string());
  EXPECT_EQ(raw().execAndGet("SELECT sequence_no FROM webhook_outbox WHERE id = '" + item + "'").getInt64(), 2);

  receiver_.answer_with(200);
  process_webhook_outbox(*service_);
  EXPECT_EQ(raw().execAndGet("SELECT state FROM webhook_outbox WHERE id = '" + item + "'").getString(), "delivered");
  EXPECT_EQ(receiver_.received().back().headers.get("X-Tarvel-Sequence"), "2");

  const Answer resent = post("/api/v1/webhooks/deliveries/" + first_item + "/resend");
  ASSERT_EQ(resent.status, 200u) << resent.body;
  EXPECT_EQ(raw().execAndGet("SELECT state FROM webhook_outbox WHERE id = '" + first_item + "'").getString(),
            "pending");
}

// Session callers need webhook.write, and a recent step-up before the path is even read.
TEST_F(WebhookEndpoints, SessionCallersNeedPermissionAndStepUp) {
  const std::string finance = sign_in(add_user(shop_.merchant, "finance"));
  const Answer refused = post("/api/v1/webhooks", R"({"url":")" + receiver_.url() + R"("})",
                              {session_cookie(finance)});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(json_of(refused).at("error").as_string(), "insufficient permission");

  const std::string owner = sign_in(add_user(shop_.merchant, "owner"));
  clock_.advance(std::chrono::seconds(901));
  const Answer stale = post("/api/v1/webhooks/something", "", {session_cookie(owner)});
  EXPECT_EQ(stale.status, 401u);
  EXPECT_EQ(json_of(stale).at("error").as_string(), "step_up_required");
  EXPECT_EQ(json_of(stale).at("reauth_required").as_bool(), true);
}

// What an event stores is public: a transfer shows its state word and no raw transaction, and a raw
// transaction anywhere in a payload is replaced by its size.
TEST(EventPayloads, AreRedactedBeforeStoring) {
  Transfer transfer{.id = "tr_1", .raw_tx_hex = "00ff00ff", .state = "built"};
  const std::string stored = event_payload_json(transfer);
  EXPECT_EQ(stored.find("00ff00ff"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("state":"sending")"), std::string::npos) << stored;

  const std::string nested = event_payload_json(std::map<std::string, common::RawJson>{
      {"preparation", common::RawJson{R"({"raw_tx_hex":"abcdef01","fee":3})"}}});
  EXPECT_EQ(nested.find("abcdef01"), std::string::npos) << nested;
  EXPECT_NE(nested.find(R"("fee":3)"), std::string::npos) << nested;
}

}  // namespace
}  // namespace tarvel::merchant
