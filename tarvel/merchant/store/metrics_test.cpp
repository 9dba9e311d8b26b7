/*
 * Fills the counted tables with raw SQL, runs the refresh and compares the snapshot with numbers
 * worked out by hand. Where a gauge filters by state, its table also gets a row in another state,
 * so a query that lost its filter would give a different number. Later steps change rows, drop a
 * table or start with none, to tell a gauge that falls to 0 from one that keeps its value and one
 * not yet written.
 */
#include "tarvel/merchant/store/metrics.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

class CommercialMetrics : public testing::StoreTest {
 protected:
  // The refresh measures ages against the store's clock, so the tests derive their update times
  // from the same clock.
  std::int64_t now() const { return clock_.now().unix_seconds(); }

  void add_transfer(std::string_view id, std::string_view state, std::int64_t updated_at,
                    std::string_view last_error = "") {
    // created_at is fixed at 1, far from the updated_at values near now, so an age taken from the
    // wrong column would stand out.
    raw_->exec(fmt::format(
        "INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, state, last_error, "
        "created_at, updated_at) VALUES ('{}', 'mrc_a', 'wal_1', 'tvlr1x', 1, 0, 'auto', '{}', '{}', 1, {})",
        id, state, last_error, updated_at));
  }
};

TEST_F(CommercialMetrics, AGaugeKeepsItsLastWrite) {
  record_metric(*store_, "tarvel_block_height", 12.7);
  record_metric(*store_, "tarvel_rpc_ready", 1);
  clock_.advance(std::chrono::seconds(3));
  // Written 3 seconds after the first value, so both the number and its stamp must be replaced.
  record_metric(*store_, "tarvel_rpc_ready", 0);
  // record_metric takes a double, so it needs raw SQL to put text in the value column. The
  // snapshot must leave the name out, not show it as 0.
  raw_->exec("INSERT INTO commercial_metrics VALUES ('tarvel_unreadable', 'not a number', 0)");
  EXPECT_EQ(metrics_snapshot(*store_),
            (std::map<std::string, double>{{"tarvel_block_height", 12.7}, {"tarvel_rpc_ready", 0}}));
  EXPECT_EQ(raw_->execAndGet("SELECT updated_at FROM commercial_metrics WHERE name = 'tarvel_rpc_ready'").getInt64(),
            now());
  // The read now fails as a whole, and the caller sees an empty map.
  raw_->exec("DROP TABLE commercial_metrics");
  EXPECT_THAT(metrics_snapshot(*store_), ::testing::IsEmpty());
}

TEST_F(CommercialMetrics, TheRefreshCountsTheTables) {
  // Five reservations, of which four are counted: two reserved, one broadcasted and one expired.
  // No gauge counts the released one.
  raw_->exec(
      "INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, gidx, state, created_at, "
      "updated_at) VALUES ('r1', 'w', 't', 1, 'reserved', 1, 1), ('r2', 'w', 't', 2, 'reserved', 1, 1), "
      "('r3', 'w', 't', 3, 'broadcasted', 1, 1), ('r4', 'w', 't', 4, 'expired', 1, 1), "
      "('r5', 'w', 't', 5, 'released', 1, 1)");
  // The pending transfers were updated 30 and 10 seconds ago; the age goes by the smaller
  // updated_at, so 30 is expected.
  add_transfer("tr_1", "pending", now() - 30);
  // Still pending and with its error in capitals, yet counted as a duplicate key image: that query
  // matches the text in any case and ignores the state. With tr_4 the count is 2.
  add_transfer("tr_2", "pending", now() - 10, "node: DUPLICATE KEY IMAGE");
  add_transfer("tr_3", "preparing", now() - 45);
  // Its updated_at of 1 is the smallest of all, so it would spoil both ages if their queries did
  // not filter by state.
  add_transfer("tr_4", "failed", 1, "duplicate key image");
  // Queued and sending both count as pending, which makes 2. The confirmed child is in neither
  // gauge.
  raw_->exec(
      "INSERT INTO transfer_split_children (id, transfer_group_id, parent_transfer_id, sequence_no, amount, "
      "state, created_at, updated_at) VALUES ('c1', 'g', 'p', 1, 1, 'queued', 1, 1), "
      "('c2', 'g', 'p', 2, 1, 'sending', 1, 1), ('c3', 'g', 'p', 3, 1, 'failed', 1, 1), "
      "('c4', 'g', 'p', 4, 1, 'confirmed', 1, 1)");
  // An item in state 'retry' is not counted as pending, so two items give 1.
  raw_->exec(
      "INSERT INTO webhook_outbox (id, event_id, endpoint_id, sequence_no, delivery_id, state, created_at, "
      "updated_at) VALUES ('o1', 'e', 'p', 1, 'd1', 'pending', 1, 1), ('o2', 'e', 'p', 2, 'd2', 'retry', 1, 1)");
  raw_->exec(
      "INSERT INTO webhook_dead_letters (id, event_id, endpoint_id, reason, created_at) "
      "VALUES ('d1', 'e', 'p', 'x', 1)");
  raw_->exec("INSERT INTO rate_limit_buckets VALUES ('a', 1, 1, 1), ('b', 1, 1, 1)");
  raw_->exec(
      "INSERT INTO api_key_rotations VALUES ('rot1', 'k1', 'k2', 'active', 1, 1, 1), "
      "('rot2', 'k3', 'k4', 'expired', 1, 1, 1)");
  // Running and sent jobs both count, whatever their kind, which makes 2.
  raw_->exec(
      "INSERT INTO wallet_maintenance_jobs (id, merchant_id, wallet_id, state, kind, created_at, updated_at) "
      "VALUES ('m1', 'mrc', 'w', 'running', 'optimization', 1, 1), ('m2', 'mrc', 'w', 'sent', 'x', 1, 1), "
      "('m3', 'mrc', 'w', 'failed', 'x', 1, 1)");

  refresh_commercial_metrics(*store_);
  const std::map<std::string, double> expected = {
      {"tarvel_wallet_reserved_outputs", 2},          {"tarvel_wallet_broadcasted_outputs", 1},
      {"tarvel_reservations_expired_total", 1},       {"tarvel_transfers_pending_total", 2},
      {"tarvel_transfers_preparing_total", 1},        {"tarvel_duplicate_key_image_total", 2},
      {"tarvel_transfer_split_children_pending", 2},  {"tarvel_transfer_split_children_failed", 1},
      {"tarvel_webhook_outbox_pending_total", 1},     {"tarvel_webhook_dead_letters_total", 1},
      {"tarvel_rate_limit_buckets_total", 2},         {"tarvel_api_key_rotations_active_total", 1},
      {"tarvel_wallet_maintenance_running_total", 2}, {"tarvel_transfer_pending_age_seconds", 30},
      {"tarvel_transfer_preparing_age_seconds", 45},
  };
  // Compares the whole map, so a missing gauge or an extra one fails too.
  EXPECT_EQ(metrics_snapshot(*store_), expected);

  // With nothing pending the age keeps its last value; a count that fails keeps its gauge.
  raw_->exec("UPDATE transfers SET state = 'confirmed' WHERE state = 'pending'");
  // Breaks a single count; the gauges after it in the refresh, the ages among them, must still be
  // written.
  raw_->exec("DROP TABLE api_key_rotations");
  clock_.advance(std::chrono::seconds(100));
  refresh_commercial_metrics(*store_);
  const auto after = metrics_snapshot(*store_);
  EXPECT_THAT(after, Contains(Pair("tarvel_transfer_pending_age_seconds", 30)));
  // It was 45 seconds old at the first refresh, and 100 more have passed.
  EXPECT_THAT(after, Contains(Pair("tarvel_transfer_preparing_age_seconds", 145)));
  // Unlike the age, the count is written when nothing is pending.
  EXPECT_THAT(after, Contains(Pair("tarvel_transfers_pending_total", 0)));
  EXPECT_THAT(after, Contains(Pair("tarvel_api_key_rotations_active_total", 1)));
}

TEST_F(CommercialMetrics, AnAgeGaugeIsAbsentUntilATransferWaits) {
  refresh_commercial_metrics(*store_);
  const auto gauges = metrics_snapshot(*store_);
  EXPECT_THAT(gauges, Not(Contains(Key("tarvel_transfer_pending_age_seconds"))));
  EXPECT_THAT(gauges, Contains(Pair("tarvel_transfers_pending_total", 0)));
  // The counted gauges are there even at 0; the two ages are not.
  EXPECT_EQ(gauges.size(), 13u);
}

}  // namespace
}  // namespace tarvel::merchant
