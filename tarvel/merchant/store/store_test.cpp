#include "tarvel/merchant/store/store.h"

#include <signal.h>
#include <sqlite3.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "common/testdata_dir_test_support.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/process_test_support.h"
#include "tarvel/merchant/store/store_test_support.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The transfer columns of a new store, the raw transaction last.
constexpr std::array<std::string_view, 26> kTransferLayout = {
    "id", "merchant_id", "wallet_id", "to_address", "amount", "fee", "fee_mode", "fee_safety", "max_auto_fee",
    "idempotency_key", "txid", "memo_text", "vweight", "state", "last_status", "last_error",
    "client_asserted_to_address", "client_asserted_amount", "chain_verified_recipient_amount", "transfer_intent_id",
    "transfer_intent_hash", "privacy_tx_intent_binding", "confirmed_at", "created_at", "updated_at", "raw_tx_hex"};

// The shape of every named index, as the schema's users rely on it: table, key columns (with their
// order), uniqueness and the rows a partial index covers.
std::map<std::string, std::string> index_shapes(SQLite::Database& db) {
  std::map<std::string, std::string> shapes;
  SQLite::Statement indexes(db,
                            "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  while (indexes.executeStep()) {
    const std::string name = indexes.getColumn(0).getString();
    const std::string table = indexes.getColumn(1).getString();
    const std::string sql = indexes.getColumn(2).getString();
    std::string shape = table + "(";
    SQLite::Statement columns(db, "SELECT name, desc FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
    columns.bind(1, name);
    for (bool first = true; columns.executeStep(); first = false) {
      shape += (first ? "" : ",") + columns.getColumn(0).getString() + (columns.getColumn(1).getInt() ? " DESC" : "");
    }
    shape += ")";
    if (sql.starts_with("CREATE UNIQUE")) shape += " unique";
    if (const auto where = sql.find(" WHERE "); where != std::string::npos) shape += " where " + sql.substr(where + 7);
    shapes.emplace(name, shape);
  }
  return shapes;
}

std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  info.bind(1, table);
  while (info.executeStep()) names.push_back(info.getColumn(0).getString());
  return names;
}

// Every table, index and column, with the schema's change counter.
std::string schema_dump(SQLite::Database& db) {
  std::string dump = "schema_version " + db.execAndGet("PRAGMA schema_version").getString() + "\n";
  SQLite::Statement all(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  while (all.executeStep()) {
    dump +=
        all.getColumn(0).getString() + " " + all.getColumn(1).getString() + " " + all.getColumn(2).getString() + "\n";
  }
  return dump;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the earlier version's database of testdata/old_schema.sql at `path`.
void write_old_database(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("BEGIN");
  db.exec(read_file(fs::path(TESTDATA_DIR) / "old_schema.sql"));
  db.exec("COMMIT");
}

// Writes at `path` testdata/store_with_raw_tx_mid_row.sqlite.gz: a store file as the build before the
// raw transaction moved to the end of the transfer row wrote it (its own writes, the WAL folded in),
// holding 13 transfers of two merchants in every state with every optional field, row ids with a
// gap, rows of one second whose list order is their row id's and not their id's, one without a
// creation time, and raw transactions of 64 and 48,002 hex characters (the longer one spans a
// dozen overflow pages).
void write_store_with_raw_tx_mid_row(const fs::path& path) {
  const fs::path fixture = fs::path(TESTDATA_DIR) / "store_with_raw_tx_mid_row.sqlite.gz";
  gzFile in = gzopen(fixture.c_str(), "rb");
  ASSERT_NE(in, nullptr) << fixture;
  std::ofstream out(path, std::ios::binary);
  std::array<char, 64 * 1024> buffer;
  int got = 0;
  while ((got = gzread(in, buffer.data(), buffer.size())) > 0) out.write(buffer.data(), got);
  EXPECT_EQ(got, 0);
  gzclose_r(in);
}

// Every transfer row by column name (not position), with its row id, in row id order.
std::vector<std::string> transfer_rows(SQLite::Database& db) {
  std::string select = "SELECT rowid";
  for (std::string_view column : kTransferLayout) select += fmt::format(" || '|' || quote({})", column);
  std::vector<std::string> rows;
  SQLite::Statement query(db, select + " FROM transfers ORDER BY rowid");
  while (query.executeStep()) rows.push_back(query.getColumn(0).getString());
  return rows;
}

// The transfers table's and its indexes' statements, as the file keeps them.
std::vector<std::string> transfer_schema(SQLite::Database& db) {
  std::vector<std::string> statements;
  SQLite::Statement query(db, "SELECT name || ': ' || COALESCE(sql, '') FROM sqlite_master "
                              "WHERE tbl_name = 'transfers' ORDER BY name");
  while (query.executeStep()) statements.push_back(query.getColumn(0).getString());
  return statements;
}

class MerchantStore : public testing::StoreTest {
 protected:
  // Closes this fixture's connections and puts the raw-file store in place of its file.
  void replace_with_store_with_raw_tx_mid_row() {
    store_.reset();
    raw_.reset();
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(path().string() + suffix));
    write_store_with_raw_tx_mid_row(path());
  }
};

TEST_F(MerchantStore, NewFileHoldsTheWholeSchema) {
  SQLite::Database db = raw();
  std::set<std::string> tables;
  SQLite::Statement listed(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (listed.executeStep()) tables.insert(listed.getColumn(0).getString());
  EXPECT_EQ(tables, (std::set<std::string>{
                        // base
                        "merchants", "api_keys", "wallets", "payment_intents", "transfers", "webhook_endpoints",
                        "events", "webhook_deliveries",
                        // accounts and security
                        "users", "user_sessions", "recovery_codes", "email_tokens", "merchant_policies",
                        "beneficiaries", "audit_logs", "security_events", "api_key_policies",
                        // payment workflow
                        "schema_migrations", "wallet_jobs", "wallet_locks", "input_reservations", "transfer_attempts",
                        "wallet_preparation_jobs", "wallet_maintenance_jobs", "transfer_groups",
                        "transfer_split_children", "payment_credits", "payment_intent_events",
                        "payment_scanner_outputs", "transfer_intents", "payment_reconciliations", "address_pool",
                        "payment_address_assignments", "login_attempts", "rate_limit_buckets", "ip_risk_events",
                        "api_key_usage_counters", "webhook_outbox", "webhook_dead_letters", "webhook_sequences",
                        "api_key_rotations", "commercial_metrics"}));
  EXPECT_EQ(tables.size(), 42u);

  const std::map<std::string, std::string> expected = {
      {"idx_api_keys_hash", "api_keys(hash) unique"},
      {"idx_payment_intents_merchant_state", "payment_intents(merchant_id,state)"},
      {"idx_payment_intents_merchant_created", "payment_intents(merchant_id,created_at DESC,state)"},
      {"idx_payment_intents_open",
       "payment_intents(merchant_id,created_at DESC,state) where state NOT IN ('confirmed', 'expired')"},
      {"idx_transfers_merchant_state", "transfers(merchant_id,state)"},
      {"idx_transfers_merchant_created", "transfers(merchant_id,created_at DESC,state)"},
      {"idx_transfers_open",
       "transfers(merchant_id,created_at DESC,state) where state NOT IN ('confirmed', 'failed', 'canceled')"},
      {"idx_transfers_idempotency", "transfers(merchant_id,idempotency_key) unique where idempotency_key <> ''"},
      {"idx_webhook_deliveries_pending", "webhook_deliveries(state,next_attempt)"},
      {"idx_events_merchant_created", "events(merchant_id,created_at,id)"},
      {"idx_users_merchant_email", "users(merchant_id,email) unique"},
      {"idx_user_sessions_hash", "user_sessions(token_hash) unique"},
      {"idx_email_tokens_user_kind", "email_tokens(user_id,kind,state)"},
      {"idx_beneficiaries_merchant_address", "beneficiaries(merchant_id,address) unique"},
      {"idx_audit_logs_merchant_created", "audit_logs(merchant_id,created_at DESC)"},
      {"idx_security_events_merchant_created", "security_events(merchant_id,created_at DESC)"},
      {"idx_wallet_jobs_wallet_state", "wallet_jobs(wallet_id,state)"},
      {"idx_input_reservations_wallet_state", "input_reservations(wallet_id,state)"},
      {"idx_input_reservations_transfer", "input_reservations(transfer_id)"},
      {"idx_transfer_attempts_transfer", "transfer_attempts(transfer_id,created_at)"},
      {"idx_wallet_preparation_jobs_wallet_state", "wallet_preparation_jobs(wallet_id,state)"},
      {"idx_wallet_maintenance_jobs_wallet_state", "wallet_maintenance_jobs(wallet_id,state)"},
      {"uniq_payment_scanner_output", "payment_scanner_outputs(payment_intent_id,txid,gidx) unique where txid <> ''"},
      {"uniq_payment_scanner_output_global", "payment_scanner_outputs(merchant_id,txid,gidx) unique where txid <> ''"},
      {"uniq_transfer_intent_hash", "transfer_intents(merchant_id,intent_hash) unique"},
      {"idx_transfer_intents_merchant_state", "transfer_intents(merchant_id,state,expires_at)"},
      {"idx_address_pool_address", "address_pool(address) unique"},
      {"idx_address_pool_available", "address_pool(merchant_id,state,derived_receive_index,created_at)"},
      {"idx_payment_address_assignments_intent", "payment_address_assignments(payment_intent_id,state)"},
      {"idx_login_attempts_subject_time", "login_attempts(subject,created_at)"},
      {"idx_input_reservations_gidx_state", "input_reservations(wallet_id,gidx,state)"},
      {"uniq_active_input_reservation",
       "input_reservations(wallet_id,gidx) unique where state IN ('reserved','broadcasted')"},
      {"idx_webhook_outbox_state", "webhook_outbox(state,updated_at)"},
      {"idx_api_key_rotations_old_state", "api_key_rotations(api_key_id,state,grace_until)"},
      {"uniq_payment_credit_output", "payment_credits(payment_intent_id,txid,gidx) unique where txid <> ''"},
      {"uniq_payment_credit_global_output", "payment_credits(merchant_id,txid,gidx) unique where txid <> ''"},
      {"idx_transfers_txid", "transfers(txid) where txid <> ''"},
      {"idx_transfer_split_children_txid", "transfer_split_children(child_txid) where child_txid <> ''"},
      {"idx_wallet_preparation_jobs_txid", "wallet_preparation_jobs(last_txid) where last_txid <> ''"},
  };
  EXPECT_EQ(index_shapes(db), expected);
  EXPECT_EQ(expected.size(), 39u);

  SQLite::Statement versions(db, "SELECT version, checksum FROM schema_migrations ORDER BY version");
  std::vector<std::string> rows;
  while (versions.executeStep())
    rows.push_back(versions.getColumn(0).getString() + " " + versions.getColumn(1).getString());
  EXPECT_THAT(rows, ElementsAre("v38_commercial_hardening builtin", "v39_commercial_completion builtin",
                                "v40_closure_hardening builtin", "v41_final_closure builtin"));

  // The journal mode is recorded in the file, so every later connection reads it.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_THAT(column_names(db, "transfers"), ElementsAreArray(kTransferLayout));
  // The columns that the workflow tables' CREATE statements lack were added at the end.
  EXPECT_THAT(
      column_names(db, "webhook_outbox"),
      ElementsAre("id", "event_id", "endpoint_id", "sequence_no", "delivery_id", "state", "payload_json", "created_at",
                  "updated_at", "attempt_count", "next_attempt_at", "last_error", "delivered_at"));
  EXPECT_THAT(column_names(db, "wallet_locks"), ElementsAre("wallet_id", "lock_id", "owner", "expires_at", "created_at",
                                                            "updated_at", "holder_process"));
  EXPECT_TRUE(store_->missing_unique_indexes().empty());
  EXPECT_TRUE(log_lines_.empty());
}

TEST_F(MerchantStore, ReopeningChangesNothing) {
  // Version rows keep the time of their first application.
  raw().exec("UPDATE schema_migrations SET applied_at = 1");
  SQLite::Database db = raw();
  const std::string before = schema_dump(db);
  store_.reset();
  store_ = open_store();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(1) FROM schema_migrations WHERE applied_at = 1").getInt(), 4);
}

TEST_F(MerchantStore, OldFileGainsTheLaterColumnsAndNamesAnIndexItCannotBuild) {
  store_.reset();
  fs::remove(path());
  write_old_database(path());
  fs::permissions(path(), static_cast<fs::perms>(0644));  // as older versions left it
  store_ = open_store();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(fs::status(path()).permissions(), static_cast<fs::perms>(0600));

  SQLite::Database db = raw();
  // The seven later transfer columns arrive, with their defaults in the existing row, and the table
  // takes a new store's layout.
  EXPECT_THAT(column_names(db, "transfers"), ElementsAreArray(kTransferLayout));
  auto old = get_transfer(*store_, "tr_000000000000000000000001");
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->amount, 5000u);
  EXPECT_EQ((*old)->confirmed_at, common::Time::from_unix(1'600'000'600));
  EXPECT_EQ((*old)->memo, "");
  EXPECT_EQ((*old)->client_asserted_amount, 0u);
  EXPECT_FALSE((*old)->chain_verified_recipient_amount);
  EXPECT_EQ((*old)->privacy_tx_intent_binding, "");

  EXPECT_EQ(db.execAndGet("SELECT attempt_count || ',' || next_attempt_at || ',' || quote(last_error) || ',' || "
                          "delivered_at FROM webhook_outbox")
                .getString(),
            "0,0,'',0");
  EXPECT_EQ(db.execAndGet("SELECT quote(txid) FROM input_reservations LIMIT 1").getString(), "''");
  // The first version row keeps its time; the later ones are added.
  EXPECT_EQ(db.execAndGet("SELECT applied_at FROM schema_migrations WHERE version = 'v38_commercial_hardening'")
                .getInt64(),
            1'600'000'000);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(1) FROM schema_migrations").getInt(), 4);

  // The file was open to others, and is narrowed, saying so. Two "reserved" rows for one input: the
  // unique index cannot be built, and every open says so.
  ASSERT_EQ(store_->missing_unique_indexes().size(), 1u);
  EXPECT_EQ(store_->missing_unique_indexes()[0].index, "uniq_active_input_reservation");
  ASSERT_EQ(log_lines_.size(), 2u);
  EXPECT_EQ(log_lines_[0], "[WARN] merchant store: " + path().string() +
                               " was open to other users (mode 0644); it is now 0600\n");
  EXPECT_THAT(log_lines_[1], HasSubstr("[WARN]"));
  EXPECT_THAT(log_lines_[1], HasSubstr("uniq_active_input_reservation"));
  EXPECT_THAT(log_lines_[1], HasSubstr("reserved or broadcasted"));
  EXPECT_EQ(index_shapes(db).count("uniq_active_input_reservation"), 0u);

  // Once the rows keep the rule, the next open builds the index and says nothing.
  db.exec("UPDATE input_reservations SET state = 'expired' WHERE reservation_id = 'rsv_000000000000000000000001'");
  store_.reset();
  log_lines_.clear();
  store_ = open_store();
  ASSERT_NE(store_, nullptr);
  EXPECT_TRUE(store_->missing_unique_indexes().empty());
  EXPECT_TRUE(log_lines_.empty());
  EXPECT_EQ(index_shapes(db).count("uniq_active_input_reservation"), 1u);
}

TEST_F(MerchantStore, RawTransactionsInTheMiddleOfTheRowMoveToItsEndKeepingEveryRow) {
  replace_with_store_with_raw_tx_mid_row();
  std::vector<std::string> rows;
  {
    SQLite::Database db = raw();
    ASSERT_EQ(column_names(db, "transfers").at(11), "raw_tx_hex");
    rows = transfer_rows(db);
  }
  ASSERT_EQ(rows.size(), 13u);

  store_ = open_store();
  ASSERT_NE(store_, nullptr);
  SQLite::Database db = raw();
  EXPECT_THAT(column_names(db, "transfers"), ElementsAreArray(kTransferLayout));
  EXPECT_EQ(transfer_rows(db), rows);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  // The table and its indexes read as a new store's, statement for statement.
  {
    common::testing::TempDir fresh_folder;
    ASSERT_TRUE(Store::open(fresh_folder.path() / "merchant.sqlite").has_value());
    SQLite::Database fresh((fresh_folder.path() / "merchant.sqlite").string());
    EXPECT_EQ(transfer_schema(db), transfer_schema(fresh));
  }
  // The list order of the build that wrote the file: rows of one second by state, then row id.
  auto listed = list_transfers(*store_, "mrc_shop");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const Transfer& t : *listed) ids.push_back(t.id);
  EXPECT_THAT(ids, ElementsAre("tr_000000000000000000001b9a", "tr_000000000000000000000eac",
                               "tr_000000000000000000004e14", "tr_000000000000000000004e13",
                               "tr_0000000000000000000023c2", "tr_000000000000000000001efc",
                               "tr_0000000000000000000004d3", "tr_000000000000000000000684",
                               "tr_000000000000000000000cfb", "tr_00000000000000000000000d",
                               "tr_000000000000000000002573"));
  auto longest = get_transfer_with_raw_tx(*store_, "tr_000000000000000000000684");
  ASSERT_TRUE(longest.has_value() && longest->has_value());
  EXPECT_EQ((*longest)->raw_tx_hex, std::string(48'000, 'c') + "0f");

  // Once moved, an open leaves the file alone.
  const std::string moved = schema_dump(db);
  store_.reset();
  store_ = open_store();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(schema_dump(db), moved);
  EXPECT_TRUE(log_lines_.empty());
}

TEST_F(MerchantStore, ATransfersTableTheRebuildWouldChangeOtherwiseKeepsItsLayout) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a later version's column", "ALTER TABLE transfers ADD COLUMN later_note TEXT NOT NULL DEFAULT ''"},
      {"a trigger", "CREATE TRIGGER stamp AFTER UPDATE ON transfers BEGIN SELECT 1; END"},
      {"a view", "CREATE VIEW sent AS SELECT id, amount FROM transfers"},
  };
  // The indexes added to every file after the fixture was made, which any open adds.
  constexpr std::string_view kLaterIndexes =
      "CREATE INDEX idx_transfers_txid ON transfers(txid) WHERE txid <> '';"
      "CREATE INDEX idx_transfer_split_children_txid ON transfer_split_children(child_txid) WHERE child_txid <> '';"
      "CREATE INDEX idx_wallet_preparation_jobs_txid ON wallet_preparation_jobs(last_txid) WHERE last_txid <> ''";
  for (const auto& [what, change] : cases) {
    replace_with_store_with_raw_tx_mid_row();
    std::string before;
    {
      SQLite::Database db = raw();
      db.exec(std::string(change));
      db.exec(std::string(kLaterIndexes));
      before = schema_dump(db);
    }
    store_ = open_store();
    ASSERT_NE(store_, nullptr) << what;
    SQLite::Database db = raw();
    EXPECT_EQ(schema_dump(db), before) << what;
    EXPECT_EQ(column_names(db, "transfers").at(11), "raw_tx_hex") << what;
    auto listed = list_transfers(*store_, "mrc_shop");
    ASSERT_TRUE(listed.has_value()) << what;
    EXPECT_EQ(listed->size(), 11u) << what;
  }
}

TEST(MerchantStoreOpen, FailsInAMissingFolderWithoutCreatingIt) {
  common::testing::TempDir temp;
  const fs::path folder = temp.path() / "absent";
  auto store = Store::open(folder / "merchant.sqlite");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MerchantStore, ColumnExistsComparesNamesExactly) {
  EXPECT_TRUE(*column_exists(*store_, "transfers", "memo_text"));
  EXPECT_FALSE(*column_exists(*store_, "transfers", "MEMO_TEXT"));
  EXPECT_TRUE(*column_exists(*store_, "webhook_outbox", "delivered_at"));
}

Transfer transfer(std::string id, std::string merchant_id, std::string key) {
  return Transfer{.id = std::move(id), .merchant_id = std::move(merchant_id), .wallet_id = "wal_1",
                  .to_address = "tvlr1recipient", .amount = 100, .fee_mode = "auto", .fee_safety = 1.5,
                  .idempotency_key = std::move(key), .state = "queued", .created_at = testing::kTestNow,
                  .updated_at = testing::kTestNow};
}

TEST_F(MerchantStore, IdempotencyKeysAreUniquePerMerchantUnlessEmpty) {
  EXPECT_TRUE(create_transfer(*store_, transfer("tr_1", "mrc_a", "")));
  EXPECT_TRUE(create_transfer(*store_, transfer("tr_2", "mrc_a", "")));
  EXPECT_TRUE(create_transfer(*store_, transfer("tr_3", "mrc_a", "order-7")));
  auto repeat = create_transfer(*store_, transfer("tr_4", "mrc_a", "order-7"));
  ASSERT_FALSE(repeat.has_value());
  EXPECT_THAT(repeat.error().message(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_FALSE(get_transfer(*store_, "tr_4")->has_value());
  EXPECT_TRUE(create_transfer(*store_, transfer("tr_5", "mrc_b", "order-7")));
}

TEST_F(MerchantStore, PolicyRowTakesTheSecurityDefaults) {
  SQLite::Database db = raw();
  db.exec("INSERT INTO merchant_policies (merchant_id, created_at, updated_at) VALUES ('mrc_a', 1, 1)");
  EXPECT_EQ(db.execAndGet("SELECT beneficiary_activation_delay_sec || ',' || high_risk_reauth_sec || ',' || "
                          "require_beneficiary_allowlist FROM merchant_policies")
                .getString(),
            "86400,900,0");
}

TEST_F(MerchantStore, DebugCountsCountTheBaseTablesAndKeepTheCause) {
  auto counts = debug_counts(*store_);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"api_keys", 0}, {"events", 0}, {"merchants", 0},
                                                           {"payment_intents", 0}, {"transfers", 0},
                                                           {"wallets", 0}, {"webhook_deliveries", 0},
                                                           {"webhook_endpoints", 0}}));
  ASSERT_TRUE(create_merchant(*store_, Merchant{.id = "mrc_a", .name = "A", .state = "active"}));
  EXPECT_EQ(debug_counts(*store_)->at("merchants"), 1);

  raw().exec("DROP TABLE events");
  auto failed = debug_counts(*store_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "count events: no such table: events");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "no such table: events");
}

TEST_F(MerchantStore, TransactionsCommitOrRollBack) {
  const Merchant shop{.id = "mrc_tx", .name = "Shop", .state = "active"};
  {
    auto tx = store_->begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(create_merchant(*tx, shop));
    // Dropped uncommitted: rolled back.
  }
  EXPECT_FALSE(get_merchant(*store_, "mrc_tx")->has_value());

  auto tx = store_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(create_merchant(*tx, shop));
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(get_merchant(*store_, "mrc_tx")->has_value());
}

TEST_F(MerchantStore, TheStoreHandedOnInsideATransactionJoinsIt) {
  auto tx = store_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(create_merchant(*tx, Merchant{.id = "mrc_a", .name = "A", .state = "active"}));
  // The same thread takes the store again without waiting, and reads inside the transaction.
  auto seen = get_merchant(*store_, "mrc_a");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->has_value());
  // Several operations in one expression each take the store.
  EXPECT_TRUE(create_merchant(*store_, Merchant{.id = "mrc_b", .name = "B", .state = "active"}) &&
              get_merchant(*store_, "mrc_b")->has_value());
  auto second = store_->begin();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "cannot start a transaction within a transaction");
}

using testing::fork_child;
using testing::Pipe;
using testing::wait_child;

TEST(MerchantStoreProcesses, AWriteWaitsForAnotherProcesssTransaction) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / "merchant.sqlite";
  ASSERT_TRUE(Store::open(path).has_value());  // created, then closed again before the fork

  Pipe ready, go;
  const pid_t child = fork_child([&] {
    auto store = Store::open(path);
    if (!store || !ready.send() || !go.receive()) return 2;
    // Meets the parent's open transaction and waits for it (up to the busy timeout).
    auto created = create_merchant(**store, Merchant{.id = "mrc_child", .name = "Child", .state = "active"});
    if (!created) std::fprintf(stderr, "child: %s\n", created.error().message().c_str());
    return created ? 0 : 1;
  });
  ASSERT_GT(child, 0);

  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(ready.receive());
  auto tx = (*store)->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(go.send());
  // Work inside the transaction while the child's write arrives; the child must wait it out.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(create_merchant(*tx, Merchant{.id = fmt::format("mrc_{:04}", i), .name = "Parent", .state = "active"}));
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(wait_child(child), 0);

  // The child's row landed after the parent's transaction.
  SQLite::Database db(path.string());
  EXPECT_EQ(db.execAndGet("SELECT id FROM merchants ORDER BY rowid DESC LIMIT 1").getString(), "mrc_child");
  EXPECT_EQ(db.execAndGet("SELECT COUNT(1) FROM merchants").getInt(), 3001);
}

TEST(MerchantStoreProcesses, TwoProcessesMigratingOneOldFileBothSucceed) {
  // Both processes find the later columns missing at nearly the same moment; the slower ALTER
  // meets a column the other just added. A few rounds make that meeting all but certain.
  for (int round = 0; round < 4; ++round) {
    common::testing::TempDir temp;
    const fs::path path = temp.path() / "merchant.sqlite";
    write_old_database(path);
    Pipe start;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      children.push_back(fork_child([&] {
        start.close_end(1);
        start.receive();  // the end of input releases both at once
        common::Logger quiet([](std::string_view) {});  // the old rows' index warning is expected
        auto store = Store::open(path, {.log = &quiet});
        if (!store) std::fprintf(stderr, "child: %s\n", store.error().message().c_str());
        return store ? 0 : 1;
      }));
      ASSERT_GT(children.back(), 0);
    }
    start.close_end(1);
    for (pid_t child : children) EXPECT_EQ(wait_child(child), 0) << "round " << round;
    SQLite::Database db(path.string());
    EXPECT_EQ(column_names(db, "transfers").size(), 26u);
    EXPECT_EQ(column_names(db, "webhook_outbox").size(), 13u);
  }
}

// Where a child opening a store dies once the rebuild of its transfers table has begun (with the
// rename, the only ALTER of that table for a file that lacks no column): when the authorizer meets
// the first statement doing `action` on `object`, before it runs; action 0 is the commit.
struct KillPoint {
  std::string_view where;
  int action;
  std::string_view object;
};
constexpr KillPoint kKillPoints[] = {
    {"renamed, before the new table", SQLITE_CREATE_TABLE, "transfers"},
    {"new table made, before the copy", SQLITE_INSERT, "transfers"},
    {"copied, before the old table goes", SQLITE_DROP_TABLE, "transfers_being_rebuilt"},
    {"old table gone, before the indexes", SQLITE_CREATE_INDEX, "idx_transfers_merchant_state"},
    {"all done, at the commit", 0, ""},
};
const KillPoint* g_kill_point = nullptr;  // the child's only
bool g_rebuilding = false;

int kill_at_point(void*, int action, const char* object, const char* detail, const char*, const char*) {
  if (action == SQLITE_ALTER_TABLE && detail != nullptr && std::string_view(detail) == "transfers") {
    g_rebuilding = true;
  }
  if (g_rebuilding && action == g_kill_point->action && object != nullptr && object == g_kill_point->object) {
    ::raise(SIGKILL);
  }
  return SQLITE_OK;
}

int kill_at_commit(void*) {
  if (g_rebuilding && g_kill_point->action == 0) ::raise(SIGKILL);
  return 0;
}

int watch_every_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, kill_at_point, nullptr);
  sqlite3_commit_hook(db, kill_at_commit, nullptr);
  return SQLITE_OK;
}

TEST(MerchantStoreProcesses, AProcessKilledWhileMovingRawTransactionsLeavesTheTableAsItWas) {
  common::testing::TempDir temp;
  const fs::path path = temp.path() / "merchant.sqlite";
  write_store_with_raw_tx_mid_row(path);
  std::vector<std::string> rows;
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    // Megabytes more than SQLite's page cache holds, so the rebuild's pages reach the log before
    // its commit and a crash leaves them there.
    for (int n = 0; n < 8; ++n) {
      db.exec(fmt::format("INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, "
                          "state, created_at, updated_at, raw_tx_hex) VALUES ('tr_big_{0}', 'mrc_shop', 'wal_1', "
                          "'tvl1recipient', 1, 1, 'auto', 'confirmed', {0}, {0}, hex(zeroblob(524288)))",
                          n));
    }
    rows = transfer_rows(db);
  }
  for (const KillPoint& point : kKillPoints) {
    const pid_t child = fork_child([&] {
      g_kill_point = &point;
      sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(watch_every_connection));
      auto store = Store::open(path);
      std::fprintf(stderr, "child: the open %s\n", store ? "finished" : store.error().message().c_str());
      return 3;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child), 128 + SIGKILL) << point.where;
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(column_names(db, "transfers").at(11), "raw_tx_hex") << point.where;
    EXPECT_EQ(transfer_rows(db), rows) << point.where;
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok") << point.where;
    EXPECT_EQ(db.execAndGet("SELECT COUNT(1) FROM sqlite_master WHERE tbl_name = 'transfers'").getInt(), 6)
        << point.where;
  }
  // Left whole each time, the file moves at the next open that is not cut short.
  ASSERT_TRUE(Store::open(path).has_value());
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  EXPECT_THAT(column_names(db, "transfers"), ElementsAreArray(kTransferLayout));
  EXPECT_EQ(transfer_rows(db), rows);
}

}  // namespace
}  // namespace tarvel::merchant
