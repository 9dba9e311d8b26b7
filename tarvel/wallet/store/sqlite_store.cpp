#include "tarvel/wallet/store/sqlite_store.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/hex.h"
#include "common/process_identity.h"
#include "common/sqlite/database.h"
#include "common/strings.h"
#include "tarvel/wallet/keys/protection.h"

namespace tarvel::wallet {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outputs (
  gidx INTEGER PRIMARY KEY,
  txid TEXT NOT NULL,
  height INTEGER NOT NULL,
  vout INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  commitment BLOB NOT NULL,
  tx_pub_key BLOB NOT NULL,
  one_time_pub_key BLOB NOT NULL,
  shared_secret BLOB NOT NULL,
  memo_text TEXT NOT NULL DEFAULT '',
  one_time_priv BLOB,
  key_image BLOB UNIQUE,
  murok_v3 INTEGER NOT NULL DEFAULT 0,
  murok_asset_id BLOB,
  murok_raw_commitment BLOB,
  murok_spend_secret BLOB,
  murok_same_witness_seed BLOB,
  murok_masking_seed BLOB,
  murok_encrypted_note BLOB,
  is_change INTEGER NOT NULL DEFAULT 0,
  is_spent INTEGER NOT NULL DEFAULT 0,
  spent_at_height INTEGER NOT NULL DEFAULT 0,
  spent_by_txid TEXT,
  is_frozen INTEGER NOT NULL DEFAULT 0,
  frozen_at INTEGER NOT NULL DEFAULT 0,
  frozen_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_outputs_key_image ON outputs(key_image);
CREATE TABLE IF NOT EXISTS metadata (k TEXT PRIMARY KEY, v BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS sent_transactions (
  txid TEXT PRIMARY KEY,
  recipient_address TEXT NOT NULL,
  sent_amount INTEGER NOT NULL,
  fee INTEGER NOT NULL,
  raw_tx_hex TEXT NOT NULL DEFAULT '',
  memo_text TEXT NOT NULL DEFAULT '',
  idempotency_key TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'built',
  last_error TEXT NOT NULL DEFAULT '',
  last_status TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  rebroadcast_at INTEGER NOT NULL DEFAULT 0,
  rebroadcasts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sent_inputs (
  txid TEXT NOT NULL,
  gidx INTEGER NOT NULL,
  key_image BLOB,
  PRIMARY KEY (txid, gidx)
);
CREATE INDEX IF NOT EXISTS idx_sent_inputs_gidx ON sent_inputs(gidx);
)sql";

// Columns that databases made before them lack, in the order they are added.
struct ColumnAddition {
  const char* table;
  const char* column;
  const char* definition;
};
constexpr std::array<ColumnAddition, 20> kColumnAdditions = {{
    {"outputs", "memo_text", "TEXT NOT NULL DEFAULT ''"},
    {"outputs", "murok_v3", "INTEGER NOT NULL DEFAULT 0"},
    {"outputs", "murok_asset_id", "BLOB"},
    {"outputs", "murok_raw_commitment", "BLOB"},
    {"outputs", "murok_spend_secret", "BLOB"},
    {"outputs", "murok_same_witness_seed", "BLOB"},
    {"outputs", "murok_masking_seed", "BLOB"},
    {"outputs", "murok_encrypted_note", "BLOB"},
    {"sent_transactions", "raw_tx_hex", "TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "memo_text", "TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "idempotency_key", "TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "state", "TEXT NOT NULL DEFAULT 'built'"},
    {"sent_transactions", "last_error", "TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "last_status", "TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "created_at", "INTEGER NOT NULL DEFAULT 0"},
    {"sent_transactions", "updated_at", "INTEGER NOT NULL DEFAULT 0"},
    // Who claimed a frozen output and when (0 and '': a claim made before claims said so).
    {"outputs", "frozen_at", "INTEGER NOT NULL DEFAULT 0"},
    {"outputs", "frozen_by", "TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "rebroadcast_at", "INTEGER NOT NULL DEFAULT 0"},
    {"sent_transactions", "rebroadcasts", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr const char* kOutputColumns =
    "gidx, txid, height, vout, amount, commitment, tx_pub_key, one_time_pub_key, shared_secret, memo_text, "
    "one_time_priv, key_image, murok_v3, murok_asset_id, murok_raw_commitment, murok_spend_secret, "
    "murok_same_witness_seed, murok_masking_seed, murok_encrypted_note, is_change, is_spent, spent_at_height, "
    "spent_by_txid, is_frozen";

// The keep rules of a rediscovered output: see SQLiteStore::put_discovered.
constexpr const char* kUpsertOutput = R"sql(
INSERT INTO outputs (gidx, txid, height, vout, amount, commitment, tx_pub_key, one_time_pub_key, shared_secret,
  memo_text, one_time_priv, key_image, murok_v3, murok_asset_id, murok_raw_commitment, murok_spend_secret,
  murok_same_witness_seed, murok_masking_seed, murok_encrypted_note, is_change, is_spent, spent_at_height,
  spent_by_txid, is_frozen)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,
  CASE WHEN EXISTS (SELECT 1 FROM outputs WHERE key_image = ?12 AND gidx <> ?1) THEN NULL ELSE ?12 END,
  ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)
ON CONFLICT(gidx) DO UPDATE SET
  txid = excluded.txid, height = excluded.height, vout = excluded.vout, amount = excluded.amount,
  commitment = excluded.commitment, tx_pub_key = excluded.tx_pub_key, one_time_pub_key = excluded.one_time_pub_key,
  shared_secret = excluded.shared_secret, murok_asset_id = excluded.murok_asset_id, is_change = excluded.is_change,
  memo_text = CASE WHEN excluded.memo_text <> '' THEN excluded.memo_text ELSE outputs.memo_text END,
  one_time_priv = CASE WHEN length(excluded.one_time_priv) > 0 THEN excluded.one_time_priv ELSE outputs.one_time_priv END,
  key_image = CASE WHEN length(excluded.key_image) > 0 THEN excluded.key_image ELSE outputs.key_image END,
  murok_raw_commitment = CASE WHEN length(excluded.murok_raw_commitment) > 0
    THEN excluded.murok_raw_commitment ELSE outputs.murok_raw_commitment END,
  murok_spend_secret = CASE WHEN length(excluded.murok_spend_secret) > 0
    THEN excluded.murok_spend_secret ELSE outputs.murok_spend_secret END,
  murok_same_witness_seed = CASE WHEN length(excluded.murok_same_witness_seed) > 0
    THEN excluded.murok_same_witness_seed ELSE outputs.murok_same_witness_seed END,
  murok_masking_seed = CASE WHEN length(excluded.murok_masking_seed) > 0
    THEN excluded.murok_masking_seed ELSE outputs.murok_masking_seed END,
  murok_encrypted_note = CASE WHEN length(excluded.murok_encrypted_note) > 0
    THEN excluded.murok_encrypted_note ELSE outputs.murok_encrypted_note END,
  murok_v3 = CASE WHEN excluded.murok_v3 = 1 OR outputs.murok_v3 = 1 THEN 1 ELSE 0 END,
  is_spent = CASE WHEN outputs.is_spent = 1 OR excluded.is_spent = 1 THEN 1 ELSE 0 END,
  spent_at_height = CASE WHEN outputs.is_spent = 1 AND outputs.spent_at_height > 0
    THEN outputs.spent_at_height ELSE excluded.spent_at_height END,
  spent_by_txid = CASE WHEN outputs.is_spent = 1 AND outputs.spent_by_txid IS NOT NULL AND outputs.spent_by_txid <> ''
    THEN outputs.spent_by_txid ELSE excluded.spent_by_txid END,
  is_frozen = CASE WHEN outputs.is_spent = 1 OR excluded.is_spent = 1 THEN 0
    WHEN outputs.is_frozen = 1 OR excluded.is_frozen = 1 THEN 1 ELSE 0 END
)sql";

// The columns a journal entry is written with; a read adds the rebroadcast columns.
constexpr const char* kSentColumns =
    "txid, recipient_address, sent_amount, fee, raw_tx_hex, memo_text, idempotency_key, state, last_error, "
    "last_status, created_at, updated_at";
constexpr const char* kSentReadColumns =
    "txid, recipient_address, sent_amount, fee, raw_tx_hex, memo_text, idempotency_key, state, last_error, "
    "last_status, created_at, updated_at, rebroadcast_at, rebroadcasts";

constexpr std::string_view kCheckpointKey = "sync_checkpoint";
constexpr std::size_t kCheckpointBytes = 48;
constexpr std::string_view kScanAnchorKey = "sync_scan_anchor";
constexpr std::size_t kScanAnchorBytes = 40;
// The height a rescan started from, present until the rescan finishes: 8 bytes LE.
constexpr std::string_view kRescanKey = "rescan_from_height";

// The secret columns, by their 1-based place in kOutputColumns.
constexpr std::string_view kSharedSecret = "shared_secret";
constexpr std::string_view kOneTimePriv = "one_time_priv";
constexpr std::string_view kSpendSecret = "murok_spend_secret";
constexpr std::string_view kSameWitnessSeed = "murok_same_witness_seed";
constexpr std::string_view kMaskingSeed = "murok_masking_seed";

common::Error database_error(const std::exception& e) { return common::Error(e.what()); }

std::string hex_of(const Hash32& hash) { return common::to_hex(hash); }

bool is_zero(const Hash32& hash) {
  return std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; });
}

// Copies up to 32 bytes of a blob into a fixed field (a shorter blob fills the start).
void copy_prefix(common::ByteSpan blob, std::span<std::uint8_t, 32> out) {
  std::memcpy(out.data(), blob.data(), std::min(blob.size(), out.size()));
}

common::ByteSpan blob_of(const SQLite::Column& column) {
  return {static_cast<const std::uint8_t*>(column.getBlob()), static_cast<std::size_t>(column.getBytes())};
}

// Decodes 64 hex characters of exactly 32 bytes.
bool parse_txid(std::string_view text, Hash32& out) { return common::from_hex_into(text, out).has_value(); }

}  // namespace

struct SQLiteStore::Impl {
  SQLite::Database db;
  std::shared_ptr<const SecretProtection> protection;
  std::string address;
  common::RandomSource& random;
  common::Clock& clock;

  Impl(SQLite::Database db, std::shared_ptr<const SecretProtection> protection, std::string address,
       common::RandomSource& random, common::Clock& clock)
      : db(std::move(db)),
        protection(std::move(protection)),
        address(std::move(address)),
        random(random),
        clock(clock) {}

  std::int64_t now() const { return clock.now().unix_seconds(); }

  // The stored form of a secret column: empty stays empty, anything else is sealed.
  std::string seal(std::string_view column, common::ByteSpan value) const {
    if (value.empty()) return {};
    return protection->seal(column, address, value, random);
  }

  // The plain form of a stored secret column.
  common::Result<common::WipedBytes> open_column(std::string_view column, common::ByteSpan stored) const {
    if (!is_sealed(stored)) return common::WipedBytes(stored.begin(), stored.end());
    auto plain = protection->open(column, address, stored);
    if (!plain) return common::fail(plain.error());
    return common::WipedBytes(plain->span().begin(), plain->span().end());
  }

  common::Status migrate() {
    db.exec(kSchema);
    for (const ColumnAddition& addition : kColumnAdditions) {
      if (auto added = common::sqlite::add_column_if_missing(db, addition.table, addition.column, addition.definition);
          !added) {
        return added;
      }
    }
    db.exec("CREATE INDEX IF NOT EXISTS idx_sent_transactions_idempotency_key ON sent_transactions(idempotency_key)");
    // The newest outputs (the status report's memos) are read from this index: without it, every
    // row, blobs and all, would pass through the sort to keep twenty.
    db.exec("CREATE INDEX IF NOT EXISTS idx_outputs_height ON outputs(height, gidx)");
    db.exec("UPDATE outputs SET key_image = NULL WHERE key_image IS NOT NULL AND length(key_image) = 0");
    return {};
  }

  void bind_output(SQLite::Statement& insert, const OwnedOutput& output) const {
    static const Hash32 kZero{};
    const auto bind_blob = [&insert](int index, common::ByteSpan blob) {
      // An empty blob is bound as a zero-length blob, not NULL: its NOT NULL columns accept it.
      insert.bind(index, blob.empty() ? static_cast<const void*>("") : blob.data(), static_cast<int>(blob.size()));
    };
    insert.bind(1, static_cast<std::int64_t>(output.gidx));
    insert.bind(2, hex_of(output.txid));
    insert.bind(3, static_cast<std::int64_t>(output.height));
    insert.bind(4, static_cast<std::int64_t>(output.vout));
    insert.bind(5, static_cast<std::int64_t>(output.amount));
    bind_blob(6, output.commitment);
    bind_blob(7, output.tx_pub_key.empty() ? common::ByteSpan(kZero) : common::ByteSpan(output.tx_pub_key));
    bind_blob(8, output.one_time_pub_key.empty() ? common::ByteSpan(kZero) : common::ByteSpan(output.one_time_pub_key));
    const std::string shared_secret = seal(kSharedSecret, output.shared_secret);
    insert.bind(9, shared_secret.data(), static_cast<int>(shared_secret.size()));
    insert.bind(10, output.memo);
    const std::string one_time_priv = seal(kOneTimePriv, output.one_time_priv);
    bind_blob(11, common::as_bytes(one_time_priv));
    if (output.key_image.empty()) {
      insert.bind(12);
    } else {
      bind_blob(12, output.key_image);
    }
    insert.bind(13, output.murok_v3 ? 1 : 0);
    bind_blob(14, output.murok_asset_id);
    bind_blob(15, output.murok_raw_commitment);
    const std::string spend_secret = seal(kSpendSecret, output.murok_spend_secret);
    bind_blob(16, common::as_bytes(spend_secret));
    const std::string same_witness_seed = seal(kSameWitnessSeed, output.murok_same_witness_seed);
    bind_blob(17, common::as_bytes(same_witness_seed));
    const std::string masking_seed = seal(kMaskingSeed, output.murok_masking_seed);
    bind_blob(18, common::as_bytes(masking_seed));
    bind_blob(19, output.murok_encrypted_note);
    insert.bind(20, output.is_change ? 1 : 0);
    insert.bind(21, output.is_spent ? 1 : 0);
    insert.bind(22, static_cast<std::int64_t>(output.spent_at_height));
    insert.bind(23, is_zero(output.spent_by_txid) ? std::string() : hex_of(output.spent_by_txid));
    insert.bind(24, output.is_frozen ? 1 : 0);
  }

  // One row of kOutputColumns.
  common::Result<OwnedOutput> read_output(SQLite::Statement& row) const {
    OwnedOutput output;
    output.gidx = static_cast<std::uint64_t>(row.getColumn(0).getInt64());
    if (!parse_txid(row.getColumn(1).getString(), output.txid)) {
      return common::fail("bad txid encoding for gidx={}", output.gidx);
    }
    output.height = static_cast<std::uint64_t>(row.getColumn(2).getInt64());
    output.vout = static_cast<std::uint32_t>(row.getColumn(3).getInt64());
    output.amount = static_cast<std::uint64_t>(row.getColumn(4).getInt64());
    const auto commitment = blob_of(row.getColumn(5));
    if (commitment.size() != output.commitment.size()) {
      return common::fail("bad commitment length for gidx={}: {}", output.gidx, commitment.size());
    }
    std::memcpy(output.commitment.data(), commitment.data(), commitment.size());
    const auto tx_pub_key = blob_of(row.getColumn(6));
    output.tx_pub_key.assign(tx_pub_key.begin(), tx_pub_key.end());
    const auto one_time_pub_key = blob_of(row.getColumn(7));
    output.one_time_pub_key.assign(one_time_pub_key.begin(), one_time_pub_key.end());
    auto shared_secret = open_column(kSharedSecret, blob_of(row.getColumn(8)));
    if (!shared_secret) return common::fail(shared_secret.error());
    copy_prefix(*shared_secret, output.shared_secret);
    output.memo = row.getColumn(9).getString();
    auto one_time_priv = open_column(kOneTimePriv, blob_of(row.getColumn(10)));
    if (!one_time_priv) return common::fail(one_time_priv.error());
    output.one_time_priv = std::move(*one_time_priv);
    const auto key_image = blob_of(row.getColumn(11));
    output.key_image.assign(key_image.begin(), key_image.end());
    output.murok_v3 = row.getColumn(12).getInt64() != 0;
    if (const auto asset = blob_of(row.getColumn(13)); asset.size() == 32) copy_prefix(asset, output.murok_asset_id);
    const auto raw_commitment = blob_of(row.getColumn(14));
    output.murok_raw_commitment.assign(raw_commitment.begin(), raw_commitment.end());
    const std::array<std::pair<std::string_view, common::WipedBytes*>, 3> secrets = {{
        {kSpendSecret, &output.murok_spend_secret},
        {kSameWitnessSeed, &output.murok_same_witness_seed},
        {kMaskingSeed, &output.murok_masking_seed},
    }};
    for (int i = 0; i < 3; ++i) {
      auto plain = open_column(secrets[i].first, blob_of(row.getColumn(15 + i)));
      if (!plain) return common::fail(plain.error());
      *secrets[i].second = std::move(*plain);
    }
    const auto note = blob_of(row.getColumn(18));
    output.murok_encrypted_note.assign(note.begin(), note.end());
    output.is_change = row.getColumn(19).getInt64() != 0;
    output.is_spent = row.getColumn(20).getInt64() != 0;
    output.spent_at_height = static_cast<std::uint64_t>(row.getColumn(21).getInt64());
    if (Hash32 spender{}; parse_txid(row.getColumn(22).getString(), spender)) output.spent_by_txid = spender;
    output.is_frozen = row.getColumn(23).getInt64() != 0;
    return output;
  }

  common::Result<std::vector<OwnedOutput>> list_outputs(const std::string& where_and_order, int limit) {
    std::string sql = fmt::format("SELECT {} FROM outputs {}", kOutputColumns, where_and_order);
    if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
    SQLite::Statement query(db, sql);
    std::vector<OwnedOutput> outputs;
    while (query.executeStep()) {
      auto output = read_output(query);
      if (!output) return common::fail(output.error());
      outputs.push_back(std::move(*output));
    }
    return outputs;
  }

  static common::Result<SentTransaction> read_sent(SQLite::Statement& row) {
    SentTransaction sent;
    if (!parse_txid(row.getColumn(0).getString(), sent.txid)) {
      return common::fail("bad txid encoding in sent_transactions");
    }
    sent.recipient_address = row.getColumn(1).getString();
    sent.sent_amount = static_cast<std::uint64_t>(row.getColumn(2).getInt64());
    sent.fee = static_cast<std::uint64_t>(row.getColumn(3).getInt64());
    sent.raw_tx_hex = row.getColumn(4).getString();
    sent.memo = row.getColumn(5).getString();
    sent.idempotency_key = row.getColumn(6).getString();
    sent.state = row.getColumn(7).getString();
    sent.last_error = row.getColumn(8).getString();
    sent.last_status = row.getColumn(9).getString();
    sent.created_at = row.getColumn(10).getInt64();
    sent.updated_at = row.getColumn(11).getInt64();
    sent.rebroadcast_at = row.getColumn(12).getInt64();
    sent.rebroadcasts = row.getColumn(13).getInt64();
    return sent;
  }

  void put_metadata(std::string_view key, common::ByteSpan value) {
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO metadata (k, v) VALUES (?, ?)");
    insert.bind(1, std::string(key));
    insert.bind(2, value.data(), static_cast<int>(value.size()));
    insert.exec();
  }

  // Deletes outputs at or above `height`, the checkpoint and the scan anchor. REQUIRES: in a transaction.
  void reset_from_height(std::uint64_t height) {
    SQLite::Statement outputs(db, "DELETE FROM outputs WHERE height >= ?");
    outputs.bind(1, static_cast<std::int64_t>(height));
    outputs.exec();
    db.exec("DELETE FROM metadata WHERE k IN ('sync_checkpoint', 'last_scanned_height', 'sync_scan_anchor')");
  }

  void put_checkpoint(const SyncCheckpoint& checkpoint) {
    std::array<std::uint8_t, kCheckpointBytes> value;
    common::store_le64(value.data(), checkpoint.height);
    common::store_le64(value.data() + 8, checkpoint.cumulative_output_count);
    std::memcpy(value.data() + 16, checkpoint.block_hash.data(), 32);
    put_metadata(kCheckpointKey, value);
  }

  // Runs `body` inside one transaction, which is rolled back when body fails or throws.
  template <typename Body>
  common::Status in_transaction(Body body) {
    SQLite::Transaction transaction(db);
    if (auto ok = body(); !ok) return ok;
    transaction.commit();
    return {};
  }
};

// Every public call turns the access layer's exceptions into errors here, so none leaves the module.
template <typename Call>
auto guarded(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    return std::unexpected(database_error(e));
  }
}

SQLiteStore::SQLiteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SQLiteStore::~SQLiteStore() = default;

common::Result<std::unique_ptr<SQLiteStore>> SQLiteStore::open(const std::filesystem::path& path,
                                                               std::shared_ptr<const SecretProtection> protection,
                                                               std::string address, common::RandomSource* random,
                                                               common::Clock& clock) {
  return guarded([&]() -> common::Result<std::unique_ptr<SQLiteStore>> {
    // 16 KiB pages hold an output row (notes and commitments of several KiB) with fewer overflow
    // pages; the size applies to new databases only.
    // The file holds amounts, key images and raw transactions: only its owner reads it.
    auto db = common::sqlite::open_database(path, {.page_size = 16384, .create_mode = 0600});
    if (!db) return common::wrapf(db.error(), "open {}", path.string());
    auto impl = std::make_unique<Impl>(std::move(**db), std::move(protection), std::move(address),
                                       random != nullptr ? *random : common::os_random(), clock);
    if (auto migrated = guarded([&] { return impl->migrate(); }); !migrated) {
      return common::wrapf(migrated.error(), "open {}", path.string());
    }
    return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(impl)));
  });
}

common::Status SQLiteStore::put_discovered(const std::vector<OwnedOutput>& outputs) {
  return guarded([&]() -> common::Status {
    return impl_->in_transaction([&]() -> common::Status {
      SQLite::Statement insert(impl_->db, kUpsertOutput);
      for (const OwnedOutput& output : outputs) {
        impl_->bind_output(insert, output);
        insert.exec();
        insert.reset();
        insert.clearBindings();
      }
      return {};
    });
  });
}

common::Result<std::optional<OwnedOutput>> SQLiteStore::get_by_gidx(std::uint64_t gidx) {
  return guarded([&]() -> common::Result<std::optional<OwnedOutput>> {
    auto rows = impl_->list_outputs(fmt::format("WHERE gidx = {}", static_cast<std::int64_t>(gidx)), 1);
    if (!rows) return common::fail(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_spendable() {
  return guarded([&] { return impl_->list_outputs("WHERE is_spent = 0 AND is_frozen = 0 ORDER BY gidx ASC", 0); });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_frozen() {
  return guarded([&] { return impl_->list_outputs("WHERE is_frozen = 1 AND is_spent = 0 ORDER BY gidx ASC", 0); });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_recent_outputs(int limit) {
  return guarded([&] { return impl_->list_outputs("ORDER BY height DESC, gidx DESC", limit); });
}

common::Result<std::vector<OutputSummary>> SQLiteStore::list_unspent_summaries(const SpendMaterialSizes& sizes) {
  return guarded([&]() -> common::Result<std::vector<OutputSummary>> {
    // A secret column is complete as a plain value of its size (older versions) or sealed from one.
    SQLite::Statement query(impl_->db,
                            "SELECT gidx, amount, is_frozen, murok_v3 = 1 AND length(murok_raw_commitment) = ?1 AND "
                            "length(murok_spend_secret) IN (?2, ?3) AND length(murok_same_witness_seed) IN (?4, ?5) "
                            "AND length(murok_masking_seed) IN (?6, ?7) "
                            "FROM outputs WHERE is_spent = 0 ORDER BY gidx ASC");
    int index = 1;
    query.bind(index++, static_cast<std::int64_t>(sizes.raw_commitment));
    for (std::size_t size : {sizes.spend_secret, sizes.same_witness_seed, sizes.masking_seed}) {
      query.bind(index++, static_cast<std::int64_t>(size));
      query.bind(index++, static_cast<std::int64_t>(sealed_size(size)));
    }
    std::vector<OutputSummary> summaries;
    while (query.executeStep()) {
      summaries.push_back({.gidx = static_cast<std::uint64_t>(query.getColumn(0).getInt64()),
                           .amount = static_cast<std::uint64_t>(query.getColumn(1).getInt64()),
                           .is_frozen = query.getColumn(2).getInt64() != 0,
                           .complete = query.getColumn(3).getInt64() != 0});
    }
    return summaries;
  });
}

common::Status SQLiteStore::mark_frozen(std::uint64_t gidx) {
  return guarded([&]() -> common::Status {
    SQLite::Statement update(impl_->db,
                             "UPDATE outputs SET is_frozen = 1, frozen_at = ?, frozen_by = ? "
                             "WHERE gidx = ? AND is_frozen = 0 AND is_spent = 0");
    update.bind(1, impl_->now());
    update.bind(2, common::this_process_identity());
    update.bind(3, static_cast<std::int64_t>(gidx));
    if (update.exec() == 0) {
      return common::fail(common::Error::with_cause(fmt::format("{}: gidx={}", kOutputNotClaimableError.text(), gidx),
                                                    kOutputNotClaimableError));
    }
    return {};
  });
}

common::Status SQLiteStore::clear_frozen_by_gidx(std::uint64_t gidx) {
  return guarded([&]() -> common::Status {
    SQLite::Statement update(impl_->db, "UPDATE outputs SET is_frozen = 0 WHERE gidx = ? AND is_spent = 0");
    update.bind(1, static_cast<std::int64_t>(gidx));
    update.exec();
    return {};
  });
}

common::Result<std::int64_t> SQLiteStore::mark_key_image_spent(common::ByteSpan key_image, const Hash32& txid,
                                                               std::uint64_t height) {
  return guarded([&]() -> common::Result<std::int64_t> {
    SQLite::Statement update(
        impl_->db, "UPDATE outputs SET is_spent = 1, spent_at_height = ?, spent_by_txid = ? WHERE key_image = ?");
    update.bind(1, static_cast<std::int64_t>(height));
    update.bind(2, hex_of(txid));
    update.bind(3, key_image.empty() ? static_cast<const void*>("") : key_image.data(), static_cast<int>(key_image.size()));
    return static_cast<std::int64_t>(update.exec());
  });
}

common::Result<std::vector<UnspentKeyImage>> SQLiteStore::list_unspent_key_images() {
  return guarded([&]() -> common::Result<std::vector<UnspentKeyImage>> {
    SQLite::Statement query(impl_->db,
                            "SELECT gidx, key_image, CASE WHEN key_image IS NULL AND murok_v3 = 1 "
                            "THEN murok_spend_secret END FROM outputs WHERE is_spent = 0 ORDER BY gidx ASC");
    std::vector<UnspentKeyImage> rows;
    while (query.executeStep()) {
      const auto key_image = blob_of(query.getColumn(1));
      auto secret = impl_->open_column(kSpendSecret, blob_of(query.getColumn(2)));
      if (!secret) return common::fail(secret.error());
      rows.push_back({.gidx = static_cast<std::uint64_t>(query.getColumn(0).getInt64()),
                      .key_image = common::Bytes(key_image.begin(), key_image.end()),
                      .spend_secret = std::move(*secret)});
    }
    return rows;
  });
}

common::Result<std::int64_t> SQLiteStore::record_chain_spends(const std::vector<OutputKeyImage>& learned,
                                                              const std::vector<ChainSpend>& spends) {
  return guarded([&]() -> common::Result<std::int64_t> {
    std::int64_t marked = 0;
    auto status = impl_->in_transaction([&]() -> common::Status {
      SQLite::Statement store_key_image(impl_->db,
                                        "UPDATE outputs SET key_image = ?1 WHERE gidx = ?2 AND key_image IS NULL "
                                        "AND NOT EXISTS (SELECT 1 FROM outputs WHERE key_image = ?1)");
      for (const OutputKeyImage& row : learned) {
        store_key_image.bind(1, row.key_image.data(), static_cast<int>(row.key_image.size()));
        store_key_image.bind(2, static_cast<std::int64_t>(row.gidx));
        store_key_image.exec();
        store_key_image.reset();
      }
      SQLite::Statement mark(impl_->db,
                             "UPDATE outputs SET is_spent = 1, spent_at_height = CASE WHEN ?1 > 0 THEN ?1 "
                             "ELSE spent_at_height END, spent_by_txid = ?2, is_frozen = 0 "
                             "WHERE gidx = ?3 AND is_spent = 0");
      for (const ChainSpend& spend : spends) {
        mark.bind(1, static_cast<std::int64_t>(spend.height));
        mark.bind(2, is_zero(spend.txid) ? std::string() : hex_of(spend.txid));
        mark.bind(3, static_cast<std::int64_t>(spend.gidx));
        marked += mark.exec();
        mark.reset();
      }
      return {};
    });
    if (!status) return std::unexpected(status.error());
    return marked;
  });
}

common::Status SQLiteStore::delete_outputs(const std::vector<std::uint64_t>& gidxs) {
  return guarded([&]() -> common::Status {
    return impl_->in_transaction([&]() -> common::Status {
      SQLite::Statement remove(impl_->db, "DELETE FROM outputs WHERE gidx = ?");
      for (std::uint64_t gidx : gidxs) {
        remove.bind(1, static_cast<std::int64_t>(gidx));
        remove.exec();
        remove.reset();
      }
      return {};
    });
  });
}

common::Status SQLiteStore::reset_from_height(std::uint64_t height) {
  return guarded([&]() -> common::Status {
    return impl_->in_transaction([&]() -> common::Status {
      impl_->reset_from_height(height);
      return {};
    });
  });
}

common::Status SQLiteStore::begin_rescan(std::uint64_t from_height, std::uint64_t start_gidx) {
  return guarded([&]() -> common::Status {
    return impl_->in_transaction([&]() -> common::Status {
      std::array<std::uint8_t, 8> mark;
      common::store_le64(mark.data(), from_height);
      impl_->put_metadata(kRescanKey, mark);
      impl_->reset_from_height(from_height);
      impl_->put_checkpoint({.height = from_height, .cumulative_output_count = start_gidx});
      return {};
    });
  });
}

common::Result<std::optional<std::uint64_t>> SQLiteStore::get_rescan_mark() {
  return guarded([&]() -> common::Result<std::optional<std::uint64_t>> {
    SQLite::Statement query(impl_->db, "SELECT v FROM metadata WHERE k = ?");
    query.bind(1, std::string(kRescanKey));
    if (!query.executeStep()) return std::nullopt;
    const auto value = blob_of(query.getColumn(0));
    if (value.size() != 8) return common::fail("bad rescan mark length: {}", value.size());
    return common::load_le64(value.data());
  });
}

common::Status SQLiteStore::finish_rescan() {
  return guarded([&]() -> common::Status {
    SQLite::Statement remove(impl_->db, "DELETE FROM metadata WHERE k = ?");
    remove.bind(1, std::string(kRescanKey));
    remove.exec();
    return {};
  });
}

common::Result<std::vector<FrozenClaim>> SQLiteStore::list_frozen_claims() {
  return guarded([&]() -> common::Result<std::vector<FrozenClaim>> {
    SQLite::Statement query(impl_->db,
                            "SELECT o.gidx, o.frozen_at, o.frozen_by, t.txid, t.state FROM outputs o "
                            "LEFT JOIN sent_inputs s ON s.gidx = o.gidx "
                            "LEFT JOIN sent_transactions t ON t.txid = s.txid "
                            "WHERE o.is_frozen = 1 AND o.is_spent = 0 ORDER BY o.gidx ASC, t.txid ASC");
    std::vector<FrozenClaim> claims;
    while (query.executeStep()) {
      const auto gidx = static_cast<std::uint64_t>(query.getColumn(0).getInt64());
      if (claims.empty() || claims.back().gidx != gidx) {
        claims.push_back({.gidx = gidx,
                          .claimed_at = query.getColumn(1).getInt64(),
                          .claimant = query.getColumn(2).getString(),
                          .journal = {}});
      }
      if (query.getColumn(3).isNull()) continue;
      Hash32 txid{};
      if (!parse_txid(query.getColumn(3).getString(), txid)) return common::fail("bad txid encoding in sent_transactions");
      claims.back().journal.push_back({txid, query.getColumn(4).getString()});
    }
    return claims;
  });
}

common::Result<bool> SQLiteStore::release_claim(const FrozenClaim& claim) {
  return guarded([&]() -> common::Result<bool> {
    SQLite::Statement update(impl_->db,
                             "UPDATE outputs SET is_frozen = 0 WHERE gidx = ? AND is_frozen = 1 AND is_spent = 0 "
                             "AND frozen_at = ? AND frozen_by = ?");
    update.bind(1, static_cast<std::int64_t>(claim.gidx));
    update.bind(2, claim.claimed_at);
    update.bind(3, claim.claimant);
    return update.exec() > 0;
  });
}

common::Status SQLiteStore::put_sent_transaction(const SentTransaction& sent) {
  return guarded([&]() -> common::Status {
    const std::int64_t updated_at = sent.updated_at != 0 ? sent.updated_at : impl_->now();
    const std::int64_t created_at = sent.created_at != 0 ? sent.created_at : updated_at;
    SQLite::Statement insert(impl_->db, fmt::format("INSERT OR REPLACE INTO sent_transactions ({}) VALUES "
                                                    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                                    kSentColumns));
    insert.bind(1, hex_of(sent.txid));
    insert.bind(2, sent.recipient_address);
    insert.bind(3, static_cast<std::int64_t>(sent.sent_amount));
    insert.bind(4, static_cast<std::int64_t>(sent.fee));
    insert.bind(5, sent.raw_tx_hex);
    insert.bind(6, sent.memo);
    insert.bind(7, sent.idempotency_key);
    insert.bind(8, sent.state.empty() ? std::string("built") : sent.state);
    insert.bind(9, sent.last_error);
    insert.bind(10, sent.last_status);
    insert.bind(11, created_at);
    insert.bind(12, updated_at);
    insert.exec();
    return {};
  });
}

common::Status SQLiteStore::update_sent_transaction_state(const Hash32& txid, std::string_view state,
                                                          std::string_view last_status, std::string_view last_error) {
  return guarded([&]() -> common::Status {
    SQLite::Statement update(impl_->db,
                             "UPDATE sent_transactions SET state = ?, last_status = ?, last_error = ?, updated_at = ? "
                             "WHERE txid = ?");
    update.bind(1, std::string(state));
    update.bind(2, std::string(last_status));
    update.bind(3, std::string(last_error));
    update.bind(4, impl_->now());
    update.bind(5, hex_of(txid));
    update.exec();
    return {};
  });
}

common::Status SQLiteStore::note_rebroadcast(const Hash32& txid, std::string_view last_error) {
  return guarded([&]() -> common::Status {
    SQLite::Statement update(impl_->db,
                             "UPDATE sent_transactions SET rebroadcast_at = ?1, rebroadcasts = rebroadcasts + 1, "
                             "last_error = ?2, updated_at = ?1 WHERE txid = ?3");
    update.bind(1, impl_->now());
    update.bind(2, std::string(last_error));
    update.bind(3, hex_of(txid));
    update.exec();
    return {};
  });
}

common::Result<bool> SQLiteStore::is_known_sent_tx(const Hash32& txid) {
  return guarded([&]() -> common::Result<bool> {
    SQLite::Statement query(impl_->db, "SELECT 1 FROM sent_transactions WHERE txid = ? LIMIT 1");
    query.bind(1, hex_of(txid));
    return query.executeStep();
  });
}

common::Result<std::optional<SentTransaction>> SQLiteStore::find_sent_transaction_by_idempotency_key(
    std::string_view key) {
  const std::string_view trimmed = common::trim_space(key);
  if (trimmed.empty()) return std::nullopt;
  return guarded([&]() -> common::Result<std::optional<SentTransaction>> {
    SQLite::Statement query(impl_->db, fmt::format("SELECT {} FROM sent_transactions WHERE idempotency_key = ? "
                                                   "ORDER BY updated_at DESC LIMIT 1",
                                                   kSentReadColumns));
    query.bind(1, std::string(trimmed));
    if (!query.executeStep()) return std::nullopt;
    auto sent = Impl::read_sent(query);
    if (!sent) return common::fail(sent.error());
    return std::move(*sent);
  });
}

common::Result<std::vector<SentTransaction>> SQLiteStore::list_sent_transactions(
    int limit, const std::optional<StaleSentFilter>& hide) {
  return guarded([&]() -> common::Result<std::vector<SentTransaction>> {
    std::string sql = fmt::format("SELECT {} FROM sent_transactions", kSentReadColumns);
    if (hide) sql += " WHERE NOT (state = ?1 AND created_at <= ?2)";
    sql += " ORDER BY updated_at DESC";
    if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
    SQLite::Statement query(impl_->db, sql);
    if (hide) {
      query.bind(1, hide->state);
      query.bind(2, hide->created_until);
    }
    std::vector<SentTransaction> rows;
    while (query.executeStep()) {
      auto sent = Impl::read_sent(query);
      if (!sent) return common::fail(sent.error());
      rows.push_back(std::move(*sent));
    }
    return rows;
  });
}

common::Status SQLiteStore::record_sent_inputs(const Hash32& txid, const std::vector<OwnedOutput>& inputs) {
  if (inputs.empty()) return {};
  return guarded([&]() -> common::Status {
    return impl_->in_transaction([&]() -> common::Status {
      SQLite::Statement insert(impl_->db, "INSERT OR REPLACE INTO sent_inputs (txid, gidx, key_image) VALUES (?, ?, ?)");
      const std::string txid_hex = hex_of(txid);
      for (const OwnedOutput& input : inputs) {
        insert.bind(1, txid_hex);
        insert.bind(2, static_cast<std::int64_t>(input.gidx));
        if (input.key_image.empty()) {
          insert.bind(3);
        } else {
          insert.bind(3, input.key_image.data(), static_cast<int>(input.key_image.size()));
        }
        insert.exec();
        insert.reset();
        insert.clearBindings();
      }
      return {};
    });
  });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_tracked_inputs(const Hash32& txid) {
  return guarded([&]() -> common::Result<std::vector<OwnedOutput>> {
    SQLite::Statement query(impl_->db,
                            "SELECT s.gidx, COALESCE(o.amount, 0), s.key_image FROM sent_inputs s "
                            "LEFT JOIN outputs o ON o.gidx = s.gidx WHERE s.txid = ? ORDER BY s.gidx ASC");
    query.bind(1, hex_of(txid));
    std::vector<OwnedOutput> inputs;
    while (query.executeStep()) {
      OwnedOutput input;
      input.gidx = static_cast<std::uint64_t>(query.getColumn(0).getInt64());
      input.amount = static_cast<std::uint64_t>(query.getColumn(1).getInt64());
      const auto key_image = blob_of(query.getColumn(2));
      input.key_image.assign(key_image.begin(), key_image.end());
      input.is_frozen = true;
      inputs.push_back(std::move(input));
    }
    return inputs;
  });
}

common::Result<std::int64_t> SQLiteStore::mark_tracked_inputs_spent(const Hash32& txid, std::uint64_t height) {
  return guarded([&]() -> common::Result<std::int64_t> {
    SQLite::Statement update(impl_->db,
                             "UPDATE outputs SET is_spent = 1, "
                             "spent_at_height = CASE WHEN ?1 > 0 THEN ?1 WHEN spent_at_height > 0 THEN spent_at_height "
                             "ELSE 0 END, spent_by_txid = ?2, is_frozen = 0 "
                             "WHERE gidx IN (SELECT gidx FROM sent_inputs WHERE txid = ?2)");
    update.bind(1, static_cast<std::int64_t>(height));
    update.bind(2, hex_of(txid));
    return static_cast<std::int64_t>(update.exec());
  });
}

common::Result<std::int64_t> SQLiteStore::clear_tracked_inputs_frozen(const Hash32& txid) {
  return guarded([&]() -> common::Result<std::int64_t> {
    SQLite::Statement update(impl_->db,
                             "UPDATE outputs SET is_frozen = 0 WHERE is_spent = 0 AND "
                             "gidx IN (SELECT gidx FROM sent_inputs WHERE txid = ?)");
    update.bind(1, hex_of(txid));
    return static_cast<std::int64_t>(update.exec());
  });
}

common::Status SQLiteStore::delete_tracked_inputs(const Hash32& txid) {
  return guarded([&]() -> common::Status {
    SQLite::Statement remove(impl_->db, "DELETE FROM sent_inputs WHERE txid = ?");
    remove.bind(1, hex_of(txid));
    remove.exec();
    return {};
  });
}

common::Result<SyncCheckpoint> SQLiteStore::get_checkpoint() {
  return guarded([&]() -> common::Result<SyncCheckpoint> {
    SQLite::Statement query(impl_->db, "SELECT v FROM metadata WHERE k = ?");
    query.bind(1, std::string(kCheckpointKey));
    SyncCheckpoint checkpoint;
    if (!query.executeStep()) return checkpoint;
    const auto value = blob_of(query.getColumn(0));
    if (value.size() != kCheckpointBytes) return common::fail("bad checkpoint length: {}", value.size());
    checkpoint.height = common::load_le64(value.data());
    checkpoint.cumulative_output_count = common::load_le64(value.data() + 8);
    std::memcpy(checkpoint.block_hash.data(), value.data() + 16, 32);
    return checkpoint;
  });
}

common::Status SQLiteStore::set_checkpoint(const SyncCheckpoint& checkpoint) {
  return guarded([&]() -> common::Status {
    impl_->put_checkpoint(checkpoint);
    return {};
  });
}

common::Status SQLiteStore::set_checkpoint(const SyncCheckpoint& checkpoint, const ScanAnchor& anchor) {
  return guarded([&]() -> common::Status {
    return impl_->in_transaction([&]() -> common::Status {
      impl_->put_checkpoint(checkpoint);
      std::array<std::uint8_t, kScanAnchorBytes> value;
      common::store_le64(value.data(), anchor.gidx);
      std::memcpy(value.data() + 8, anchor.txid.data(), 32);
      impl_->put_metadata(kScanAnchorKey, value);
      return {};
    });
  });
}

common::Result<std::optional<ScanAnchor>> SQLiteStore::get_scan_anchor() {
  return guarded([&]() -> common::Result<std::optional<ScanAnchor>> {
    SQLite::Statement query(impl_->db, "SELECT v FROM metadata WHERE k = ?");
    query.bind(1, std::string(kScanAnchorKey));
    if (!query.executeStep()) return std::nullopt;
    const auto value = blob_of(query.getColumn(0));
    if (value.size() != kScanAnchorBytes) return common::fail("bad scan anchor length: {}", value.size());
    ScanAnchor anchor;
    anchor.gidx = common::load_le64(value.data());
    std::memcpy(anchor.txid.data(), value.data() + 8, 32);
    return anchor;
  });
}

}  // namespace tarvel::wallet
