/*
 * Checks webhook delivery from an emitted event to what a local receiver gets, along with the
 * signature, the event filter and the rules for URLs and addresses. A delivery test stores an
 * endpoint first and emits an event second, since emitting is what queues an item for each
 * matching endpoint; it then runs passes by hand and reads the outbox row, the dead letters, the
 * log lines and the received requests. Time comes from the harness's clock and moves only when a
 * test advances it, which makes due times, timestamps and signatures exact.
 */
#include "tarvel/merchant/payments/webhook_delivery.h"

#include <set>

#include <gtest/gtest.h>

#include "tarvel/merchant/payments/webhook_destinations.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/routes/webhooks.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/metrics.h"
#include "tarvel/merchant/store/webhook_endpoints.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::Received;
using testing::Receiver;

// The tags expected below were computed with this text as the key, so changing one character means
// computing them again.
constexpr std::string_view kSecret = "whsec_test_0123456789abcdef0123456789abcdef0123";

// Computed with an independent HMAC-SHA-256 over "1800000000." and the body.
TEST(WebhookSignature, KnownAnswers) {
  EXPECT_EQ(sign_webhook_v2(kSecret, "1800000000", R"({"amount":5})"),
            "t=1800000000,v1=09f3f1d21cbdac24db20101e3e8bbfe69ae4b4ab49fb7ec525277bdeff320b2d");
  EXPECT_EQ(sign_webhook_v2(kSecret, "1800000000", "{}"),
            "t=1800000000,v1=339db9b09049d0570e8d7294dd068256615e9fa46bfab4c4c62ee223cd6f1aff");
}

class WebhookDelivery : public ApiHarness {
 protected:
  void SetUp() override {
    ApiHarness::SetUp();
    shop_ = register_shop();
  }

  // An endpoint of the merchant at the receiver's URL with the test secret.
  WebhookEndpoint endpoint_to(const std::string& url, std::string_view filter = "*") {
    // Goes through the same registration as the service, URL check included, so it works only for
    // addresses the harness's configuration allows. On a refusal the expectation fails and an
    // empty endpoint is returned.
    auto endpoint = create_webhook(*service_, shop_.merchant.id, url, kSecret, filter);
    EXPECT_TRUE(endpoint.has_value()) << endpoint.error().message();
    return endpoint.value_or(WebhookEndpoint{});
  }
  // Queues an outbox item for each endpoint whose filter admits transfer.confirmed, so endpoints
  // have to exist before this is called.
  Event emit(std::string payload_json) {
    auto event = emit_event_json(service_->store(),
                                 {.merchant_id = shop_.merchant.id, .type = "transfer.confirmed",
                                  .object_type = "transfer", .object_id = "tr_1"},
                                 std::move(payload_json));
    EXPECT_TRUE(event.has_value());
    return event.value_or(Event{});
  }

  struct Row {
    std::string state;
    std::int64_t attempts = 0;
    std::int64_t next_attempt_at = 0;
    std::string last_error;
  };
  // Reads the first row without any ordering, so it suits only tests that keep a single item in
  // the outbox.
  Row row() {
    SQLite::Statement query(raw(), "SELECT state, attempt_count, next_attempt_at, last_error FROM webhook_outbox");
    EXPECT_TRUE(query.executeStep());
    return {query.getColumn(0).getString(), query.getColumn(1).getInt64(), query.getColumn(2).getInt64(),
            query.getColumn(3).getString()};
  }
  std::int64_t dead_letters() { return raw().execAndGet("SELECT COUNT(1) FROM webhook_dead_letters").getInt64(); }
  // What the operator was told of deliveries.
  std::vector<std::string> webhook_lines() const {
    // Other parts of the service write to the same log; picking lines by their common prefix lets
    // tests count exactly what deliveries wrote.
    std::vector<std::string> lines;
    for (const std::string& line : log_lines_) {
      if (line.find("merchant webhook:") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  testing::Registered shop_;
  Receiver receiver_;
};

TEST_F(WebhookDelivery, ReceiverGetsThePayloadSignedWithFiveHeaders) {
  endpoint_to(receiver_.url());
  const Event event = emit(R"({"amount":5})");
  process_webhook_outbox(*service_);

  const auto received = receiver_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/hook");
  EXPECT_EQ(received[0].body, R"({"amount":5})");
  std::vector<std::string> tarvel_headers;
  // The names are gathered in the order they were sent, so the comparison fails on an extra,
  // missing or reordered header.
  for (const auto& [name, value] : received[0].headers.fields()) {
    if (name.starts_with("X-Tarvel-")) tarvel_headers.push_back(name);
  }
  EXPECT_EQ(tarvel_headers, (std::vector<std::string>{"X-Tarvel-Event-Id", "X-Tarvel-Sequence", "X-Tarvel-Delivery-Id",
                                                      "X-Tarvel-Timestamp", "X-Tarvel-Signature"}));
  const common::http::Headers& h = received[0].headers;
  EXPECT_EQ(h.get("Content-Type"), "application/json");
  EXPECT_EQ(h.get("X-Tarvel-Event-Id"), event.id);
  EXPECT_EQ(h.get("X-Tarvel-Sequence"), "1");
  EXPECT_TRUE(h.get("X-Tarvel-Delivery-Id").value_or("").starts_with("whd_"));
  // The harness's clock still stands at its starting time, so timestamp, body and secret equal
  // those of the first known answer and the signature must be that same tag.
  EXPECT_EQ(h.get("X-Tarvel-Timestamp"), "1800000000");
  EXPECT_EQ(h.get("X-Tarvel-Signature"),
            "t=1800000000,v1=09f3f1d21cbdac24db20101e3e8bbfe69ae4b4ab49fb7ec525277bdeff320b2d");
  EXPECT_EQ(row().state, "delivered");
}

TEST_F(WebhookDelivery, EmptyPayloadIsSentAsAnEmptyObject) {
  endpoint_to(receiver_.url());
  emit("");
  process_webhook_outbox(*service_);
  const auto received = receiver_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "{}");
  // This is the known tag for the text {} and not one over an empty body, which shows that the
  // replacement happens before signing.
  EXPECT_EQ(received[0].headers.get("X-Tarvel-Signature"),
            "t=1800000000,v1=339db9b09049d0570e8d7294dd068256615e9fa46bfab4c4c62ee223cd6f1aff");
}

// Seven failures wait 30 s doubling; the eighth is the one dead letter. Every try keeps its
// delivery id and carries its own time and signature; nothing is sent before the row is due.
TEST_F(WebhookDelivery, FailuresBackOffThenDeadLetterOnce) {
  receiver_.answer_with(500);
  endpoint_to(receiver_.url());
  emit(R"({"amount":5})");
  // Each delay is 30 s times two to the power of the attempts before it: the first failure waits
  // 30, the seventh 30 * 64 = 1920. Together they come to 3810 s, so the eighth try carries the
  // timestamp 1800003810.
  const std::int64_t delays[] = {30, 60, 120, 240, 480, 960, 1920};
  for (std::size_t attempt = 0; attempt < std::size(delays); ++attempt) {
    process_webhook_outbox(*service_);
    const Row failed = row();
    EXPECT_EQ(failed.state, "retry");
    EXPECT_EQ(failed.attempts, static_cast<std::int64_t>(attempt + 1));
    EXPECT_EQ(failed.last_error, "500 Internal Server Error");
    EXPECT_EQ(failed.next_attempt_at - clock_.now().unix_seconds(), delays[attempt]);
    // One second short of the due time a pass must send nothing, so the receiver's count stays at
    // attempt + 1. The last second then makes the item due for the next round.
    clock_.advance(std::chrono::seconds(delays[attempt] - 1));
    process_webhook_outbox(*service_);  // not due yet
    EXPECT_EQ(receiver_.received().size(), attempt + 1);
    clock_.advance(1s);
  }
  process_webhook_outbox(*service_);
  EXPECT_EQ(row().state, "dead_letter");
  EXPECT_EQ(raw().execAndGet("SELECT reason FROM webhook_dead_letters").getString(), "500 Internal Server Error");
  // A further pass must leave a dead item alone: still one dead letter here, and still eight
  // requests in the count below.
  process_webhook_outbox(*service_);
  EXPECT_EQ(dead_letters(), 1);
  EXPECT_EQ(metrics_snapshot(service_->store())["tarvel_webhook_dead_letter_events_total"], 1);
  const std::string delivery = raw().execAndGet("SELECT delivery_id FROM webhook_outbox").getString();
  const std::string event = raw().execAndGet("SELECT event_id FROM webhook_outbox").getString();
  const std::string endpoint = raw().execAndGet("SELECT endpoint_id FROM webhook_outbox").getString();
  // The seven retries write no line of their own; the move to the dead letters is the only one
  // logged.
  EXPECT_EQ(webhook_lines(),
            (std::vector<std::string>{fmt::format("[WARN] merchant webhook: delivery {} of event {} to endpoint {} "
                                                  "dead-lettered: 500 Internal Server Error\n",
                                                  delivery, event, endpoint)}));

  const auto received = receiver_.received();
  ASSERT_EQ(received.size(), 8u);
  std::set<std::string> deliveries;
  std::set<std::string> signatures;
  for (const Received& r : received) {
    deliveries.insert(std::string(r.headers.get("X-Tarvel-Delivery-Id").value_or("")));
    signatures.insert(std::string(r.headers.get("X-Tarvel-Signature").value_or("")));
  }
  EXPECT_EQ(deliveries.size(), 1u);
  // The time is part of the signed text and the clock moved between tries, so eight tries give
  // eight different signatures for one body.
  EXPECT_EQ(signatures.size(), 8u);
}

// Redirects are not followed: the 302 is a failed attempt and the receiver is asked once.
TEST_F(WebhookDelivery, ARedirectIsAFailedAttempt) {
  receiver_.answer_with(302);
  endpoint_to(receiver_.url());
  emit("{}");
  process_webhook_outbox(*service_);
  // With most of the attempts left, the item waits for a retry like any other failure.
  EXPECT_EQ(row().state, "retry");
  EXPECT_EQ(row().last_error, "302 Found");
  EXPECT_EQ(receiver_.received().size(), 1u);
}

TEST_F(WebhookDelivery, InactiveEndpointIsDeadLetteredUnsent) {
  const WebhookEndpoint endpoint = endpoint_to(receiver_.url());
  emit("{}");
  // Switched off after the event was emitted, so the item is already queued: the state that counts
  // is the one at delivery.
  raw().exec(fmt::format("UPDATE webhook_endpoints SET state = 'disabled' WHERE id = '{}'", endpoint.id));
  process_webhook_outbox(*service_);
  EXPECT_EQ(row().state, "dead_letter");
  EXPECT_EQ(raw().execAndGet("SELECT reason FROM webhook_dead_letters").getString(), "endpoint missing or inactive");
  EXPECT_TRUE(receiver_.received().empty());
  ASSERT_EQ(webhook_lines().size(), 1u);
  EXPECT_NE(webhook_lines()[0].find(fmt::format("to endpoint {} dead-lettered: endpoint missing or inactive", endpoint.id)),
            std::string::npos);
}

// Without an allowance no inner address is reached, however the URL names it, and the refusal is
// the attempt's error. Registration refuses these URLs now; the endpoints are stored as older
// versions accepted them, and stand for the names that resolve to inner addresses.
TEST_F(WebhookDelivery, InnerAddressesAreRefusedAtDelivery) {
  Config config = ApiHarness::config();
  // The harness normally allows the receiver's loopback address; with the list empty, only the
  // default rules remain.
  config.webhook_allow_networks.clear();
  config.rpc_url = receiver_.url("/");  // the node's RPC, as a merchant would aim at it
  start(std::move(config));
  shop_ = register_shop();
  const std::string port = std::to_string(receiver_.port());
  struct Case {
    std::string url;
    std::string refused;  // the address named in the error; empty: any loopback address
  };
  const Case cases[] = {
      {service_->config().rpc_url, "127.0.0.1"},
      {"http://localhost:" + port + "/hook", ""},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://[::ffff:127.0.0.1]:" + port + "/hook", "::ffff:127.0.0.1"},
      {"http://10.0.0.1/hook", "10.0.0.1"},
  };
  // Each case starts with empty tables and an empty log, so the row and the single line read below
  // belong to it alone.
  for (const Case& c : cases) {
    raw().exec("DELETE FROM webhook_outbox");
    raw().exec("DELETE FROM webhook_endpoints");
    log_lines_.clear();
    // Both halves are needed: registration has to refuse the URL, and writing the endpoint
    // straight to the store gets past that refusal so that the check at connecting is what gets
    // tested. The id is the case's index, from wh_0 to wh_4.
    ASSERT_FALSE(create_webhook(*service_, shop_.merchant.id, c.url, kSecret, "*")) << c.url;
    ASSERT_TRUE(create_webhook_endpoint(service_->store(), {.id = "wh_" + std::to_string(&c - cases),
                                                            .merchant_id = shop_.merchant.id, .url = c.url,
                                                            .secret = std::string(kSecret), .event_filter = "*",
                                                            .state = "active", .created_at = clock_.now(),
                                                            .updated_at = clock_.now()}));
    emit("{}");
    process_webhook_outbox(*service_);
    const Row refused = row();
    ASSERT_EQ(webhook_lines().size(), 1u) << c.url;
    // The log line must end in the same text the row keeps as its last error, so an operator can
    // match the two.
    EXPECT_NE(webhook_lines()[0].find("refused by the address check: " + refused.last_error), std::string::npos)
        << webhook_lines()[0];
    EXPECT_EQ(refused.state, "retry") << c.url;
    // Whether localhost resolves to the IPv4 or the IPv6 loopback address depends on the machine,
    // so either is accepted.
    if (c.refused.empty()) {
      EXPECT_TRUE(refused.last_error == "webhook address not allowed: 127.0.0.1" ||
                  refused.last_error == "webhook address not allowed: ::1")
          << refused.last_error;
    } else {
      EXPECT_EQ(refused.last_error, "webhook address not allowed: " + c.refused) << c.url;
    }
  }
  // Three of the five URLs lead to the receiver's own port, so a connection let through would show
  // up here.
  EXPECT_TRUE(receiver_.received().empty());
}

// Two matching endpoints queue two items with consecutive numbers, the newer endpoint first; an
// endpoint whose filter refuses the type queues nothing.
TEST_F(WebhookDelivery, EachMatchingEndpointTakesTheNextSequenceNumber) {
  const WebhookEndpoint older = endpoint_to(receiver_.url("/a"), "transfer.*");
  // Moves the clock so that the two endpoints have different creation times; the expected order,
  // newer first, depends on that.
  clock_.advance(1s);
  // The spaces around the entries are deliberate: they must be trimmed for the second entry to
  // match the type.
  const WebhookEndpoint newer = endpoint_to(receiver_.url("/b"), " wallet.created , transfer.confirmed ");
  clock_.advance(1s);
  endpoint_to(receiver_.url("/c"), "wallet.*");
  emit("{}");
  SQLite::Statement query(raw(), "SELECT endpoint_id, sequence_no FROM webhook_outbox ORDER BY sequence_no");
  std::vector<std::pair<std::string, std::int64_t>> rows;
  while (query.executeStep()) rows.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getInt64());
  // The event gives two items: the newer endpoint takes number 1 and the older number 2, while the
  // wallet.* endpoint takes no number and so leaves no gap.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{{newer.id, 1}, {older.id, 2}}));
}

TEST(WebhookEventFilter, AdmitsByListAndPrefix) {
  struct Case {
    std::string_view filter;
    std::string_view type;
    bool admitted;
  };
  // A prefix entry keeps its dot, so transfer.* admits transfer.confirmed but not plain transfer.
  // A lone star or a blank filter admits everything, yet a star inside a list does not: x,*
  // refuses y. Without a star an entry must match the whole type, letter case counts, and only the
  // filter's entries are trimmed, not the type.
  const Case cases[] = {
      {" transfer.* , wallet.created ", "transfer.confirmed", true},
      {" transfer.* , wallet.created ", "wallet.created", true},
      {" transfer.* , wallet.created ", "transfer", false},
      {" transfer.* , wallet.created ", "wallet.synced", false},
      {"*", "anything", true},
      {"  ", "anything", true},
      {"x,*", "x", true},
      {"x,*", "y", false},
      {"transfer", "transfer.failed", false},
      {".*", "x.y", false},
      {"Transfer.*", "transfer.failed", false},
      {"wallet.created", " wallet.created", false},
  };
  for (const Case& c : cases) EXPECT_EQ(event_allowed(c.filter, c.type), c.admitted) << c.filter << " / " << c.type;
}

TEST(WebhookDestinations, UrlsAndAddresses) {
  // The scheme may be in capitals, and a private address passes: this check does not judge
  // addresses, which is left to the ones tested below.
  for (const std::string_view url : {"https://hooks.example/x", "HTTP://hooks.example:8080/x?y=1", "http://10.0.0.1/"}) {
    EXPECT_TRUE(check_webhook_url(url).has_value()) << url;
  }
  // The leading space is refused rather than trimmed, and a URL needs the http or https scheme as
  // well as a host.
  for (const std::string_view url : {"ftp://hooks.example/x", "/relative/hook", "hooks.example/x", "http:///nohost",
                                     " https://hooks.example/x", "mailto:a@hooks.example", ""}) {
    const auto refused = check_webhook_url(url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().message(), kWebhookURLError);
  }

  struct Case {
    std::string_view address;
    bool global;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"100.128.0.1", true},    {"172.32.0.1", true},        {"2606:4700::1", true},
      {"::ffff:8.8.8.8", true},   {"0.1.2.3", false},       {"10.0.0.1", false},         {"100.64.0.1", false},
      {"127.0.0.1", false},       {"169.254.169.254", false}, {"172.16.0.1", false},     {"192.0.0.8", false},
      {"192.0.2.1", false},       {"192.168.1.1", false},   {"198.18.0.1", false},       {"198.51.100.1", false},
      {"203.0.113.1", false},     {"224.0.0.1", false},     {"240.0.0.1", false},        {"255.255.255.255", false},
      {"::", false},              {"::1", false},           {"fc00::1", false},          {"fd12::1", false},
      {"fe80::1", false},         {"ff02::1", false},       {"2001:db8::1", false},      {"2001::1", false},
      {"2002:a00:1::1", false},   {"64:ff9b::a00:1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    const auto address = common::net::IpAddress::parse(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(is_global_unicast_address(*address), c.global) << c.address;
  }

  const TrustedProxies allowed = TrustedProxies::parse("10.0.0.0/8");
  const auto check = webhook_connect_check(allowed);
  EXPECT_TRUE(check("10.1.2.3").has_value());
  EXPECT_TRUE(check("::ffff:10.1.2.3").has_value());
  EXPECT_TRUE(check("8.8.8.8").has_value());
  // Inner addresses outside the allowed range stay refused, and so does text that is no address at
  // all; the error repeats the input as it was given.
  for (const std::string_view refused : {"127.0.0.1", "192.168.0.1", "not an address"}) {
    const auto verdict = check(refused);
    ASSERT_FALSE(verdict.has_value()) << refused;
    EXPECT_EQ(verdict.error().message(), fmt::format("webhook address not allowed: {}", refused));
  }
}

}  // namespace
}  // namespace tarvel::merchant
