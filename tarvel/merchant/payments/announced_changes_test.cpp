// A change of the payment service and the rows that go with it (its attempt, its event, the event's
// deliveries) are one transaction: when a later statement fails (a trigger here; a full disk or an
// endpoint listing that fails in service), nothing of the change is left and the caller learns why.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/payments/transfer_creation.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/payment_intents.h"
#include "tarvel/merchant/store/transfer_attempts.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/webhook_endpoints.h"

namespace tarvel::merchant {
namespace {

using testing::kTVL;
using testing::tx_status_result;

// The endpoint added here is active and takes every event type ("*"), so an emitted event has a
// delivery row to write; without one the webhook_outbox case would have no insert to refuse.
class AnnouncedChanges : public testing::OpenTransferHarness {
 protected:
  void SetUp() override {
    OpenTransferHarness::SetUp();
    ASSERT_TRUE(create_webhook_endpoint(service_->store(),
                                        {.id = "whe_1", .merchant_id = shop_.merchant.id,
                                         .url = "http://127.0.0.1:9/hook", .secret = "s", .event_filter = "*",
                                         .state = "active", .created_at = clock_.now(), .updated_at = clock_.now()}));
  }

  // Pays the wallet's own address with a fixed manual fee, so cases differ by idempotency key
  // alone. The workflow reports failure in an optional error; it becomes a Status so that all
  // cases can be run the same way.
  common::Status sent(std::string_view key) {
    const WorkflowResult result =
        create_transfer(*service_, {.merchant_id = shop_.merchant.id, .wallet_id = record_.id,
                                    .to_address = record_.address, .amount = kTVL, .fee_mode = "manual",
                                    .manual_fee = 1000, .idempotency_key = key});
    if (result.error) return std::unexpected(*result.error);
    return {};
  }
  // Hands over the id alone; the other fields of `t` play no part in the refresh.
  common::Status refreshed(const Transfer& t) {
    TransferRefresh result = refresh_transfer(*service_, shop_.merchant.id, t.id);
    if (result.error) return std::unexpected(*result.error);
    return {};
  }
};

// Each case runs one change with a trigger in force that refuses a later statement, then counts
// the traces. The cases share one database, so each has its own idempotency key, id or event type
// to count by.
TEST_F(AnnouncedChanges, AFailedLaterStatementLeavesNothingOfTheChange) {
  struct Change {
    const char* name;
    // Spliced between "CREATE TRIGGER refuse" and "BEGIN", so it has to read as a trigger's
    // timing, event and table, with an optional WHEN.
    const char* refused;  // the trigger's event and condition: a later statement of the change
    std::function<common::Status()> run;
    // A function rather than a text, because several queries need the id that `run` sets.
    std::function<std::string()> trace;  // counts what the change would have left
  };
  // Shared by the lambdas through reference capture: `run` writes it and `trace` reads it
  // afterwards, so it has to outlive `changes`.
  std::string id;
  const std::vector<Change> changes = {
      {"a transfer with its attempt", "BEFORE INSERT ON transfer_attempts", [&] { return sent("order-a"); },
       [] { return std::string("SELECT COUNT(*) FROM transfers WHERE idempotency_key = 'order-a'"); }},
      {"a broadcast's outcome with its events", "BEFORE INSERT ON events WHEN NEW.object_type = 'transfer'",
       [&] { return sent("order-b"); },
       [] {
         // The row recorded as "sending" before the broadcast may stay. What must be undone is the
         // outcome, which would have moved it to another state.
         return std::string("SELECT COUNT(*) FROM transfers WHERE idempotency_key = 'order-b' AND state <> 'sending'");
       }},
      {"a refresh's move with its event", "BEFORE INSERT ON events WHEN NEW.object_type = 'transfer'",
       [&] {
         // This preparation already runs with the trigger in force, so it may store the transfer
         // but must not emit an event for it. The scripted "chain" answer then gives the refresh a
         // move away from "pending" to make.
         id = put("pending", send("order-c")).id;
         answer_next("gettxstatus", {tx_status_result("chain")});
         return refreshed(*stored(id));
       },
       [&] { return fmt::format("SELECT COUNT(*) FROM transfers WHERE id = '{}' AND state <> 'pending'", id); }},
      {"a stopped creation's completion with its event, attempt and reservations",
       "BEFORE INSERT ON events WHEN NEW.object_type = 'transfer'",
       [&] {
         // Recorded "sending" with its txid and attempt, the process stopped before the outcome.
         const Transfer t{.id = new_id("tr"),
                          .merchant_id = shop_.merchant.id,
                          .wallet_id = record_.id,
                          .to_address = record_.address,
                          .amount = kTVL,
                          .fee_mode = "manual",
                          .fee_safety = 1.0,
                          .txid = send("order-d"),
                          .state = "sending",
                          .created_at = clock_.now(),
                          .updated_at = clock_.now()};
         id = t.id;
         // EXPECT rather than ASSERT, as gtest's ASSERT macros need a function returning void and
         // this lambda returns a Status.
         EXPECT_TRUE(create_transfer(service_->store(), t).has_value());
         EXPECT_TRUE(create_transfer_attempt(service_->store(), id, record_.id, "queued").has_value());
         return refreshed(t);
       },
       [&] {
         // Adds two counts, so 0 proves both parts undone: one reservation marked "broadcasted" or
         // one attempt moved off "queued" would already make it 1.
         return fmt::format(
             "SELECT (SELECT COUNT(*) FROM input_reservations WHERE transfer_id = '{0}' AND "
             "state = 'broadcasted') + "
             "(SELECT COUNT(*) FROM transfer_attempts WHERE transfer_id = '{0}' AND state <> 'queued')",
             id);
       }},
      {"a stopped creation's failure with its event and attempt",
       "BEFORE INSERT ON events WHEN NEW.object_type = 'transfer'",
       [&] {
         id = put("queued").id;
         // Gives the transfer an attempt that the refresh would have to move along with it;
         // without this row the second count below would be 0 whatever happened.
         EXPECT_TRUE(create_transfer_attempt(service_->store(), id, record_.id, "queued").has_value());
         return refreshed(*stored(id));
       },
       [&] {
         return fmt::format("SELECT (SELECT COUNT(*) FROM transfers WHERE id = '{0}' AND state <> 'queued') + "
                            "(SELECT COUNT(*) FROM transfer_attempts WHERE transfer_id = '{0}' AND state <> 'queued')",
                            id);
       }},
      {"a cancel with its event", "BEFORE INSERT ON events WHEN NEW.object_type = 'transfer'",
       [&]() -> common::Status {
         // The return type is spelled out above because an unexpected error and an empty {} give
         // the compiler no common type to deduce.
         id = put("queued").id;
         auto canceled = cancel_transfer(*service_, shop_.merchant.id, id);
         if (!canceled) return std::unexpected(canceled.error());
         return {};
       },
       [&] { return fmt::format("SELECT COUNT(*) FROM transfers WHERE id = '{}' AND state <> 'queued'", id); }},
      {"a payment's confirmation with its event", "BEFORE INSERT ON events",
       [&]() -> common::Status {
         const PaymentIntent intent{.id = "pi_1", .merchant_id = shop_.merchant.id, .wallet_id = record_.id,
                                    .amount = 5000, .state = "awaiting_payment", .created_at = clock_.now(),
                                    .updated_at = clock_.now()};
         // The intent is stored before the change under test and may remain, so the trace counts
         // confirmed rows alone. Should this insert fail, its error is returned and the "disk is
         // full" check below tells it from the refusal wanted.
         if (auto made = create_payment_intent(service_->store(), intent); !made) return made;
         auto confirmed = confirm_and_announce(service_->store(), intent, 5000);
         if (!confirmed) return std::unexpected(confirmed.error());
         return {};
       },
       [] { return std::string("SELECT COUNT(*) FROM payment_intents WHERE state = 'confirmed'"); }},
      {"an event with its deliveries", "BEFORE INSERT ON webhook_outbox",
       [&]() -> common::Status {
         // Here the event row itself is accepted and the delivery after it refused, so a count of
         // 0 shows that the earlier insert was taken back too.
         auto emitted = emit_event_json(service_->store(),
                                        {shop_.merchant.id, "wallet.synced", "wallet", record_.id}, "{}");
         if (!emitted) return std::unexpected(emitted.error());
         return {};
       },
       [] { return std::string("SELECT COUNT(*) FROM events WHERE type = 'wallet.synced'"); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // RAISE(ABORT) undoes the refused statement alone and leaves SQLite's transaction open, so
    // earlier statements vanish only if the code under test rolls back.
    raw().exec(fmt::format("CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'disk is full'); END", change.refused));
    const common::Status ran = change.run();
    // Dropped before the assertions, since the next case creates a trigger of the same name.
    raw().exec("DROP TRIGGER refuse");
    // Has to stop the test here: reading error() of a Status that succeeded would be undefined.
    ASSERT_FALSE(ran);
    // Shows that the trigger's refusal caused the failure and reached the caller, not some fault
    // of the preparation.
    EXPECT_NE(ran.error().message().find("disk is full"), std::string::npos) << ran.error().message();
    EXPECT_EQ(count(change.trace()), 0);
  }
}

}  // namespace
}  // namespace tarvel::merchant
