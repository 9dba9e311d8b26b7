// The payment workflow tables: wallet leases and jobs, input reservations, transfer attempts,
// preparation and maintenance jobs, split payments, payment credits and scanner outputs, transfer
// intents, reconciliations, the address pool, login attempts, rate-limit buckets, IP risk events,
// API-key usage and rotations, the webhook outbox with its dead letters and sequences, commercial
// metrics, and the record of applied schema versions (which gates nothing).
//
// Columns marked by later versions are not in their tables' CREATE statements: the column step adds
// them, so new and old files end with the same columns.

#include <array>

#include "common/sqlite/statement.h"
#include "tarvel/merchant/store/schema.h"

namespace tarvel::merchant::schema {
namespace {

// Version rows are written once each (INSERT OR IGNORE), stamped by the database's own clock.
constexpr std::array<std::string_view, 40> kWorkflowStatements = {
    R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
  version TEXT PRIMARY KEY,
  checksum TEXT NOT NULL DEFAULT '',
  applied_at INTEGER NOT NULL
))sql",
    "INSERT OR IGNORE INTO schema_migrations(version,checksum,applied_at) "
    "VALUES ('v38_commercial_hardening','builtin',CAST(strftime('%s','now') AS INTEGER))",
    R"sql(CREATE TABLE IF NOT EXISTS wallet_jobs (
  id TEXT PRIMARY KEY,
  wallet_id TEXT NOT NULL,
  transfer_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_wallet_jobs_wallet_state ON wallet_jobs(wallet_id, state)",
    R"sql(CREATE TABLE IF NOT EXISTS wallet_locks (
  wallet_id TEXT PRIMARY KEY,
  lock_id TEXT NOT NULL,
  owner TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS input_reservations (
  reservation_id TEXT PRIMARY KEY,
  wallet_id TEXT NOT NULL,
  transfer_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL DEFAULT '',
  gidx INTEGER NOT NULL DEFAULT 0,
  key_image TEXT NOT NULL DEFAULT '',
  amount INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_input_reservations_wallet_state ON input_reservations(wallet_id, state)",
    "CREATE INDEX IF NOT EXISTS idx_input_reservations_transfer ON input_reservations(transfer_id)",
    R"sql(CREATE TABLE IF NOT EXISTS transfer_attempts (
  attempt_id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  state TEXT NOT NULL,
  txid TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_transfer_attempts_transfer ON transfer_attempts(transfer_id, created_at)",
    R"sql(CREATE TABLE IF NOT EXISTS wallet_preparation_jobs (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  transfer_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  target_amount INTEGER NOT NULL DEFAULT 0,
  input_count INTEGER NOT NULL DEFAULT 0,
  vweight INTEGER NOT NULL DEFAULT 0,
  last_txid TEXT NOT NULL DEFAULT '',
  retry_count INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_wallet_preparation_jobs_wallet_state ON wallet_preparation_jobs(wallet_id, state)",
    R"sql(CREATE TABLE IF NOT EXISTS wallet_maintenance_jobs (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  state TEXT NOT NULL,
  kind TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_wallet_maintenance_jobs_wallet_state ON wallet_maintenance_jobs(wallet_id, state)",
    R"sql(CREATE TABLE IF NOT EXISTS transfer_groups (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  parent_transfer_id TEXT NOT NULL,
  state TEXT NOT NULL,
  total_amount INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS transfer_split_children (
  id TEXT PRIMARY KEY,
  transfer_group_id TEXT NOT NULL,
  parent_transfer_id TEXT NOT NULL,
  child_transfer_id TEXT NOT NULL DEFAULT '',
  sequence_no INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  fee INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS payment_credits (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  payment_intent_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  txid TEXT NOT NULL DEFAULT '',
  gidx INTEGER NOT NULL DEFAULT 0,
  amount INTEGER NOT NULL,
  amount_source TEXT NOT NULL DEFAULT 'trusted_local_scanner',
  chain_output_verified INTEGER NOT NULL DEFAULT 0,
  chain_amount_verified INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  credited_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS payment_intent_events (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  payment_intent_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS payment_scanner_outputs (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  payment_intent_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  receive_address TEXT NOT NULL DEFAULT '',
  subaddress_index INTEGER NOT NULL DEFAULT -1,
  txid TEXT NOT NULL DEFAULT '',
  gidx INTEGER NOT NULL DEFAULT 0,
  amount INTEGER NOT NULL,
  amount_source TEXT NOT NULL DEFAULT 'trusted_local_scanner',
  chain_output_verified INTEGER NOT NULL DEFAULT 0,
  chain_amount_verified INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'credited',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_scanner_output ON payment_scanner_outputs(payment_intent_id, txid, "
    "gidx) WHERE txid <> ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_scanner_output_global ON payment_scanner_outputs(merchant_id, "
    "txid, gidx) WHERE txid <> ''",
    R"sql(CREATE TABLE IF NOT EXISTS transfer_intents (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  to_address TEXT NOT NULL,
  amount INTEGER NOT NULL,
  memo_text TEXT NOT NULL DEFAULT '',
  fee_cap INTEGER NOT NULL DEFAULT 0,
  nonce TEXT NOT NULL,
  intent_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS uniq_transfer_intent_hash ON transfer_intents(merchant_id, intent_hash)",
    "CREATE INDEX IF NOT EXISTS idx_transfer_intents_merchant_state ON transfer_intents(merchant_id, state, "
    "expires_at)",
    R"sql(CREATE TABLE IF NOT EXISTS payment_reconciliations (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  payment_intent_id TEXT NOT NULL,
  state TEXT NOT NULL,
  expected_amount INTEGER NOT NULL,
  credited_amount INTEGER NOT NULL,
  delta_amount INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS address_pool (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  address TEXT NOT NULL,
  derived_receive_index INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  assigned_to TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_address_pool_address ON address_pool(address)",
    // The allocation's order: a merchant's available entries, lowest receive index, then oldest.
    "CREATE INDEX IF NOT EXISTS idx_address_pool_available ON address_pool(merchant_id, state, "
    "derived_receive_index, created_at)",
    R"sql(CREATE TABLE IF NOT EXISTS payment_address_assignments (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  payment_intent_id TEXT NOT NULL,
  address_pool_id TEXT NOT NULL,
  address TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_payment_address_assignments_intent ON payment_address_assignments("
    "payment_intent_id, state)",
    R"sql(CREATE TABLE IF NOT EXISTS login_attempts (
  id TEXT PRIMARY KEY,
  subject TEXT NOT NULL,
  ip TEXT NOT NULL,
  ok INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_login_attempts_subject_time ON login_attempts(subject, created_at)",
    R"sql(CREATE TABLE IF NOT EXISTS rate_limit_buckets (
  bucket_key TEXT PRIMARY KEY,
  tokens REAL NOT NULL,
  reset_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS ip_risk_events (
  id TEXT PRIMARY KEY,
  ip TEXT NOT NULL,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS api_key_usage_counters (
  api_key_id TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (api_key_id, window_start)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS webhook_outbox (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  sequence_no INTEGER NOT NULL,
  delivery_id TEXT NOT NULL,
  state TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS webhook_dead_letters (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS webhook_sequences (
  merchant_id TEXT PRIMARY KEY,
  next_sequence_no INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS api_key_rotations (
  id TEXT PRIMARY KEY,
  api_key_id TEXT NOT NULL,
  new_api_key_id TEXT NOT NULL,
  state TEXT NOT NULL,
  grace_until INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS commercial_metrics (
  name TEXT PRIMARY KEY,
  value REAL NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
};

// Each entry is a table, a column and the type text for adding it. SQLite accepts a new NOT NULL
// column on a table only with a non-null default, so each entry carries one, and rows written
// earlier read that default: an old payment credit reads as 'trusted_local_scanner' with both
// verified flags 0. Eight of the fifteen, such as wallet_locks.holder_process, get their column
// only here. The other seven, such as webhook_outbox.payload_json, are in the CREATE statement too
// and matter for tables created without them; keep type and default the same in both places.
constexpr std::array<ColumnAddition, 15> kWorkflowColumns = {{
    {"wallet_locks", "holder_process", "TEXT NOT NULL DEFAULT ''"},
    {"transfer_split_children", "child_txid", "TEXT NOT NULL DEFAULT ''"},
    {"transfer_split_children", "last_error", "TEXT NOT NULL DEFAULT ''"},
    {"input_reservations", "txid", "TEXT NOT NULL DEFAULT ''"},
    {"webhook_outbox", "payload_json", "TEXT NOT NULL DEFAULT ''"},
    {"webhook_outbox", "attempt_count", "INTEGER NOT NULL DEFAULT 0"},
    {"webhook_outbox", "next_attempt_at", "INTEGER NOT NULL DEFAULT 0"},
    {"webhook_outbox", "last_error", "TEXT NOT NULL DEFAULT ''"},
    {"webhook_outbox", "delivered_at", "INTEGER NOT NULL DEFAULT 0"},
    {"payment_credits", "amount_source", "TEXT NOT NULL DEFAULT 'trusted_local_scanner'"},
    {"payment_credits", "chain_output_verified", "INTEGER NOT NULL DEFAULT 0"},
    {"payment_credits", "chain_amount_verified", "INTEGER NOT NULL DEFAULT 0"},
    {"payment_scanner_outputs", "amount_source", "TEXT NOT NULL DEFAULT 'trusted_local_scanner'"},
    {"payment_scanner_outputs", "chain_output_verified", "INTEGER NOT NULL DEFAULT 0"},
    {"payment_scanner_outputs", "chain_amount_verified", "INTEGER NOT NULL DEFAULT 0"},
}};

// Run after the columns, with every error ignored: an index whose rule existing rows already break
// cannot be built, and is tried again at the next open.
constexpr std::array<std::string_view, 12> kLateStatements = {
    "INSERT OR IGNORE INTO schema_migrations(version,checksum,applied_at) "
    "VALUES ('v39_commercial_completion','builtin',CAST(strftime('%s','now') AS INTEGER))",
    "CREATE INDEX IF NOT EXISTS idx_input_reservations_gidx_state ON input_reservations(wallet_id, gidx, state)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uniq_active_input_reservation ON input_reservations(wallet_id, gidx) "
    "WHERE state IN ('reserved','broadcasted')",
    "CREATE INDEX IF NOT EXISTS idx_webhook_outbox_state ON webhook_outbox(state, updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_api_key_rotations_old_state ON api_key_rotations(api_key_id, state, grace_until)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_credit_output ON payment_credits(payment_intent_id, txid, gidx) "
    "WHERE txid <> ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_credit_global_output ON payment_credits(merchant_id, txid, gidx) "
    "WHERE txid <> ''",
    "INSERT OR IGNORE INTO schema_migrations(version,checksum,applied_at) "
    "VALUES ('v40_closure_hardening','builtin',CAST(strftime('%s','now') AS INTEGER))",
    "INSERT OR IGNORE INTO schema_migrations(version,checksum,applied_at) "
    "VALUES ('v41_final_closure','builtin',CAST(strftime('%s','now') AS INTEGER))",
    // Who names a transaction of a wallet's journal, asked for each open entry every runtime pass.
    "CREATE INDEX IF NOT EXISTS idx_transfers_txid ON transfers(txid) WHERE txid <> ''",
    "CREATE INDEX IF NOT EXISTS idx_transfer_split_children_txid ON transfer_split_children(child_txid) "
    "WHERE child_txid <> ''",
    "CREATE INDEX IF NOT EXISTS idx_wallet_preparation_jobs_txid ON wallet_preparation_jobs(last_txid) "
    "WHERE last_txid <> ''",
};

// The unique indexes among the late statements, with the rule each enforces.
constexpr std::array<UniqueRule, 3> kLateUniqueRules = {{
    {"uniq_active_input_reservation",
     "a wallet input (wallet_id, gidx) is in at most one reservation that is reserved or broadcasted"},
    {"uniq_payment_credit_output", "a paying output (txid, gidx) is credited at most once per payment intent"},
    {"uniq_payment_credit_global_output", "a paying output (txid, gidx) is credited at most once per merchant"},
}};

}  // namespace

// Brings the workflow tables up to date in three ordered steps, then looks up which late unique
// indexes exist. The function can run at every open: tables and indexes are created IF NOT EXISTS,
// and version rows are inserted OR IGNORE. It opens no transaction itself, so unless the caller
// holds one, what an earlier step wrote stays when a later step fails, and the next run carries on
// from there. Read `missing` only after a success, because an early return leaves in it whatever
// the caller had.
common::Status migrate_workflow(Db db, std::vector<UniqueRule>& missing) {
  // Tables come first, since both later steps alter or index them. A failure here ends the
  // migration, unlike one among the late statements. That includes the two unique indexes on
  // payment_scanner_outputs: if stored rows already repeat a (merchant_id, txid, gidx) with a
  // non-empty txid, the error goes back to the caller and is not listed in `missing`. On an
  // existing table CREATE TABLE IF NOT EXISTS changes nothing, even when its column list differs,
  // which is why the next step is needed.
  if (auto created = run_all(db, kWorkflowStatements); !created) return created;
  // This must come before the late statements, because idx_transfer_split_children_txid covers
  // child_txid, a column that exists only once this step has added it. Run the other way round,
  // that index would fail on a new file, its error would be dropped, and it would be absent until
  // the next open. For the same reason an index over an added column belongs in kLateStatements,
  // not in kWorkflowStatements.
  if (auto added = add_missing_columns(db, kWorkflowColumns); !added) return added;
  // Each statement runs on its own, so one that fails does not stop those after it. The v40 and
  // v41 rows are therefore written even if a unique index before them could not be built;
  // `missing`, not schema_migrations, tells whether the rules hold. One index is on `transfers`, a
  // table not created in these steps, so it must exist by now for that index to be built. IF NOT
  // EXISTS compares names only: an index whose columns or WHERE clause change needs a new name, or
  // existing files keep the old definition. The copy into std::string supplies the terminating
  // zero that a string_view does not promise.
  for (std::string_view statement : kLateStatements) db.sqlite().tryExec(std::string(statement));
  // The result codes of the loop above are dropped, so this part asks the database itself which
  // indexes are there. It answers the same whether an index was built just now or at an earlier
  // open. A lookup that fails has no status to hand back by itself; its error leaves through the
  // guard.
  return sql::guarded([&]() -> common::Status {
    // Starts from an empty list, so a caller that passes the same vector again does not see rules
    // from an earlier run. If a lookup fails partway, the list holds only the rules tested before
    // it.
    missing.clear();
    // The rules are tested one by one because stored rows can break one and not another. Suppose
    // output (tx1, 4) was credited to two payment intents of one merchant: the per-intent index
    // can be built, the per-merchant index cannot, and only uniq_payment_credit_global_output is
    // reported. Had it been credited twice to the same intent under that merchant, both would be
    // reported. A unique index added to kLateStatements needs its entry in kLateUniqueRules as
    // well, or its absence goes unreported.
    for (const UniqueRule& rule : kLateUniqueRules) {
      // sqlite_master has one row for each index that exists, and a CREATE that failed leaves
      // none. Only the presence of a row counts, so the query selects a constant and the reader
      // returns true without looking at it. The comparison is exact, so a rule's name must be
      // spelled as in its CREATE statement; a mistyped one would be reported as missing at every
      // open.
      const bool present = sql::query_one(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1",
                                          [](sql::Row&) { return true; }, rule.index)
                               .has_value();
      // For example, if wallet w has two reservations of gidx 7, one 'reserved' and one
      // 'broadcasted', uniq_active_input_reservation cannot be built and its rule is added here.
      // Once one of the two has moved to a state outside that pair, the next run builds the index
      // and the rule is no longer listed. Until then SQLite does not enforce the rule, for new
      // rows either.
      if (!present) missing.push_back(rule);
    }
    // Success means that the checks ran, not that every rule is enforced: the status is the same
    // with three rules missing as with none. The caller has to look at `missing` as well and
    // decide what an unenforced rule means for it.
    return {};
  });
}

}  // namespace tarvel::merchant::schema
