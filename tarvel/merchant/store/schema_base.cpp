// The base tables. Every column but a primary key is NOT NULL; a column without a DEFAULT must be
// given on every insert. Times are INTEGER Unix seconds with 0 for unset.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "common/sqlite/statement.h"
#include "tarvel/merchant/store/schema.h"

namespace tarvel::merchant::schema {
namespace {

// The raw transaction, up to megabytes of hex, is the last column: SQLite keeps a row's leading
// bytes on the table's page and the rest in a chain of overflow pages, so a read of the columns
// before it (every list) never walks that chain. A store made before kept it in the middle of the
// row; move_raw_transactions_last rebuilds such a table once.
constexpr std::string_view kTransfersTable = R"sql(CREATE TABLE IF NOT EXISTS transfers (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  to_address TEXT NOT NULL,
  amount INTEGER NOT NULL,
  fee INTEGER NOT NULL,
  fee_mode TEXT NOT NULL,
  fee_safety REAL NOT NULL DEFAULT 1.1,
  max_auto_fee INTEGER NOT NULL DEFAULT 0,
  idempotency_key TEXT NOT NULL DEFAULT '',
  txid TEXT NOT NULL DEFAULT '',
  memo_text TEXT NOT NULL DEFAULT '',
  vweight INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  client_asserted_to_address TEXT NOT NULL DEFAULT '',
  client_asserted_amount INTEGER NOT NULL DEFAULT 0,
  chain_verified_recipient_amount INTEGER NOT NULL DEFAULT 0,
  transfer_intent_id TEXT NOT NULL DEFAULT '',
  transfer_intent_hash TEXT NOT NULL DEFAULT '',
  privacy_tx_intent_binding TEXT NOT NULL DEFAULT '',
  confirmed_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  raw_tx_hex TEXT NOT NULL DEFAULT ''
))sql";

constexpr std::array<std::string_view, 18> kBaseStatements = {
    R"sql(CREATE TABLE IF NOT EXISTS merchants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS api_keys (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  label TEXT NOT NULL,
  prefix TEXT NOT NULL,
  hash TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL DEFAULT 0
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(hash)",
    R"sql(CREATE TABLE IF NOT EXISTS wallets (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  label TEXT NOT NULL,
  wallet_dir TEXT NOT NULL,
  address TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS payment_intents (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  wallet_id TEXT NOT NULL,
  address TEXT NOT NULL,
  amount INTEGER NOT NULL,
  currency TEXT NOT NULL,
  order_ref TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  credited_amount INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL DEFAULT 0,
  confirmed_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_payment_intents_merchant_state ON payment_intents(merchant_id, state)",
    // The list order (list_pages.h), so that a list walks the index instead of sorting.
    "CREATE INDEX IF NOT EXISTS idx_payment_intents_merchant_created ON payment_intents(merchant_id, "
    "created_at DESC, state)",
    // Only the intents a runtime pass refreshes, in list order: a settled one costs the pass nothing.
    "CREATE INDEX IF NOT EXISTS idx_payment_intents_open ON payment_intents(merchant_id, created_at DESC, state) "
    "WHERE state NOT IN ('confirmed', 'expired')",
    kTransfersTable,
    "CREATE INDEX IF NOT EXISTS idx_transfers_merchant_state ON transfers(merchant_id, state)",
    "CREATE INDEX IF NOT EXISTS idx_transfers_merchant_created ON transfers(merchant_id, created_at DESC, state)",
    // Only the transfers a runtime pass moves on, in list order.
    "CREATE INDEX IF NOT EXISTS idx_transfers_open ON transfers(merchant_id, created_at DESC, state) "
    "WHERE state NOT IN ('confirmed', 'failed', 'canceled')",
    // Any number of transfers may carry the empty key; a non-empty key is unique per merchant.
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_transfers_idempotency ON transfers(merchant_id, idempotency_key) "
    "WHERE idempotency_key <> ''",
    R"sql(CREATE TABLE IF NOT EXISTS webhook_endpoints (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  url TEXT NOT NULL,
  secret TEXT NOT NULL,
  event_filter TEXT NOT NULL DEFAULT '*',
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  merchant_id TEXT NOT NULL,
  type TEXT NOT NULL,
  object_type TEXT NOT NULL,
  object_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    // The event list and every poll of an event stream read one merchant's events by time and id.
    "CREATE INDEX IF NOT EXISTS idx_events_merchant_created ON events(merchant_id, created_at, id)",
    R"sql(CREATE TABLE IF NOT EXISTS webhook_deliveries (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  state TEXT NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  next_attempt INTEGER NOT NULL DEFAULT 0,
  delivered_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_pending ON webhook_deliveries(state, next_attempt)",
};

// Transfer columns of later versions; a new table has them already.
constexpr std::array<ColumnAddition, 7> kTransferColumns = {{
    {"transfers", "memo_text", "TEXT NOT NULL DEFAULT ''"},
    {"transfers", "client_asserted_to_address", "TEXT NOT NULL DEFAULT ''"},
    {"transfers", "client_asserted_amount", "INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "chain_verified_recipient_amount", "INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "transfer_intent_id", "TEXT NOT NULL DEFAULT ''"},
    {"transfers", "transfer_intent_hash", "TEXT NOT NULL DEFAULT ''"},
    {"transfers", "privacy_tx_intent_binding", "TEXT NOT NULL DEFAULT ''"},
}};

std::vector<std::string> transfer_columns(Db db) {
  return sql::query_all(db, "SELECT name FROM pragma_table_info('transfers') ORDER BY cid",
                        [](sql::Row& row) { return row.text(); });
}

// Rebuilds a transfers table whose raw transaction is not its last column into kTransfersTable's
// layout: every row with its row id (the lists' last tie-breaker), every index by its own
// statement, so that the file's schema reads as a new store's. Columns are read by name
// everywhere, so any build reads the rebuilt table. It runs inside the open's transaction: a
// failure or a crash leaves the table as it was. A table with a column this version does not know
// (a later version's) is left as it is, and so is any table when the file holds a trigger or a view,
// which the rebuild would drop or rewrite: such a store works as before, its lists paying to step
// over the raw transactions.
common::Status move_raw_transactions_last(Db db) {
  return sql::guarded([&]() -> common::Status {
    const std::vector<std::string> columns = transfer_columns(db);
    if (columns.empty() || columns.back() == "raw_tx_hex") return {};
    if (sql::query_one(db, "SELECT 1 FROM sqlite_master WHERE type IN ('trigger', 'view')",
                       [](sql::Row&) { return true; })) {
      return {};
    }
    const std::vector<std::string> indexes =
        sql::query_all(db,
                       "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'transfers' "
                       "AND sql IS NOT NULL ORDER BY rowid",
                       [](sql::Row& row) { return row.text(); });
    bool known = true;
    auto moved = db.atomically([&](Db tx) -> common::Status {
      tx.sqlite().exec("ALTER TABLE transfers RENAME TO transfers_being_rebuilt");
      tx.sqlite().exec(std::string(kTransfersTable));
      std::vector<std::string> ours = transfer_columns(tx);
      std::vector<std::string> theirs = columns;
      std::ranges::sort(ours);
      std::ranges::sort(theirs);
      known = ours == theirs;
      if (!known) return common::fail("transfers holds a column this version does not know");
      const std::string names = fmt::format("{}", fmt::join(columns, ", "));
      tx.sqlite().exec(fmt::format("INSERT INTO transfers (rowid, {0}) SELECT rowid, {0} FROM transfers_being_rebuilt",
                                   names));
      tx.sqlite().exec("DROP TABLE transfers_being_rebuilt");
      for (const std::string& index : indexes) tx.sqlite().exec(index);
      return {};
    });
    return known ? moved : common::Status{};
  });
}

}  // namespace

common::Status migrate_base(Db db) {
  if (auto created = run_all(db, kBaseStatements); !created) return created;
  if (auto added = add_missing_columns(db, kTransferColumns); !added) return added;
  return move_raw_transactions_last(db);
}

}  // namespace tarvel::merchant::schema
