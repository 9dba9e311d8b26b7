/*
 * Moves webhook deliveries through their states in webhook_outbox and numbers them per merchant.
 * New and replayed deliveries both enter through queue_item, which takes a sequence number and
 * inserts the item inside the caller's transaction. Due items are then listed, and each outcome is
 * written back as delivered, as a retry with a later due time, or as a dead letter. A reset puts
 * the same item back in line, while a replay makes a new item from a dead letter.
 */
#include "tarvel/merchant/store/webhook_outbox.h"

#include "common/sqlite/statement.h"
#include "tarvel/merchant/ids.h"

namespace tarvel::merchant {
namespace {

constexpr std::int64_t kFirstRetrySeconds = 30;
// Tested before each doubling, so the longest delay lies above it: 1920 is still below 3600 and
// becomes 3840, which is not doubled again.
constexpr std::int64_t kRetryDoublingBelowSeconds = 3600;

// The result is a view into the caller's text, and a shorter text comes back whole.
std::string_view cut_error(std::string_view error) { return error.substr(0, kOutboxErrorBytes); }

// The merchant's next sequence number, advanced past. REQUIRES: inside the caller's transaction.
std::int64_t take_sequence_no(Db db, std::string_view merchant_id) {
  // The table holds the number to hand out next, so a merchant without a row starts at 1.
  const std::int64_t number = sql::query_one(
                                  db, "SELECT next_sequence_no FROM webhook_sequences WHERE merchant_id = ?1",
                                  [](sql::Row& row) { return row.integer(); }, merchant_id)
                                  .value_or(1);
  // The first call inserts the row with 2; later calls overwrite it, so a stored 5 is returned as
  // 5 and becomes 6.
  sql::exec(db,
            "INSERT INTO webhook_sequences (merchant_id, next_sequence_no) VALUES (?1, ?2) "
            "ON CONFLICT(merchant_id) DO UPDATE SET next_sequence_no = excluded.next_sequence_no",
            merchant_id, number + 1);
  return number;
}

// Inserts a due "pending" item with the merchant's next sequence number; its id. REQUIRES: inside
// the caller's transaction.
std::string queue_item(Db db, std::string_view event_id, std::string_view endpoint_id, std::string_view merchant_id,
                       std::string_view payload_json, std::string_view last_error) {
  // The number is advanced before the insert, so a failed insert must roll the transaction back or
  // the merchant's sequence would have a gap.
  const std::int64_t sequence_no = take_sequence_no(db, merchant_id);
  std::string id = new_id("outbox");
  // Attempt count and next attempt are left to the column defaults. ?8 is used twice, which gives
  // a new item equal creation and update times.
  sql::exec(db,
            "INSERT INTO webhook_outbox (id, event_id, endpoint_id, sequence_no, delivery_id, state, payload_json, "
            "last_error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, ?8)",
            id, event_id, endpoint_id, sequence_no, new_id("whd"), payload_json, last_error, db.now());
  return id;
}

// Reads by position, in the column order of the SELECT in list_pending_webhook_outbox.
WebhookOutboxItem read_item(sql::Row& row) {
  WebhookOutboxItem item;
  item.id = row.text();
  item.event_id = row.text();
  item.endpoint_id = row.text();
  item.sequence_no = row.integer();
  item.delivery_id = row.text();
  item.state = row.text();
  item.payload_json = row.text();
  item.created_at = row.time();
  item.updated_at = row.time();
  return item;
}

}  // namespace

common::Status record_webhook_outbox(Db db, std::string_view event_id, std::string_view endpoint_id,
                                     std::string_view merchant_id, std::string_view payload_json) {
  return db.atomically([&](Db tx) -> common::Status {
    queue_item(tx, event_id, endpoint_id, merchant_id, payload_json, "");
    return {};
  });
}

common::Result<std::vector<WebhookOutboxItem>> list_pending_webhook_outbox(Db db, int limit) {
  return sql::guarded([&]() -> common::Result<std::vector<WebhookOutboxItem>> {
    // Fresh and reset items have a next attempt of 0, which sorts ahead of any retry time. `rowid`
    // settles ties, so items queued at the same moment keep their queueing order.
    return sql::query_all(
        db,
        "SELECT id, event_id, endpoint_id, sequence_no, delivery_id, state, payload_json, created_at, "
        "updated_at FROM webhook_outbox WHERE state IN ('pending', 'retry') "
        "AND (next_attempt_at = 0 OR next_attempt_at <= ?1) "
        "ORDER BY next_attempt_at ASC, updated_at ASC, rowid ASC LIMIT ?2",
        read_item, db.now(), limit > 0 ? limit : kDefaultOutboxBatch);
  });
}

void mark_webhook_outbox(Db db, std::string_view outbox_id, std::string_view state, std::string_view error,
                         std::string_view payload_json) {
  const common::Time now = db.now();
  // `error` and `payload_json` are not used for a delivery.
  if (state == "delivered") {
    sql::exec_ignoring(
        db, "UPDATE webhook_outbox SET state = 'delivered', delivered_at = ?1, updated_at = ?1 WHERE id = ?2", now,
        outbox_id);
    return;
  }
  // Only state and error change here; the attempt count and due time stay as they were, as the
  // back-off belongs to mark_webhook_outbox_retry.
  if (state != "dead_letter") {
    sql::exec_ignoring(db, "UPDATE webhook_outbox SET state = ?1, last_error = ?2, updated_at = ?3 WHERE id = ?4",
                       state, cut_error(error), now, outbox_id);
    return;
  }
  // The move and its dead letter land together or not at all.
  (void)db.atomically([&](Db tx) -> common::Status {
    sql::exec(tx, "UPDATE webhook_outbox SET state = 'dead_letter', last_error = ?1, updated_at = ?2 WHERE id = ?3",
              cut_error(error), now, outbox_id);
    // Event and endpoint come from the outbox row, so an unknown id selects nothing and leaves no
    // letter. The payload is the caller's, not the one stored in the item.
    sql::exec(tx,
              "INSERT INTO webhook_dead_letters (id, event_id, endpoint_id, reason, payload_json, created_at) "
              "SELECT ?1, event_id, endpoint_id, ?2, ?3, ?4 FROM webhook_outbox WHERE id = ?5",
              new_id("dlq"), cut_error(error), payload_json, now, outbox_id);
    return {};
  });
}

bool mark_webhook_outbox_retry(Db db, std::string_view outbox_id, std::string_view error, int attempt_limit) {
  struct Attempts {
    std::int64_t count = 0;
    std::string payload_json;
  };
  // The inner fallback covers a missing row and the outer one a failed read; both give zero
  // attempts and an empty payload.
  const Attempts seen = sql::guarded([&]() -> common::Result<Attempts> {
                          return sql::query_one(
                                     db, "SELECT attempt_count, payload_json FROM webhook_outbox WHERE id = ?1",
                                     [](sql::Row& row) {
                                       return Attempts{row.integer(), row.text()};
                                     },
                                     outbox_id)
                              .value_or(Attempts{});
                        }).value_or(Attempts{});
  // Counts the failure being recorded: an item with 7 earlier ones reaches 8, which meets the
  // default limit.
  const std::int64_t failures = seen.count + 1;
  const int limit = attempt_limit < 1 ? kDefaultOutboxAttempts : attempt_limit;
  if (failures >= limit) {
    // The raised count is not written on this path, so an item that dies at limit 8 still shows 7.
    // The letter gets the payload just read.
    mark_webhook_outbox(db, outbox_id, "dead_letter", error, seen.payload_json);
    return true;
  }
  std::int64_t delay = kFirstRetrySeconds;
  // Doubles once for each failure after the first. With 3 failures, n = 3 gives 60, n = 2 gives
  // 120 and n = 1 stops.
  for (std::int64_t n = failures; n > 1 && delay < kRetryDoublingBelowSeconds; --n) delay *= 2;
  const common::Time now = db.now();
  sql::exec_ignoring(db,
                     "UPDATE webhook_outbox SET state = 'retry', attempt_count = ?1, next_attempt_at = ?2, "
                     "last_error = ?3, updated_at = ?4 WHERE id = ?5",
                     failures, sql::unix_seconds(now) + delay, cut_error(error), now, outbox_id);
  return false;
}

common::Status reset_webhook_outbox_for_merchant(Db db, std::string_view merchant_id, std::string_view outbox_id) {
  return sql::guarded([&]() -> common::Status {
    // Ownership is part of the WHERE clause, so a foreign item and an absent one both change 0
    // rows and look the same to the caller. The sequence number, delivery id and delivery time are
    // kept.
    const int changed =
        sql::exec(db,
                  "UPDATE webhook_outbox SET state = 'pending', attempt_count = 0, next_attempt_at = 0, "
                  "last_error = '', updated_at = ?1 WHERE id = ?2 AND endpoint_id IN "
                  "(SELECT id FROM webhook_endpoints WHERE merchant_id = ?3)",
                  db.now(), outbox_id, merchant_id);
    if (changed == 0) return common::fail(kNotFoundError);
    return {};
  });
}

common::Result<std::string> replay_webhook_dead_letter_for_merchant(Db db, std::string_view merchant_id,
                                                                    std::string_view dead_letter_id) {
  struct DeadLetter {
    std::string event_id;
    std::string endpoint_id;
    std::string payload_json;
  };
  // The join to the endpoint proves ownership, as a dead letter is matched to a merchant only
  // through its endpoint.
  auto letter = sql::guarded([&]() -> common::Result<DeadLetter> {
    auto found = sql::query_one(
        db,
        "SELECT d.event_id, d.endpoint_id, d.payload_json FROM webhook_dead_letters d "
        "JOIN webhook_endpoints e ON e.id = d.endpoint_id "
        "WHERE d.id = ?1 AND e.merchant_id = ?2",
        [](sql::Row& row) {
          return DeadLetter{row.text(), row.text(), row.text()};
        },
        dead_letter_id, merchant_id);
    if (!found) return common::fail(kNotFoundError);
    return std::move(*found);
  });
  if (!letter) return common::fail(letter.error());
  std::string outbox_id;
  auto queued = db.atomically([&](Db tx) -> common::Status {
    // `merchant_id` has passed the ownership check by now, so the number is taken from the
    // sequence of the endpoint's owner. The replay also gets a delivery id of its own.
    outbox_id =
        queue_item(tx, letter->event_id, letter->endpoint_id, merchant_id, letter->payload_json, "manual replay");
    return {};
  });
  if (!queued) return common::fail(queued.error());
  return outbox_id;
}

}  // namespace tarvel::merchant
