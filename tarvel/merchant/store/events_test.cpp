/*
 * Runs the event queries against a test store, then does the same for the webhook endpoints that
 * belong to the same merchants. Events are added with chosen ids and times, so the tests can pin
 * the cursor's order, the page limits and the inclusive lower bound of the lookup. The endpoint
 * tests cover which endpoints are listed, and how a secret is stored and read before a data key is
 * set, while it is set and after it is taken away.
 */
#include "tarvel/merchant/store/events.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/store_test_support.h"
#include "tarvel/merchant/store/webhook_endpoints.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;

class MerchantEvents : public testing::StoreTest {
 protected:
  // Type, object and state are fixed, so the tests tell events apart by id, merchant and time. A
  // failed assertion ends this helper, not the test that called it.
  void add(std::string id, std::string merchant_id, const common::Time& created) {
    ASSERT_TRUE(create_event(*store_, Event{.id = std::move(id), .merchant_id = std::move(merchant_id),
                                            .type = "transfer.created", .object_type = "transfer",
                                            .object_id = "tr_1", .payload_json = "{}", .state = "pending",
                                            .created_at = created, .updated_at = created}));
  }
};

// An error becomes a single "error: ..." entry, so a list comparison fails and prints the message.
std::vector<std::string> ids(const common::Result<std::vector<Event>>& events) {
  std::vector<std::string> out;
  if (!events) return {"error: " + events.error().message()};
  for (const Event& e : *events) out.push_back(e.id);
  return out;
}

TEST_F(MerchantEvents, CursorPagesBySecondThenId) {
  // The quarter second must not matter: the cursors below use the whole second and still match
  // these events as created in it. The ids go in as b, a, c, so the expected order cannot come
  // from insertion.
  const common::Time second = common::Time::from_unix(1'800'000'000, 250'000'000);
  for (std::string id : {"b", "a", "c"}) add(id, "mrc_a", second);
  // Same second and a greater id than the others: it would show up in the pages if the merchant
  // were not checked.
  add("z", "mrc_other", second);
  add("d", "mrc_a", second + std::chrono::seconds(1));

  const common::Time whole = common::Time::from_unix(1'800'000'000);
  // "b" and "c" share the cursor's second and have greater ids; "d" qualifies by its later second,
  // whatever its id.
  EXPECT_THAT(ids(list_events_since(*store_, "mrc_a", whole, "a", 0)), ElementsAre("b", "c", "d"));
  // From one second earlier all four are later than `since`, so the id plays no part in choosing
  // them.
  EXPECT_THAT(ids(list_events_since(*store_, "mrc_a", whole - std::chrono::seconds(1), "", 0)),
              ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(ids(list_events_since(*store_, "mrc_a", whole, "a", 1)), ElementsAre("b"));
  // "c" is the last id of its second, so the next page moves on to the following second.
  EXPECT_THAT(ids(list_events_since(*store_, "mrc_a", whole, "c", 0)), ElementsAre("d"));
  EXPECT_THAT(ids(list_events(*store_, "mrc_a", 1)), ElementsAre("d"));
  EXPECT_EQ(ids(list_events(*store_, "mrc_a", 0)).size(), 4u);
}

TEST_F(MerchantEvents, PagesDefaultToAHundredAndFullListsHaveNoLimit) {
  // The 101 events share one second and exceed the default page by one. Zero-padding makes text
  // order equal number order.
  for (int i = 0; i < kDefaultEventPage + 1; ++i)
    add(fmt::format("evt_{:03}", i), "mrc_a", common::Time::from_unix(10));
  EXPECT_EQ(ids(list_events_since(*store_, "mrc_a", {}, "", 0)).size(), 100u);
  // A negative limit falls back to the default page just as 0 does; passed on to SQLite it would
  // lift the limit.
  EXPECT_EQ(ids(list_events_since(*store_, "mrc_a", {}, "", -3)).size(), 100u);
  EXPECT_EQ(ids(list_events(*store_, "mrc_a", 0)).size(), 101u);
}

TEST_F(MerchantEvents, OnlyActiveEndpointsReceiveEvents) {
  const auto endpoint = [](std::string id, std::string state, std::int64_t created) {
    return WebhookEndpoint{.id = std::move(id),
                           .merchant_id = "mrc_a",
                           .url = "http://127.0.0.1:9/hook",
                           .secret = "s3cr3t",
                           .event_filter = "*",
                           .state = std::move(state),
                           .created_at = common::Time::from_unix(created),
                           .updated_at = common::Time::from_unix(created)};
  };
  // The creation times rise with the ids, so the listing below, newest first, must come out
  // reversed.
  ASSERT_TRUE(create_webhook_endpoint(*store_, endpoint("wh_1", "active", 100)));
  ASSERT_TRUE(create_webhook_endpoint(*store_, endpoint("wh_2", "disabled", 200)));
  ASSERT_TRUE(create_webhook_endpoint(*store_, endpoint("wh_3", "active", 300)));
  auto listed = list_webhook_endpoints(*store_, "mrc_a");
  ASSERT_TRUE(listed.has_value());
  // "wh_2" is left out of the listing for its state, yet stays readable by its id below.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "wh_3");
  EXPECT_EQ((*listed)[1].id, "wh_1");
  auto disabled = get_webhook_endpoint(*store_, "wh_2");
  ASSERT_TRUE(disabled.has_value() && disabled->has_value());
  EXPECT_EQ((*disabled)->state, "disabled");
  EXPECT_EQ((*disabled)->secret, "s3cr3t");
  // An unknown id is a success holding nothing.
  EXPECT_FALSE(get_webhook_endpoint(*store_, "wh_9")->has_value());
}

TEST_F(MerchantEvents, WebhookSecretsAreSealedUnderTheDataKey) {
  const auto endpoint = [](std::string id, std::string secret) {
    return WebhookEndpoint{.id = std::move(id), .merchant_id = "mrc_a", .url = "http://127.0.0.1:9/hook",
                           .secret = std::move(secret), .event_filter = "*", .state = "active"};
  };
  // Reads the column past the store, showing the stored text before any unsealing.
  const auto at_rest = [this](std::string_view id) {
    SQLite::Statement query(*raw_, "SELECT secret FROM webhook_endpoints WHERE id = ?1");
    query.bind(1, std::string(id));
    return query.executeStep() ? query.getColumn(0).getString() : "(no row)";
  };
  // Written before a key is set, so the secret goes in as plain text.
  ASSERT_TRUE(create_webhook_endpoint(*store_, endpoint("wh_plain", "whsec_before_the_key")));
  ASSERT_TRUE(store_->set_data_encryption_key("ICKxJaTySgzkYMtlXE1uLyTqWaC4KUL4HTv7Mpd1Pc0=", PassPhrase::refused));
  ASSERT_TRUE(create_webhook_endpoint(*store_, endpoint("wh_sealed", "whsec_after_the_key")));

  // Setting the key does not rewrite rows already there; it affects the secrets stored afterwards.
  EXPECT_EQ(at_rest("wh_plain"), "whsec_before_the_key");
  EXPECT_TRUE(at_rest("wh_sealed").starts_with("tarvelwhsec:v1:")) << at_rest("wh_sealed");
  EXPECT_EQ(at_rest("wh_sealed").find("whsec_after"), std::string::npos);
  // With the key set, both kinds of row give back their original secret, so old endpoints keep
  // working without a migration.
  EXPECT_EQ((*get_webhook_endpoint(*store_, "wh_plain"))->secret, "whsec_before_the_key");
  EXPECT_EQ((*get_webhook_endpoint(*store_, "wh_sealed"))->secret, "whsec_after_the_key");
  EXPECT_EQ(list_webhook_endpoints(*store_, "mrc_a")->size(), 2u);

  // A blank key is accepted and leaves the store without one. The sealed row remains but can no
  // longer be opened.
  ASSERT_TRUE(store_->set_data_encryption_key(" ", PassPhrase::refused));
  const std::string unreadable = "encrypted webhook secret present but no data encryption key configured";
  auto one = get_webhook_endpoint(*store_, "wh_sealed");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), unreadable);
  // One sealed row fails the whole list, although "wh_plain" could still be read: the caller gets
  // an error, not a shortened list.
  auto all = list_webhook_endpoints(*store_, "mrc_a");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), unreadable);
}

// An event of a type about an object is found among the merchant's events from a time on, and
// only there.
TEST_F(MerchantEvents, AnEventOfATypeAboutAnObjectIsFoundFromATimeOn) {
  const common::Time at = common::Time::from_unix(1'800'000'000);
  add("a", "mrc_a", at);  // "transfer.created" about "tr_1"
  // The lower bound is inclusive: an event created exactly at `since` is found.
  EXPECT_TRUE(has_event_since(*store_, "mrc_a", "tr_1", "transfer.created", at).value());
  EXPECT_TRUE(has_event_since(*store_, "mrc_a", "tr_1", "transfer.created", at - std::chrono::seconds(60)).value());
  // From here each call changes one argument of the matching lookup (time, type, object,
  // merchant), so each condition is shown to count by itself.
  EXPECT_FALSE(has_event_since(*store_, "mrc_a", "tr_1", "transfer.created", at + std::chrono::seconds(1)).value());
  EXPECT_FALSE(has_event_since(*store_, "mrc_a", "tr_1", "transfer.failed", at).value());
  EXPECT_FALSE(has_event_since(*store_, "mrc_a", "tr_2", "transfer.created", at).value());
  EXPECT_FALSE(has_event_since(*store_, "mrc_other", "tr_1", "transfer.created", at).value());
}

}  // namespace
}  // namespace tarvel::merchant
