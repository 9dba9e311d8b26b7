/*
 * Exercises the outbox against a real store: numbering, due order, back-off, dead letters, resends
 * and rollback. Two merchants with one endpoint each let the tests check that neither can reach
 * the other's items. Actions go through the store's functions, while `raw_` runs SQL directly to
 * see columns and tables those functions do not return. Time moves when a test advances `clock_`,
 * so due times are compared exactly.
 */
#include "tarvel/merchant/store/webhook_outbox.h"

#include <gmock/gmock.h>

#include "common/expected_test_support.h"
#include "tarvel/merchant/store/store_test_support.h"
#include "tarvel/merchant/store/webhook_endpoints.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The columns that outcomes change, several of which WebhookOutboxItem does not receive from the
// listing.
struct OutboxRow {
  std::string state;
  std::int64_t attempt_count = 0;
  std::int64_t next_attempt_at = 0;
  std::string last_error;
  std::int64_t delivered_at = 0;
};

class WebhookOutbox : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    // Resets and replays look up the owner through webhook_endpoints, so both endpoints must exist
    // before items are queued.
    for (const auto& [endpoint, merchant] : {std::pair{"ep_a", "mrc_a"}, std::pair{"ep_b", "mrc_b"}}) {
      ASSERT_TRUE(create_webhook_endpoint(
          *store_, WebhookEndpoint{
                       .id = endpoint, .merchant_id = merchant, .url = "http://127.0.0.1:9/hook", .state = "active"}));
    }
  }

  // Queues an item of merchant A and returns its id.
  std::string queue(std::string_view event_id, std::string_view endpoint = "ep_a",
                    std::string_view merchant = "mrc_a") {
    // Doubled braces are fmt's escape for single ones: evt_1 gives {"event":"evt_1"}.
    EXPECT_TRUE(
        record_webhook_outbox(*store_, event_id, endpoint, merchant, fmt::format(R"({{"event":"{}"}})", event_id)));
    // record_webhook_outbox returns no id, so it is looked up by event; the highest rowid is the
    // item just queued.
    return raw_
        ->execAndGet(fmt::format("SELECT id FROM webhook_outbox WHERE event_id = '{}' ORDER BY rowid DESC", event_id))
        .getString();
  }

  // Reads the item by id in any state, where the listing would hide delivered, dead and waiting
  // ones.
  OutboxRow row(const std::string& id) {
    SQLite::Statement query(*raw_,
                            "SELECT state, attempt_count, next_attempt_at, last_error, delivered_at "
                            "FROM webhook_outbox WHERE id = ?1");
    // SQLite numbers parameters from 1 but result columns from 0.
    query.bind(1, id);
    EXPECT_TRUE(query.executeStep()) << id;
    return OutboxRow{query.getColumn(0).getString(), query.getColumn(1).getInt64(), query.getColumn(2).getInt64(),
                     query.getColumn(3).getString(), query.getColumn(4).getInt64()};
  }

  std::int64_t now() const { return clock_.now().unix_seconds(); }

  // The default 0 asks for the standard batch of 32.
  std::vector<std::string> due_events(int limit = 0) {
    std::vector<std::string> events;
    const auto due = list_pending_webhook_outbox(*store_, limit).value();
    for (const auto& item : due) events.push_back(item.event_id);
    return events;
  }
};

TEST_F(WebhookOutbox, SequenceNumbersCountPerMerchantAndAReplayTakesTheNext) {
  const std::string first = queue("evt_1");
  queue("evt_2");
  queue("evt_3", "ep_b", "mrc_b");
  // All three were queued at the same clock time, so the listing falls back to insertion order and
  // the indexes below are fixed.
  auto due = list_pending_webhook_outbox(*store_, 0).value();
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].id, first);
  EXPECT_THAT(due[0].id, StartsWith("outbox_"));
  EXPECT_THAT(due[0].delivery_id, StartsWith("whd_"));
  EXPECT_EQ(due[0].endpoint_id, "ep_a");
  EXPECT_EQ(due[0].state, "pending");
  EXPECT_EQ(due[0].payload_json, R"({"event":"evt_1"})");
  EXPECT_EQ(due[0].created_at, testing::kTestNow);
  EXPECT_EQ(due[0].updated_at, testing::kTestNow);
  EXPECT_EQ(due[0].sequence_no, 1);
  EXPECT_EQ(due[1].sequence_no, 2);
  EXPECT_EQ(due[2].sequence_no, 1) << "each merchant counts for itself";

  // With a limit of 1 the first failure is also the last, which yields a dead letter without any
  // retries.
  ASSERT_TRUE(mark_webhook_outbox_retry(*store_, first, "connection refused", 1));
  const std::string letter = raw_->execAndGet("SELECT id FROM webhook_dead_letters").getString();
  EXPECT_THAT(letter, StartsWith("dlq_"));
  // The letter exists but belongs to mrc_a, so mrc_b gets the same answer as for an unknown id.
  EXPECT_TRUE(
      common::testing::error_of(replay_webhook_dead_letter_for_merchant(*store_, "mrc_b", letter)).is(kNotFoundError));
  EXPECT_TRUE(common::testing::error_of(replay_webhook_dead_letter_for_merchant(*store_, "mrc_a", "dlq_none"))
                  .is(kNotFoundError));

  const std::string replayed = replay_webhook_dead_letter_for_merchant(*store_, "mrc_a", letter).value();
  const std::string again = replay_webhook_dead_letter_for_merchant(*store_, "mrc_a", letter).value();
  std::vector<std::string> replays;
  const auto pending = list_pending_webhook_outbox(*store_, 0).value();
  for (const auto& item : pending) {
    // The original evt_1 item is now a dead letter and no longer listed, so only the two replays
    // pass this filter.
    if (item.event_id != "evt_1") continue;
    replays.push_back(fmt::format("{} {}", item.sequence_no, item.payload_json));
    EXPECT_NE(item.delivery_id, due[0].delivery_id);
  }
  // mrc_a has used 1 and 2, so its replays take 3 and 4; the item of mrc_b does not count.
  EXPECT_THAT(replays, ElementsAre(R"(3 {"event":"evt_1"})", R"(4 {"event":"evt_1"})"));
  EXPECT_NE(replayed, again);
  EXPECT_EQ(row(replayed).last_error, "manual replay");
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM webhook_dead_letters").getInt(), 1) << "a replay keeps its letter";
}

TEST_F(WebhookOutbox, FreshItemsComeFirstAndRetriesWaitForTheirTime) {
  const std::string retried = queue("evt_retried");
  ASSERT_FALSE(mark_webhook_outbox_retry(*store_, retried, "503 Service Unavailable", 8));
  EXPECT_EQ(row(retried).next_attempt_at, now() + 30);
  // The retry is due at second 30: it is hidden at 29 and listed at exactly 30, as the query
  // accepts a next attempt equal to now.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_THAT(due_events(), ::testing::IsEmpty()) << "a retry due in a second is not listed";
  clock_.advance(std::chrono::seconds(1));
  // Queued last yet listed first, because its next attempt is 0 and the retry's is a real time.
  queue("evt_fresh");
  EXPECT_THAT(due_events(), ElementsAre("evt_fresh", "evt_retried"));

  // Makes 42 due items, more than a batch, so the sizes below show the default limit at work and
  // not the end of the data.
  for (int i = 0; i < 40; ++i) queue(fmt::format("evt_{:02}", i));
  EXPECT_EQ(due_events(0).size(), 32u);
  EXPECT_EQ(due_events(-1).size(), 32u);
  // The clock has not moved since evt_fresh was queued, so it and evt_00 tie on time and insertion
  // order decides.
  EXPECT_THAT(due_events(2), ElementsAre("evt_fresh", "evt_00"));
}

TEST_F(WebhookOutbox, FailuresBackOffThenDeadLetterAtTheLimit) {
  // Longer than the 500 bytes kept, so both the item and the letter must show the cut.
  const std::string error(600, 'e');
  struct Case {
    int limit;
    std::vector<std::int64_t> delays;  // after failures 1, 2, ... until the one that reaches the limit
  };
  // Each list is one shorter than the limit in force. Limit 0 stands for the default 8 and has 7
  // delays; limit 20 has 19, enough to see the delay stay at 3840.
  const std::vector<Case> cases = {
      {0, {30, 60, 120, 240, 480, 960, 1920}},
      {20, {30, 60, 120, 240, 480, 960, 1920, 3840, 3840, 3840, 3840, 3840, 3840, 3840, 3840, 3840, 3840, 3840, 3840}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string id = queue(fmt::format("evt_limit_{}", c.limit));
    for (std::size_t failure = 1; failure <= c.delays.size(); ++failure) {
      // Failures are recorded back to back without advancing the clock, since recording one does
      // not require the item to be due. Each delay is therefore measured from the same time.
      ASSERT_FALSE(mark_webhook_outbox_retry(*store_, id, error, c.limit)) << "failure " << failure;
      const OutboxRow after = row(id);
      EXPECT_EQ(after.state, "retry");
      EXPECT_EQ(after.attempt_count, static_cast<std::int64_t>(failure));
      EXPECT_EQ(after.next_attempt_at - now(), c.delays[failure - 1]) << "failure " << failure;
      EXPECT_EQ(after.last_error, error.substr(0, 500));
    }
    // The failure that reaches the limit: the 8th in the first case, the 20th in the second.
    EXPECT_TRUE(mark_webhook_outbox_retry(*store_, id, error, c.limit));
    const OutboxRow dead = row(id);
    EXPECT_EQ(dead.state, "dead_letter");
    EXPECT_EQ(dead.attempt_count, static_cast<std::int64_t>(c.delays.size())) << "the last failure is not counted";
    // A letter does not record which outbox item it came from, so the two are joined on the event.
    // Each case queues its own event once, so exactly one letter matches.
    SQLite::Statement letter(*raw_,
                             "SELECT d.event_id, d.endpoint_id, d.reason, d.payload_json FROM "
                             "webhook_dead_letters d JOIN webhook_outbox o ON o.event_id = d.event_id "
                             "WHERE o.id = ?1");
    letter.bind(1, id);
    ASSERT_TRUE(letter.executeStep());
    EXPECT_EQ(letter.getColumn(1).getString(), "ep_a");
    EXPECT_EQ(letter.getColumn(2).getString(), error.substr(0, 500));
    EXPECT_EQ(letter.getColumn(3).getString(), fmt::format(R"({{"event":"evt_limit_{}"}})", c.limit));
  }
  // A retry of an item that is gone writes nothing; at limit 1 it reports the move, with no letter.
  EXPECT_FALSE(mark_webhook_outbox_retry(*store_, "outbox_none", "x", 8));
  EXPECT_TRUE(mark_webhook_outbox_retry(*store_, "outbox_none", "x", 1));
  // One letter from each of the two cases above; the unknown item added none.
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM webhook_dead_letters").getInt(), 2);
}

TEST_F(WebhookOutbox, OutcomesAndResend) {
  const std::string id = queue("evt_1");
  // Sets the state directly, without a back-off, to leave an error text that the delivery should
  // then keep.
  mark_webhook_outbox(*store_, id, "retry", "timeout", "");
  clock_.advance(std::chrono::seconds(5));
  mark_webhook_outbox(*store_, id, "delivered", "ignored", "");
  const OutboxRow delivered = row(id);
  EXPECT_EQ(delivered.state, "delivered");
  EXPECT_EQ(delivered.last_error, "timeout") << "a delivery keeps the last error";
  EXPECT_EQ(delivered.delivered_at, now());

  // The item is real but sits on ep_a, so the merchant check alone turns this call down.
  EXPECT_TRUE(common::testing::error_of(reset_webhook_outbox_for_merchant(*store_, "mrc_b", id)).is(kNotFoundError));
  EXPECT_TRUE(
      common::testing::error_of(reset_webhook_outbox_for_merchant(*store_, "mrc_a", "outbox_none")).is(kNotFoundError));
  ASSERT_TRUE(reset_webhook_outbox_for_merchant(*store_, "mrc_a", id));
  const OutboxRow resent = row(id);
  EXPECT_EQ(resent.state, "pending");
  EXPECT_EQ(resent.attempt_count, 0);
  EXPECT_EQ(resent.next_attempt_at, 0);
  EXPECT_EQ(resent.last_error, "");
  // A resend does not erase when the item was last delivered.
  EXPECT_EQ(resent.delivered_at, delivered.delivered_at);
  // The state is "pending" and the next attempt 0, so the item is listed without moving the clock.
  EXPECT_THAT(due_events(), ElementsAre("evt_1"));

  // The payload differs from the one queued, which shows that the letter takes the argument and
  // not the stored text.
  mark_webhook_outbox(*store_, id, "dead_letter", "endpoint missing or inactive", "{}");
  EXPECT_EQ(row(id).state, "dead_letter");
  EXPECT_EQ(raw_->execAndGet("SELECT reason || ' ' || payload_json FROM webhook_dead_letters").getString(),
            "endpoint missing or inactive {}");
  // The update matches no row and the insert selects from none, so the count stays at 1.
  mark_webhook_outbox(*store_, "outbox_none", "dead_letter", "x", "{}");
  EXPECT_EQ(raw_->execAndGet("SELECT COUNT(*) FROM webhook_dead_letters").getInt(), 1);
}

TEST_F(WebhookOutbox, AFailedQueueingIsReportedAndLeavesNoTrace) {
  queue("evt_1");
  // The trigger fires on the item's insert, after the sequence number has been advanced in the
  // same transaction, so the test reaches the point where a rollback matters.
  raw_->exec("CREATE TRIGGER full BEFORE INSERT ON webhook_outbox BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto queued = record_webhook_outbox(*store_, "evt_2", "ep_a", "mrc_a", "{}");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "disk is full");
  raw_->exec("DROP TRIGGER full");
  // evt_1 took number 1 and left 2 as the next; a 3 here would mean the advance for evt_2 had
  // survived.
  EXPECT_EQ(raw_->execAndGet("SELECT next_sequence_no FROM webhook_sequences").getInt(), 2)
      << "the failed item took a number";
}

}  // namespace
}  // namespace tarvel::merchant
