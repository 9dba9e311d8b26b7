/*
 * Keeps named numbers in one table and refreshes a fixed set of them with queries over other
 * tables. The refresh passes each answer to the same upsert that other callers use, and the
 * snapshot reads only what was written, so the refresh has to run first for the counts to be
 * current.
 */
#include "tarvel/merchant/store/metrics.h"

#include <array>
#include <optional>

#include "common/sqlite/statement.h"

namespace tarvel::merchant {
namespace {

struct Gauge {
  std::string_view name;
  std::string_view query;
};

// Each query takes no parameters and must answer one integer in its first column, which is what
// single_number reads. The size must match the list: a larger one would compile and add gauges
// with an empty name and query. These gauges count the rows present now, so even those named
// _total can fall.
constexpr std::array<Gauge, 13> kCountedGauges = {{
    {"tarvel_wallet_reserved_outputs", "SELECT COUNT(*) FROM input_reservations WHERE state='reserved'"},
    {"tarvel_wallet_broadcasted_outputs", "SELECT COUNT(*) FROM input_reservations WHERE state='broadcasted'"},
    {"tarvel_reservations_expired_total", "SELECT COUNT(*) FROM input_reservations WHERE state='expired'"},
    {"tarvel_transfers_pending_total", "SELECT COUNT(*) FROM transfers WHERE state='pending'"},
    {"tarvel_transfers_preparing_total", "SELECT COUNT(*) FROM transfers WHERE state='preparing'"},
    {"tarvel_duplicate_key_image_total",
     "SELECT COUNT(*) FROM transfers WHERE lower(last_error) LIKE '%duplicate key image%'"},
    {"tarvel_transfer_split_children_pending",
     "SELECT COUNT(*) FROM transfer_split_children WHERE state IN ('queued','sending','pending')"},
    {"tarvel_transfer_split_children_failed", "SELECT COUNT(*) FROM transfer_split_children WHERE state='failed'"},
    {"tarvel_webhook_outbox_pending_total", "SELECT COUNT(*) FROM webhook_outbox WHERE state='pending'"},
    {"tarvel_webhook_dead_letters_total", "SELECT COUNT(*) FROM webhook_dead_letters"},
    {"tarvel_rate_limit_buckets_total", "SELECT COUNT(*) FROM rate_limit_buckets"},
    {"tarvel_api_key_rotations_active_total", "SELECT COUNT(*) FROM api_key_rotations WHERE state='active'"},
    {"tarvel_wallet_maintenance_running_total",
     "SELECT COUNT(*) FROM wallet_maintenance_jobs WHERE state IN ('running','sent')"},
}};

// Gauges of the oldest transfer in a state: now minus its last update, in seconds.
constexpr std::array<Gauge, 2> kAgeGauges = {{
    {"tarvel_transfer_pending_age_seconds", "SELECT COALESCE(MIN(updated_at),0) FROM transfers WHERE state='pending'"},
    {"tarvel_transfer_preparing_age_seconds",
     "SELECT COALESCE(MIN(updated_at),0) FROM transfers WHERE state='preparing'"},
}};

// The one number a statement answers; nothing when it fails.
std::optional<std::int64_t> single_number(Db db, std::string_view query) {
  auto number = sql::guarded([&]() -> common::Result<std::optional<std::int64_t>> {
    return sql::query_one(db, std::string(query), [](sql::Row& row) { return row.integer(); });
  });
  // A database error and a missing row both become nothing, so callers have one test to make.
  return number ? *number : std::nullopt;
}

}  // namespace

void record_metric(Db db, std::string_view name, double value) {
  // The name is the conflict key, so a gauge has one row however often it is written.
  sql::exec_ignoring(db,
                     "INSERT INTO commercial_metrics (name, value, updated_at) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                     name, value, db.now());
}

std::map<std::string, double> metrics_snapshot(Db db) {
  std::map<std::string, double> gauges;
  auto read = sql::guarded([&]() -> common::Status {
    sql::Prepared query(db, "SELECT name, value FROM commercial_metrics ORDER BY name ASC");
    while (query->executeStep()) {
      const SQLite::Column value = query->getColumn(1);
      // SQLite gives a type to each value, not just to the column, so a row may hold text here.
      if (value.isInteger() || value.isFloat()) gauges.emplace(query->getColumn(0).getString(), value.getDouble());
    }
    return {};
  });
  // An error in the middle of the loop would leave the rows read so far; clearing them keeps a
  // partial map from passing as the whole.
  if (!read) gauges.clear();
  return gauges;
}

void refresh_commercial_metrics(Db db) {
  for (const Gauge& gauge : kCountedGauges) {
    // This tests the optional, not the number: a count of 0 is written, and only a failed query is
    // skipped.
    if (auto count = single_number(db, gauge.query)) record_metric(db, gauge.name, static_cast<double>(*count));
  }
  // Both ages use one reading of the clock. With now at 1000 and the oldest update at 955, the age
  // is 45.
  const std::int64_t now = sql::unix_seconds(db.now());
  for (const Gauge& gauge : kAgeGauges) {
    const auto oldest = single_number(db, gauge.query);
    // COALESCE turns the NULL that MIN gives for no rows into 0. Without this test the age would
    // be now - 0, the whole Unix time.
    if (oldest && *oldest > 0) record_metric(db, gauge.name, static_cast<double>(now - *oldest));
  }
}

}  // namespace tarvel::merchant
