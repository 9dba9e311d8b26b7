/*
 * Keeps a wallet's outputs, the journal of its sends and its scan progress in one SQLite database.
 * Secret columns are sealed on the way in and opened on the way out. An output is frozen under the
 * claim id of a store, and sent_inputs records the claim under which a send tracks each input;
 * releases compare such ids, so one build does not free what another holds. Tracked inputs are
 * tied to output rows by key image before gidx. Helpers raise their errors, and the store's
 * methods run them inside sql::guarded, or inside atomically where several writes belong together.
 */
#include "tarvel/wallet/store/sqlite_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/process_identity.h"
#include "common/sqlite/database.h"
#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/wallet/keys/protection.h"

namespace tarvel::wallet {
namespace {

namespace sql = common::sqlite;

// Creates only what is absent, so it can run at every open. A table that already exists keeps its
// old columns, so a column added here also needs an entry in kColumnAdditions with the same
// definition. The UNIQUE on key_image admits many NULLs but not two zero-length blobs, which is
// why an absent key image has to be NULL.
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
  frozen_by TEXT NOT NULL DEFAULT '',
  frozen_claim TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_outputs_key_image ON outputs(key_image);
CREATE INDEX IF NOT EXISTS idx_outputs_spent_at_height ON outputs(spent_at_height);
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
  rebroadcasts INTEGER NOT NULL DEFAULT 0,
  at_once_rebroadcast_at INTEGER NOT NULL DEFAULT 0,
  reopened_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sent_inputs (
  txid TEXT NOT NULL,
  gidx INTEGER NOT NULL,
  key_image BLOB,
  claim TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (txid, gidx)
);
CREATE INDEX IF NOT EXISTS idx_sent_inputs_gidx ON sent_inputs(gidx);
)sql";

// Columns that databases made before them lack, in the order they are added.
struct ColumnAddition {
  const char* table;
  const char* column;
  // Rows that already exist take the default given here, so a NOT NULL column needs a default that
  // is not NULL.
  const char* definition;
};
// The size must follow the number of entries: with a larger one the array would end in entries of
// null names, which migrate() would pass on as they are.
constexpr std::array<ColumnAddition, 24> kColumnAdditions = {{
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
    // The build whose claim froze an output, and the claim under which a send tracks each input
    // ('' for both: made before claims had ids).
    {"outputs", "frozen_claim", "TEXT NOT NULL DEFAULT ''"},
    {"sent_inputs", "claim", "TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "at_once_rebroadcast_at", "INTEGER NOT NULL DEFAULT 0"},
    // When a confirmed entry was last opened again because its block left the chain (0: never, or
    // by a version that did not record it).
    {"sent_transactions", "reopened_at", "INTEGER NOT NULL DEFAULT 0"},
}};

// read_output() takes these by position, and put_output() binds its values in the same order to ?1
// to ?24 of kUpsertOutput, so the three change together. frozen_at, frozen_by and frozen_claim are
// left out on purpose of the upsert too: a rediscovered output keeps the record of who claimed it.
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

// The columns a journal entry is written with; a read adds the rebroadcast and reopen columns.
constexpr const char* kSentColumns =
    "txid, recipient_address, sent_amount, fee, raw_tx_hex, memo_text, idempotency_key, state, last_error, "
    "last_status, created_at, updated_at";
// read_sent() takes these by position; the first twelve are those of kSentColumns. The names carry
// no table prefix, so a query that joins something to sent_transactions must not bring in a second
// column of the same name.
constexpr const char* kSentReadColumns =
    "txid, recipient_address, sent_amount, fee, raw_tx_hex, memo_text, idempotency_key, state, last_error, "
    "last_status, created_at, updated_at, rebroadcast_at, rebroadcasts, at_once_rebroadcast_at, reopened_at";

// Impl::reset_from_height() spells this key and kScanAnchorKey out in its SQL, so a change of
// either has to be made there as well.
constexpr std::string_view kCheckpointKey = "sync_checkpoint";
// Height (8), output count (8) and block hash (32): 8 + 8 + 32 = 48.
constexpr std::size_t kCheckpointBytes = 48;
constexpr std::string_view kScanAnchorKey = "sync_scan_anchor";
// The gidx (8) and the txid (32): 8 + 32 = 40.
constexpr std::size_t kScanAnchorBytes = 40;
// The height a rescan started from, present until the rescan finishes: 8 bytes LE.
constexpr std::string_view kRescanKey = "rescan_from_height";
// How far the spends of the journal's sends have been settled (see settled_spends_height): 8 bytes LE.
constexpr std::string_view kSettledSpendsKey = "settled_spends_height";

// The secret columns: each value is sealed under its column's name.
constexpr std::string_view kSharedSecret = "shared_secret";
constexpr std::string_view kOneTimePriv = "one_time_priv";
constexpr std::string_view kSpendSecret = "murok_spend_secret";
constexpr std::string_view kSameWitnessSeed = "murok_same_witness_seed";
constexpr std::string_view kMaskingSeed = "murok_masking_seed";

// An output's key image, or the spend secret that derives it when none is stored (version 3 only).
constexpr std::string_view kKeyImageSourceColumns =
    "gidx, key_image, CASE WHEN key_image IS NULL AND murok_v3 = 1 THEN murok_spend_secret END";

std::string hex_of(const Hash32& hash) { return common::to_hex(hash); }

// An unsigned value as stored: the signed integer of its bits, which unsigned_bits() reads back,
// so that files holding values above 2^63-1 keep them.
std::int64_t bits(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// A spender's txid as stored: '' for none.
std::string spender_text(const Hash32& txid) { return common::is_all_zero(txid) ? std::string() : hex_of(txid); }

// A key image as stored: NULL for none, so that outputs without one do not meet in the unique index.
std::optional<common::ByteSpan> stored_key_image(common::ByteSpan key_image) {
  if (key_image.empty()) return std::nullopt;
  return key_image;
}

// Whether the output row `row` is the one the tracked input `s` (a sent_inputs row) names: the row
// holding the input's recorded key image. After a reorganisation the output may stand at another
// gidx, and its old gidx may hold another of the wallet's outputs. The gidx alone names it only
// where it carries no key image and none recorded is held by any row (an input recorded without
// one, or a row stored before its key image was known).
std::string tracked_row(std::string_view row) {
  // The query around it must name its sent_inputs row s, and `row` is pasted in as SQL, so it has
  // to be an alias or table name other than s and k. Example: an input is recorded as gidx 7 with
  // key image A. After a reorganisation A stands at gidx 9 and gidx 7 holds B: row 9 matches by
  // key image, and row 7 fails because its key image is not NULL. Were row 7 without a key image,
  // it would match only while no row holds A.
  return fmt::format(
      "({0}.key_image = s.key_image OR ({0}.gidx = s.gidx AND {0}.key_image IS NULL AND "
      "(s.key_image IS NULL OR NOT EXISTS (SELECT 1 FROM outputs k WHERE k.key_image = s.key_image))))",
      row);
}

// The gidx of the rows the tracked inputs of the transaction whose txid `txid_parameter` binds name.
std::string tracked_gidxs(std::string_view txid_parameter) {
  // `txid_parameter` is a placeholder such as "?1", not a txid. The inner join drops tracked
  // inputs whose output is not stored, and the alias o is open to callers that append an ORDER BY.
  return fmt::format("SELECT o.gidx FROM sent_inputs s JOIN outputs o ON {} WHERE s.txid = {}", tracked_row("o"),
                     txid_parameter);
}

// The rows of the tracked inputs of `txid_parameter` that name the output row `row` and carry the
// claim that holds it frozen: only those may release it.
std::string tracked_under_its_claim(std::string_view row, std::string_view txid_parameter) {
  // Example: a send tracks an output under claim c1, the output is released, and another build
  // freezes it under c2. The row's frozen_claim is now c2, so the send's c1 no longer matches and
  // cannot free it. Two '' do match, so claims made before ids existed can still be released.
  return fmt::format("EXISTS (SELECT 1 FROM sent_inputs s WHERE s.txid = {} AND {} AND s.claim = {}.frozen_claim)",
                     txid_parameter, tracked_row(row), row);
}

// A claim id of its own for each store: 16 bytes of the system's randomness, so that two builds of
// one process (a quote beside a payout) never share one.
std::string new_claim_id() {
  // The result is 32 hex characters, so it cannot equal the '' of rows whose claim has no id.
  std::array<std::uint8_t, 16> id;
  common::os_random().fill(id);
  return common::to_hex(id);
}

// Copies up to 32 bytes of a blob into a fixed field (a shorter blob fills the start).
void copy_prefix(common::ByteSpan blob, std::span<std::uint8_t, 32> out) {
  // Bytes beyond a short blob stay as the caller had them: 20 bytes leave out[20] to out[31]
  // untouched, and of 40 bytes the last 8 are dropped. The caller starts from a zeroed field if it
  // wants zero padding.
  std::memcpy(out.data(), blob.data(), std::min(blob.size(), out.size()));
}

// Decodes 64 hex characters of exactly 32 bytes.
bool parse_txid(std::string_view text, Hash32& out) { return common::from_hex_into(text, out).has_value(); }

// Raises `error` as the operation's error.
[[noreturn]] void refuse(common::Error error) { throw sql::Failure{std::move(error)}; }

// The value of a Result, or its error raised.
template <typename T>
T checked(common::Result<T> result) {
  // The throw leaves through every helper up to the sql::guarded or atomically call of the store's
  // method, so code that uses this has to run inside one of them.
  if (!result) refuse(std::move(result.error()));
  return std::move(*result);
}

// Each call on the row takes the next column, so these lines keep the order of kSentReadColumns;
// two text fields swapped would raise no error and simply trade values. The row is left just after
// reopened_at, where list_sends_spending_above() reads on.
SentTransaction read_sent(sql::Row& row) {
  SentTransaction sent;
  // A malformed txid ends the whole query with an error. Going on would hand out an entry under a
  // txid that is not its own, and the state updates are addressed by txid.
  if (!parse_txid(row.text(), sent.txid)) refuse(common::Error("bad txid encoding in sent_transactions"));
  sent.recipient_address = row.text();
  sent.sent_amount = row.unsigned_bits();
  sent.fee = row.unsigned_bits();
  sent.raw_tx_hex = row.text();
  sent.memo = row.text();
  sent.idempotency_key = row.text();
  sent.state = row.text();
  sent.last_error = row.text();
  sent.last_status = row.text();
  sent.created_at = row.integer();
  sent.updated_at = row.integer();
  sent.rebroadcast_at = row.integer();
  sent.rebroadcasts = row.integer();
  sent.at_once_rebroadcast_at = row.integer();
  sent.reopened_at = row.integer();
  return sent;
}

}  // namespace

// The connection and what rows are read and written with. Its methods may throw and do not open
// transactions themselves, so the store calls them inside sql::guarded, or inside atomically where
// a group of writes must stand or fall together.
struct SQLiteStore::Impl {
  sql::Connection connection;
  std::shared_ptr<const SecretProtection> protection;
  std::string address;
  // Borrowed, as the clock is: both must outlive the store. Only seal() draws on it; the claim id
  // takes the system's randomness directly, whatever source was passed in.
  common::RandomSource& random;
  common::Clock& clock;
  // Belongs to this store object and not to the database: after closing and opening again the id
  // is a new one, and release_own_claim() no longer reaches what the earlier store froze.
  const std::string claim_id = new_claim_id();

  Impl(std::unique_ptr<SQLite::Database> db, std::shared_ptr<const SecretProtection> protection, std::string address,
       common::RandomSource& random, common::Clock& clock)
      : connection(std::move(db)),
        protection(std::move(protection)),
        address(std::move(address)),
        random(random),
        clock(clock) {}

  std::int64_t now() const { return clock.now().unix_seconds(); }

  // Claims the output for this store while it is unfrozen and unspent, in one statement; whether it
  // did.
  bool claim(std::uint64_t gidx) {
    // The test and the change are one UPDATE, so of two stores after the same output only one
    // changes a row; the other finds is_frozen = 1 and gets false. False also covers an absent
    // output, a spent one, and one this store has frozen already. keep_own_claim() tells these
    // apart.
    return sql::exec(connection,
                     "UPDATE outputs SET is_frozen = 1, frozen_at = ?1, frozen_by = ?2, frozen_claim = ?3 "
                     "WHERE gidx = ?4 AND is_frozen = 0 AND is_spent = 0",
                     now(), common::this_process_identity(), claim_id, bits(gidx)) > 0;
  }

  // The stored form of a secret column: empty stays empty, anything else is sealed.
  std::string seal(std::string_view column, common::ByteSpan value) const {
    // An absent secret has to stay zero bytes long, because kUpsertOutput decides by length
    // whether to keep the stored one. If nothing were sealed into something, a rediscovery without
    // the secret would overwrite the real value.
    if (value.empty()) return {};
    return protection->seal(column, address, value, random);
  }

  // The plain form of a stored secret column; a sealed value that does not open is the error.
  common::WipedBytes open_column(std::string_view column, common::ByteSpan stored) const {
    // Values that older versions wrote plain are returned as they stand. They are not rewritten
    // here; such a column becomes sealed when put_output() next stores a value for it.
    if (!is_sealed(stored)) return common::WipedBytes(stored.begin(), stored.end());
    auto plain = checked(protection->open(column, address, stored));
    return common::WipedBytes(plain.span().begin(), plain.span().end());
  }

  // The order counts: tables first, then the columns an older file lacks, then the indexes over
  // those columns, then the repair of old values. Every step can be repeated without harm to a
  // finished database, so a run that stopped halfway is completed by the next open.
  common::Status migrate() {
    SQLite::Database& db = connection.database();
    db.exec(kSchema);
    for (const ColumnAddition& addition : kColumnAdditions) {
      if (auto added = sql::add_column_if_missing(db, addition.table, addition.column, addition.definition); !added) {
        return added;
      }
    }
    // This and the next two indexes name columns that may have been added just above. Inside
    // kSchema they would run before the columns exist in an older file, and the open would fail.
    db.exec("CREATE INDEX IF NOT EXISTS idx_sent_transactions_idempotency_key ON sent_transactions(idempotency_key)");
    db.exec("CREATE INDEX IF NOT EXISTS idx_sent_transactions_state ON sent_transactions(state)");
    // Holds only the entries that were reopened at some time. SQLite considers a partial index
    // only when the query's own condition implies the index's, so
    // list_reopened_sent_transactions_in() has to keep its `reopened_at != 0` written out.
    db.exec(
        "CREATE INDEX IF NOT EXISTS idx_sent_transactions_reopened_state ON sent_transactions(state) "
        "WHERE reopened_at != 0");
    // The newest outputs (the status report's memos) are read from this index: without it, every
    // row, blobs and all, would pass through the sort to keep twenty.
    db.exec("CREATE INDEX IF NOT EXISTS idx_outputs_height ON outputs(height, gidx)");
    // The other queries recognise an absent key image by IS NULL alone: a zero-length one would be
    // taken for a real image, so its row would get neither a learned image nor the fallback to the
    // spend secret. put_output() writes NULL itself, so later runs find nothing to change.
    db.exec("UPDATE outputs SET key_image = NULL WHERE key_image IS NOT NULL AND length(key_image) = 0");
    return {};
  }

  // Upserts one output with the keep rules of kUpsertOutput, its values in kOutputColumns' order.
  void put_output(const OwnedOutput& output) {
    // Stands in for a missing public key, so that the column holds 32 zero bytes rather than an
    // empty blob. It is static because the span returned by or_zero points at it after the lambda
    // has returned.
    static const Hash32 kZero{};
    const auto or_zero = [](const common::Bytes& key) { return key.empty() ? common::ByteSpan(kZero) : key; };
    // The sealed values are kept in locals because the statement below is given views of their
    // bytes, which must stay alive until it has run.
    const std::string shared_secret = seal(kSharedSecret, output.shared_secret);
    const std::string one_time_priv = seal(kOneTimePriv, output.one_time_priv);
    const std::string spend_secret = seal(kSpendSecret, output.murok_spend_secret);
    const std::string same_witness_seed = seal(kSameWitnessSeed, output.murok_same_witness_seed);
    const std::string masking_seed = seal(kMaskingSeed, output.murok_masking_seed);
    // For a gidx already stored, the chain's facts (txid, height, amount, public keys) are
    // replaced, while secrets, key image and memo give way only to a value that is not empty. A
    // spent mark is kept, and a spend clears the frozen mark. Example: a row spent at height 120
    // and found again as unspent with height 0 stays spent at 120, with is_frozen 0.
    sql::exec(connection, kUpsertOutput, bits(output.gidx), hex_of(output.txid), bits(output.height), output.vout,
              bits(output.amount), common::ByteSpan(output.commitment), or_zero(output.tx_pub_key),
              or_zero(output.one_time_pub_key), common::as_bytes(shared_secret), output.memo,
              common::as_bytes(one_time_priv), stored_key_image(output.key_image), output.murok_v3,
              common::ByteSpan(output.murok_asset_id), common::ByteSpan(output.murok_raw_commitment),
              common::as_bytes(spend_secret), common::as_bytes(same_witness_seed), common::as_bytes(masking_seed),
              common::ByteSpan(output.murok_encrypted_note), output.is_change, output.is_spent,
              bits(output.spent_at_height), spender_text(output.spent_by_txid), output.is_frozen);
  }

  // One row of kKeyImageSourceColumns, the spend secret opened.
  KeyImageSource read_key_image_source(sql::Row& row) const {
    // Takes three columns from where the row stands, so list_spends_from() can select more after
    // them. The secret is selected only for a version 3 output without a key image; for the rest
    // there is nothing to open. An older output without a key image gives neither.
    KeyImageSource source;
    source.gidx = row.unsigned_bits();
    source.key_image = row.bytes();
    source.spend_secret = open_column(kSpendSecret, row.blob());
    return source;
  }

  // One row of kOutputColumns, the sealed columns opened.
  OwnedOutput read_output(sql::Row& row) const {
    // The reads follow kOutputColumns one for one, and each moves the row on even when its value
    // is then ignored. One row that cannot be read or opened fails the whole listing, not just
    // that output.
    OwnedOutput output;
    output.gidx = row.unsigned_bits();
    if (!parse_txid(row.text(), output.txid))
      refuse(common::Error(fmt::format("bad txid encoding for gidx={}", output.gidx)));
    output.height = row.unsigned_bits();
    output.vout = static_cast<std::uint32_t>(row.unsigned_bits());
    output.amount = row.unsigned_bits();
    const common::ByteSpan commitment = row.blob();
    // The length is checked before the copy because the target is a fixed array: a longer blob
    // would run past its end, and a shorter one would pass for a commitment it is not.
    if (commitment.size() != output.commitment.size()) {
      refuse(common::Error(fmt::format("bad commitment length for gidx={}: {}", output.gidx, commitment.size())));
    }
    std::memcpy(output.commitment.data(), commitment.data(), commitment.size());
    output.tx_pub_key = row.bytes();
    output.one_time_pub_key = row.bytes();
    // The opened secret is a temporary that lives until the end of this statement, which is long
    // enough for the copy.
    copy_prefix(open_column(kSharedSecret, row.blob()), output.shared_secret);
    output.memo = row.text();
    output.one_time_priv = open_column(kOneTimePriv, row.blob());
    output.key_image = row.bytes();
    output.murok_v3 = row.flag();
    // The asset id is optional, so a blob of any other length, an empty one included, leaves the
    // field as it was made. The commitment above is not optional and is refused instead.
    if (const common::ByteSpan asset = row.blob(); asset.size() == 32) copy_prefix(asset, output.murok_asset_id);
    output.murok_raw_commitment = row.bytes();
    output.murok_spend_secret = open_column(kSpendSecret, row.blob());
    output.murok_same_witness_seed = open_column(kSameWitnessSeed, row.blob());
    output.murok_masking_seed = open_column(kMaskingSeed, row.blob());
    output.murok_encrypted_note = row.bytes();
    output.is_change = row.flag();
    output.is_spent = row.flag();
    output.spent_at_height = row.unsigned_bits();
    // An output without a spender is stored with '', which does not parse as a txid; the field
    // then keeps its initial value. Unlike the output's own txid, this is no reason to fail.
    if (Hash32 spender{}; parse_txid(row.text(), spender)) output.spent_by_txid = spender;
    output.is_frozen = row.flag();
    return output;
  }

  // The outputs `where_and_order` selects with `values` bound to its parameters, at most `limit`
  // of them when limit > 0.
  template <typename... Values>
  std::vector<OwnedOutput> list_outputs(std::string_view where_and_order, int limit, const Values&... values) {
    // A negative LIMIT is none, so that every listing is one statement text, prepared once.
    return sql::query_all(
        connection, fmt::format("SELECT {} FROM outputs {} LIMIT ?", kOutputColumns, where_and_order),
        [this](sql::Row& row) { return read_output(row); }, values..., limit > 0 ? limit : -1);
  }

  // The value stored under `key`, if any.
  std::optional<common::Bytes> metadata(std::string_view key) {
    return sql::query_one(
        connection, "SELECT v FROM metadata WHERE k = ?1", [](sql::Row& row) { return row.bytes(); }, key);
  }

  void put_metadata(std::string_view key, common::ByteSpan value) {
    sql::exec(connection, "INSERT OR REPLACE INTO metadata (k, v) VALUES (?1, ?2)", key, value);
  }

  // Deletes outputs at or above `height`, the checkpoint and the scan anchor. REQUIRES: in a transaction.
  void reset_from_height(std::uint64_t height) {
    // Frozen and spent marks go with the deleted rows. The sent_inputs rows stay, and
    // tracked_row() ties them to the outputs again by key image once a scan has found those, even
    // under another gidx.
    sql::exec(connection, "DELETE FROM outputs WHERE height >= ?1", bits(height));
    // The rescan mark and the settled spends height are not touched: begin_rescan() has written
    // its mark by the time it calls this, and deleting it here would lose it.
    sql::exec(connection,
              "DELETE FROM metadata WHERE k IN ('sync_checkpoint', 'last_scanned_height', 'sync_scan_anchor')");
  }

  void put_checkpoint(const SyncCheckpoint& checkpoint) {
    // Offsets: height at 0, output count at 8, block hash at 16. get_checkpoint() reads the same
    // ones, so both change together. A height of 258 is stored as the bytes 2, 1 and six zeros.
    std::array<std::uint8_t, kCheckpointBytes> value;
    common::store_le64(value.data(), checkpoint.height);
    common::store_le64(value.data() + 8, checkpoint.cumulative_output_count);
    std::memcpy(value.data() + 16, checkpoint.block_hash.data(), 32);
    put_metadata(kCheckpointKey, value);
  }
};

SQLiteStore::SQLiteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can destroy an Impl only where the type is complete.
SQLiteStore::~SQLiteStore() = default;

// Opens the file, builds the Impl around it and migrates; a store is handed out only when all of
// that has worked. A null `random` means the system's randomness, while a given source has to
// outlive the store, as does the clock.
common::Result<std::unique_ptr<SQLiteStore>> SQLiteStore::open(const std::filesystem::path& path,
                                                               std::shared_ptr<const SecretProtection> protection,
                                                               std::string address, common::RandomSource* random,
                                                               common::Clock& clock) {
  // 16 KiB pages hold an output row (notes and commitments of several KiB) with fewer overflow
  // pages; the size applies to new databases only.
  // The file holds amounts, key images and raw transactions: only its owner reads it.
  const auto refused = [&](common::Error cause) {
    // Asked before the next line moves `cause` away. The mark lets a caller tell a database held
    // by another process, where trying again makes sense, from one that cannot be opened.
    const bool busy = cause.is(sql::kBusyError);
    common::Error error = common::Error::wrap(fmt::format("open {}", path.string()), std::move(cause));
    return common::fail(busy ? common::Error::marked(kDatabaseHeldError, std::move(error)) : std::move(error));
  };
  auto db = sql::open_database(path, {.page_size = 16384, .create_mode = 0600});
  if (!db) return refused(std::move(db.error()));
  auto impl = std::make_unique<Impl>(std::move(*db), std::move(protection), std::move(address),
                                     random != nullptr ? *random : common::os_random(), clock);
  // The migration writes, so it is where another process's write lock keeps the open out.
  if (auto migrated = sql::guarded([&] { return impl->migrate(); }); !migrated) return refused(migrated.error());
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(impl)));
}

common::Status SQLiteStore::atomically(const std::function<common::Status()>& body) {
  return impl_->connection.atomically(body);
}

common::Status SQLiteStore::put_discovered(const std::vector<OwnedOutput>& outputs) {
  return impl_->connection.atomically([&]() -> common::Status {
    for (const OwnedOutput& output : outputs) impl_->put_output(output);
    return {};
  });
}

common::Result<std::optional<OwnedOutput>> SQLiteStore::get_by_gidx(std::uint64_t gidx) {
  return sql::guarded([&]() -> common::Result<std::optional<OwnedOutput>> {
    // The LIMIT parameter in list_outputs() has no number, and SQLite gives it the one after the
    // highest so far: here the gidx is ?1 and the limit ?2. No row is an empty optional, not an
    // error.
    auto rows = impl_->list_outputs("WHERE gidx = ?1", 1, bits(gidx));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_spendable() {
  return sql::guarded([&]() -> common::Result<std::vector<OwnedOutput>> {
    // A limit of 0 asks for all. The list reserves nothing: another store may freeze one of these
    // outputs right afterwards, so a build still has to win each one with mark_frozen().
    return impl_->list_outputs("WHERE is_spent = 0 AND is_frozen = 0 ORDER BY gidx ASC", 0);
  });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_frozen() {
  return sql::guarded([&]() -> common::Result<std::vector<OwnedOutput>> {
    // Both conditions are needed: mark_key_image_spent() leaves is_frozen as it was, so a spent
    // row may still carry it.
    return impl_->list_outputs("WHERE is_frozen = 1 AND is_spent = 0 ORDER BY gidx ASC", 0);
  });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_recent_outputs(int limit) {
  return sql::guarded([&]() -> common::Result<std::vector<OwnedOutput>> {
    // The gidx orders the outputs of one height, which makes the result repeatable, and the two
    // together are idx_outputs_height read backwards.
    return impl_->list_outputs("ORDER BY height DESC, gidx DESC", limit);
  });
}

// Decides in SQL, by lengths alone, whether an output has what a spend needs, so no sealed value
// is opened; list_outputs() would open up to five for each row. For every secret two lengths
// count, the plain size and sealed_size() of it. A NULL column makes the expression something
// other than 1.
common::Result<std::vector<OutputSummary>> SQLiteStore::list_unspent_summaries(const SpendMaterialSizes& sizes) {
  return sql::guarded([&]() -> common::Result<std::vector<OutputSummary>> {
    // A secret column is complete as a plain value of its size (older versions) or sealed from one.
    return sql::query_all(
        impl_->connection,
        "SELECT gidx, amount, is_frozen, murok_v3 = 1 AND length(murok_raw_commitment) = ?1 AND "
        "length(murok_spend_secret) IN (?2, ?3) AND length(murok_same_witness_seed) IN (?4, ?5) "
        "AND length(murok_masking_seed) IN (?6, ?7) "
        "FROM outputs WHERE is_spent = 0 ORDER BY gidx ASC",
        [](sql::Row& row) {
          // The elements of a braced initialiser are evaluated from left to right, so these reads
          // follow the SELECT's columns. Passed as arguments of a function call, they would have
          // no fixed order.
          return OutputSummary{.gidx = row.unsigned_bits(),
                               .amount = row.unsigned_bits(),
                               .is_frozen = row.flag(),
                               .complete = row.flag()};
        },
        bits(sizes.raw_commitment), bits(sizes.spend_secret), bits(sealed_size(sizes.spend_secret)),
        bits(sizes.same_witness_seed), bits(sealed_size(sizes.same_witness_seed)), bits(sizes.masking_seed),
        bits(sealed_size(sizes.masking_seed)));
  });
}

common::Status SQLiteStore::mark_frozen(std::uint64_t gidx) {
  return sql::guarded([&]() -> common::Status {
    // Fails for an absent, spent or frozen output, and so also when this same store calls it a
    // second time; to confirm a claim already made there is keep_own_claim(). The text names the
    // gidx, while the cause stays kOutputNotClaimableError for callers to test for.
    if (!impl_->claim(gidx)) {
      return common::fail(common::Error::with_cause(fmt::format("{}: gidx={}", kOutputNotClaimableError.text(), gidx),
                                                    kOutputNotClaimableError));
    }
    return {};
  });
}

common::Status SQLiteStore::release_own_claim(std::uint64_t gidx) {
  return sql::guarded([&]() -> common::Status {
    // The comparison with frozen_claim limits this to what this store froze. Matching no row is no
    // error, so a second release, or one after another build has taken the output, does nothing.
    // The frozen_at, frozen_by and frozen_claim of a released row keep their old values and have
    // meaning only while is_frozen = 1.
    sql::exec(impl_->connection,
              "UPDATE outputs SET is_frozen = 0 WHERE gidx = ?1 AND is_spent = 0 AND frozen_claim = ?2", bits(gidx),
              impl_->claim_id);
    return {};
  });
}

const std::string& SQLiteStore::claim_id() const { return impl_->claim_id; }

common::Result<OwnClaimCheck> SQLiteStore::keep_own_claim(std::uint64_t gidx) {
  return sql::guarded([&]() -> common::Result<OwnClaimCheck> {
    // Cleared by another writer while the output is still free: claimed again, in one statement.
    (void)impl_->claim(gidx);
    struct Row {
      bool spent = false;
      FrozenClaim claim;
      std::optional<std::string> txid;
    };
    // Read after the attempt to claim, so a claim won just now shows up as this store's own. The
    // inner SELECT names a send that tracks the output under the very claim holding it, the lowest
    // txid if there are several, and is NULL if there is none.
    const std::optional<Row> row = sql::query_one(
        impl_->connection,
        fmt::format("SELECT o.is_spent, o.frozen_at, o.frozen_by, o.frozen_claim, "
                    "(SELECT s.txid FROM sent_inputs s WHERE {} AND s.claim = o.frozen_claim ORDER BY s.txid LIMIT 1) "
                    "FROM outputs o WHERE o.gidx = ?1",
                    tracked_row("o")),
        [&](sql::Row& r) {
          Row read;
          read.spent = r.flag();
          read.claim.gidx = gidx;
          read.claim.claimed_at = r.integer();
          read.claim.claimant = r.text();
          read.claim.claim_id = r.text();
          read.txid = r.text_or_null();
          return read;
        },
        bits(gidx));
    if (!row) return OwnClaimCheck{.standing = OwnClaimCheck::Standing::absent};
    // Comes before the comparison of ids because a spend clears is_frozen but leaves frozen_claim:
    // a spent output may still show this store's id and would otherwise pass for held.
    if (row->spent) return OwnClaimCheck{.standing = OwnClaimCheck::Standing::spent};
    if (row->claim.claim_id == impl_->claim_id) return OwnClaimCheck{};
    // The holder's journal list stays empty here; only list_frozen_claims() fills it. The one send
    // known at this point goes into holder_txid.
    OwnClaimCheck check{.standing = OwnClaimCheck::Standing::held_by_another, .holder = row->claim};
    if (Hash32 txid{}; row->txid && parse_txid(*row->txid, txid)) check.holder_txid = txid;
    return check;
  });
}

common::Result<std::int64_t> SQLiteStore::mark_key_image_spent(common::ByteSpan key_image, const Hash32& txid,
                                                               std::uint64_t height) {
  return sql::guarded([&]() -> common::Result<std::int64_t> {
    // Also rewrites height and spender of a row that is spent already, where record_chain_spends()
    // leaves such a row alone. The result is 0 when no output holds the key image and at most 1
    // otherwise, as the column is unique.
    return sql::exec(impl_->connection,
                     "UPDATE outputs SET is_spent = 1, spent_at_height = ?1, spent_by_txid = ?2 WHERE key_image = ?3",
                     bits(height), hex_of(txid), key_image);
  });
}

common::Result<std::vector<KeyImageSource>> SQLiteStore::list_unspent_key_images() {
  // Frozen outputs are included: the inputs of a send stay frozen until their spend is recorded,
  // so leaving them out would hide the very spends that are awaited. An entry may come without key
  // image and without secret, which callers have to expect.
  return sql::guarded([&]() -> common::Result<std::vector<KeyImageSource>> {
    return sql::query_all(
        impl_->connection,
        fmt::format("SELECT {} FROM outputs WHERE is_spent = 0 ORDER BY gidx ASC", kKeyImageSourceColumns),
        [&](sql::Row& row) { return impl_->read_key_image_source(row); });
  });
}

common::Result<std::int64_t> SQLiteStore::record_chain_spends(const std::vector<OutputKeyImage>& learned,
                                                              const std::vector<ChainSpend>& spends) {
  // Counted outside the transaction's body but returned only once the transaction has succeeded;
  // after a failure the error is returned and the count dropped.
  std::int64_t marked = 0;
  auto status = impl_->connection.atomically([&]() -> common::Status {
    // Fills in key images worked out since the output was stored. An image already there is not
    // replaced, and one that another row holds is skipped, because the unique index would
    // otherwise fail the whole batch, spends included.
    for (const OutputKeyImage& row : learned) {
      sql::exec(impl_->connection,
                "UPDATE outputs SET key_image = ?1 WHERE gidx = ?2 AND key_image IS NULL "
                "AND NOT EXISTS (SELECT 1 FROM outputs WHERE key_image = ?1)",
                common::ByteSpan(row.key_image), bits(row.gidx));
    }
    for (const ChainSpend& spend : spends) {
      // A height of 0 means that it is not known and leaves the stored one alone. Rows already
      // spent are passed over, so the first recorded spender stays and a spend given twice counts
      // once.
      marked += sql::exec(impl_->connection,
                          "UPDATE outputs SET is_spent = 1, spent_at_height = CASE WHEN ?1 > 0 THEN ?1 "
                          "ELSE spent_at_height END, spent_by_txid = ?2, is_frozen = 0 "
                          "WHERE gidx = ?3 AND is_spent = 0",
                          bits(spend.height), spender_text(spend.txid), bits(spend.gidx));
    }
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return marked;
}

common::Result<std::vector<RecordedSpend>> SQLiteStore::list_spends_from(std::uint64_t height) {
  return sql::guarded([&]() -> common::Result<std::vector<RecordedSpend>> {
    // A spend stored with height 0 could lie anywhere, so it is listed for every start height.
    // Example: from 100, spends at 100, 130 and 0 are listed and one at 99 is not.
    return sql::query_all(
        impl_->connection,
        fmt::format("SELECT {}, spent_at_height, spent_by_txid FROM outputs "
                    "WHERE is_spent = 1 AND (spent_at_height >= ?1 OR spent_at_height = 0) ORDER BY gidx ASC",
                    kKeyImageSourceColumns),
        [&](sql::Row& row) {
          RecordedSpend spend;
          spend.output = impl_->read_key_image_source(row);
          spend.height = row.unsigned_bits();
          if (Hash32 spender{}; parse_txid(row.text(), spender)) spend.txid = spender;
          return spend;
        },
        bits(height));
  });
}

common::Result<std::int64_t> SQLiteStore::take_back_spends(const std::vector<std::uint64_t>& gidxs) {
  std::int64_t taken_back = 0;
  auto status = impl_->connection.atomically([&]() -> common::Status {
    // Only rows marked spent change and count. is_frozen is not set again: where recording the
    // spend cleared it, the output is free to be chosen from here on, until hold_tracked_input()
    // freezes it for the send that tracks it.
    for (std::uint64_t gidx : gidxs) {
      taken_back += sql::exec(impl_->connection,
                              "UPDATE outputs SET is_spent = 0, spent_at_height = 0, spent_by_txid = '' "
                              "WHERE gidx = ?1 AND is_spent = 1",
                              bits(gidx));
    }
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return taken_back;
}

common::Result<std::vector<std::uint64_t>> SQLiteStore::absent_gidxs(const std::vector<std::uint64_t>& gidxs) {
  return sql::guarded([&]() -> common::Result<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> absent;
    // The answer keeps the order of the question, and an absent gidx asked for twice is returned
    // twice.
    for (std::uint64_t gidx : gidxs) {
      const bool held =
          sql::query_one(
              impl_->connection, "SELECT 1 FROM outputs WHERE gidx = ?1", [](sql::Row&) { return true; }, bits(gidx))
              .has_value();
      if (!held) absent.push_back(gidx);
    }
    return absent;
  });
}

common::Status SQLiteStore::delete_outputs(const std::vector<std::uint64_t>& gidxs) {
  return impl_->connection.atomically([&]() -> common::Status {
    // A gidx without a row is passed over. The sends' sent_inputs rows stay, so an output found
    // again later is still recognised as their input.
    for (std::uint64_t gidx : gidxs) sql::exec(impl_->connection, "DELETE FROM outputs WHERE gidx = ?1", bits(gidx));
    return {};
  });
}

common::Status SQLiteStore::reset_from_height(std::uint64_t height) {
  // Outputs and scan progress have to go together: with the old checkpoint left in place, the next
  // scan would start above the deleted outputs and not find them again.
  return impl_->connection.atomically([&]() -> common::Status {
    impl_->reset_from_height(height);
    return {};
  });
}

common::Status SQLiteStore::begin_rescan(std::uint64_t from_height, std::uint64_t start_gidx) {
  return impl_->connection.atomically([&]() -> common::Status {
    std::array<std::uint8_t, 8> mark;
    common::store_le64(mark.data(), from_height);
    // Mark, deletion and new checkpoint are one transaction, so an interruption leaves either the
    // old state or a rescan that get_rescan_mark() reports.
    impl_->put_metadata(kRescanKey, mark);
    impl_->reset_from_height(from_height);
    // Has to follow the reset, which deletes the stored checkpoint. The block hash is not given
    // here and keeps its initial value.
    impl_->put_checkpoint({.height = from_height, .cumulative_output_count = start_gidx});
    return {};
  });
}

common::Result<std::optional<std::uint64_t>> SQLiteStore::get_rescan_mark() {
  return sql::guarded([&]() -> common::Result<std::optional<std::uint64_t>> {
    const auto value = impl_->metadata(kRescanKey);
    if (!value) return std::nullopt;
    // An error rather than an empty optional, since that would report an unfinished rescan as none
    // at all.
    if (value->size() != 8) return common::fail("bad rescan mark length: {}", value->size());
    return common::load_le64(value->data());
  });
}

common::Status SQLiteStore::finish_rescan() {
  return sql::guarded([&]() -> common::Status {
    // The absence of the mark is what says that the outputs are complete, so this belongs after
    // the rescan's last outputs and checkpoint are stored. Without a mark it changes nothing and
    // succeeds.
    sql::exec(impl_->connection, "DELETE FROM metadata WHERE k = ?1", kRescanKey);
    return {};
  });
}

common::Result<std::vector<FrozenClaim>> SQLiteStore::list_frozen_claims() {
  return sql::guarded([&]() -> common::Result<std::vector<FrozenClaim>> {
    // One row per claim and journal entry tracking it (none: a NULL txid), in claim order.
    struct Row {
      FrozenClaim claim;
      std::optional<std::string> txid;
      std::string state;
    };
    // The left joins keep claims that no send tracks. Example: output 5 is tracked by sends a and
    // b, and output 8 by none. The rows are (5, a), (5, b) and (8, NULL), which become two claims
    // with journals of two entries and none. A tracking send is listed whatever claim it recorded;
    // s.claim is not compared here.
    const std::vector<Row> rows =
        sql::query_all(impl_->connection,
                       fmt::format("SELECT o.gidx, o.frozen_at, o.frozen_by, o.frozen_claim, t.txid, t.state "
                                   "FROM outputs o "
                                   "LEFT JOIN sent_inputs s ON {} LEFT JOIN sent_transactions t ON t.txid = s.txid "
                                   "WHERE o.is_frozen = 1 AND o.is_spent = 0 ORDER BY o.gidx ASC, t.txid ASC",
                                   tracked_row("o")),
                       [](sql::Row& row) {
                         return Row{.claim = {.gidx = row.unsigned_bits(),
                                              .claimed_at = row.integer(),
                                              .claimant = row.text(),
                                              .claim_id = row.text(),
                                              .journal = {}},
                                    .txid = row.text_or_null(),
                                    .state = row.text()};
                       });
    std::vector<FrozenClaim> claims;
    for (const Row& row : rows) {
      // Looking at the last claim is enough because the rows are ordered by gidx, which puts those
      // of one output next to each other. Without that order an output could appear as several
      // claims.
      if (claims.empty() || claims.back().gidx != row.claim.gidx) claims.push_back(row.claim);
      // NULL when no send tracks the output, and also when one does but its txid has no journal
      // entry.
      if (!row.txid) continue;
      Hash32 txid{};
      if (!parse_txid(*row.txid, txid)) return common::fail("bad txid encoding in sent_transactions");
      claims.back().journal.push_back({txid, row.state});
    }
    return claims;
  });
}

common::Result<bool> SQLiteStore::release_claim(const FrozenClaim& claim) {
  return sql::guarded([&]() -> common::Result<bool> {
    // Releases the claim only as the caller saw it. If it was released and the output taken anew
    // since the listing, the time, the claimant or the id differs, no row matches and the result
    // is false. For old claims, whose id is '', the time and the claimant make the difference.
    return sql::exec(impl_->connection,
                     "UPDATE outputs SET is_frozen = 0 WHERE gidx = ?1 AND is_frozen = 1 AND is_spent = 0 "
                     "AND frozen_at = ?2 AND frozen_by = ?3 AND frozen_claim = ?4",
                     bits(claim.gidx), claim.claimed_at, claim.claimant, claim.claim_id) > 0;
  });
}

common::Status SQLiteStore::put_sent_transaction(const SentTransaction& sent) {
  return sql::guarded([&]() -> common::Status {
    // Zero means not given: updated_at becomes the current time and created_at takes updated_at.
    // With the clock at 1000, an entry with neither gets 1000 for both, and one that brings
    // created_at 900 keeps it and gets updated_at 1000.
    const std::int64_t updated_at = sent.updated_at != 0 ? sent.updated_at : impl_->now();
    const std::int64_t created_at = sent.created_at != 0 ? sent.created_at : updated_at;
    // REPLACE removes an existing row of this txid and inserts a new one, so the columns outside
    // kSentColumns (the rebroadcast and reopen ones) go back to 0. To change an entry and keep
    // them, use the update methods below. The state 'built' is filled in here because a bound ''
    // would be stored as it is, without the column's default.
    sql::exec(impl_->connection,
              fmt::format("INSERT OR REPLACE INTO sent_transactions ({}) VALUES "
                          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                          kSentColumns),
              hex_of(sent.txid), sent.recipient_address, bits(sent.sent_amount), bits(sent.fee), sent.raw_tx_hex,
              sent.memo, sent.idempotency_key, sent.state.empty() ? std::string("built") : sent.state, sent.last_error,
              sent.last_status, created_at, updated_at);
    return {};
  });
}

common::Status SQLiteStore::update_sent_transaction_state(const Hash32& txid, std::string_view state,
                                                          std::string_view last_status, std::string_view last_error) {
  return sql::guarded([&]() -> common::Status {
    // Status and error are both overwritten, so an empty one clears what was there. An unknown
    // txid changes nothing and still succeeds; is_known_sent_tx() can tell.
    sql::exec(impl_->connection,
              "UPDATE sent_transactions SET state = ?1, last_status = ?2, last_error = ?3, updated_at = ?4 "
              "WHERE txid = ?5",
              state, last_status, last_error, impl_->now(), hex_of(txid));
    return {};
  });
}

common::Status SQLiteStore::reopen_sent_transaction(const Hash32& txid, std::string_view state,
                                                    std::string_view last_error) {
  return sql::guarded([&]() -> common::Status {
    // One clock reading serves both times. reopened_at is not cleared when the state moves on, so
    // an entry once reopened can still be found as such after it is confirmed again. last_status
    // is left alone.
    sql::exec(impl_->connection,
              "UPDATE sent_transactions SET state = ?1, last_error = ?2, reopened_at = ?3, updated_at = ?3 "
              "WHERE txid = ?4",
              state, last_error, impl_->now(), hex_of(txid));
    return {};
  });
}

common::Status SQLiteStore::note_rebroadcast(const Hash32& txid, std::string_view last_error, bool at_once) {
  return sql::guarded([&]() -> common::Status {
    // The count is raised inside the statement, so two writers cannot both start from the same old
    // number. Example: a rebroadcast at 500 with at_once sets both times to 500; a later one at
    // 800 without it leaves rebroadcast_at 800, at_once_rebroadcast_at 500 and a count two higher
    // than before.
    sql::exec(impl_->connection,
              "UPDATE sent_transactions SET rebroadcast_at = ?1, rebroadcasts = rebroadcasts + 1, "
              "at_once_rebroadcast_at = CASE WHEN ?4 THEN ?1 ELSE at_once_rebroadcast_at END, "
              "last_error = ?2, updated_at = ?1 WHERE txid = ?3",
              impl_->now(), last_error, hex_of(txid), at_once);
    return {};
  });
}

common::Result<bool> SQLiteStore::is_known_sent_tx(const Hash32& txid) {
  return sql::guarded([&]() -> common::Result<bool> {
    return sql::query_one(
               impl_->connection, "SELECT 1 FROM sent_transactions WHERE txid = ?1 LIMIT 1",
               [](sql::Row&) { return true; }, hex_of(txid))
        .has_value();
  });
}

common::Result<std::optional<SentTransaction>> SQLiteStore::find_sent_transaction(const Hash32& txid) {
  return sql::guarded([&]() -> common::Result<std::optional<SentTransaction>> {
    return sql::query_one(impl_->connection,
                          fmt::format("SELECT {} FROM sent_transactions WHERE txid = ?1", kSentReadColumns), read_sent,
                          hex_of(txid));
  });
}

common::Result<std::optional<SentTransaction>> SQLiteStore::find_sent_transaction_by_idempotency_key(
    std::string_view key) {
  const std::string_view trimmed = common::trim_space(key);
  // Entries sent without a key hold '', so a search for it would return some unrelated send as the
  // one already made.
  if (trimmed.empty()) return std::nullopt;
  return sql::guarded([&]() -> common::Result<std::optional<SentTransaction>> {
    // The index on the key is not unique, so several entries may share one; the one updated last
    // is taken. The stored key is compared exactly as it was written.
    return sql::query_one(impl_->connection,
                          fmt::format("SELECT {} FROM sent_transactions WHERE idempotency_key = ?1 "
                                      "ORDER BY updated_at DESC LIMIT 1",
                                      kSentReadColumns),
                          read_sent, trimmed);
  });
}

common::Result<std::vector<SentTransaction>> SQLiteStore::list_sent_transactions(
    int limit, const std::optional<StaleSentFilter>& hide) {
  return sql::guarded([&]() -> common::Result<std::vector<SentTransaction>> {
    // A negative LIMIT is none.
    const int rows = limit > 0 ? limit : -1;
    if (!hide) {
      return sql::query_all(
          impl_->connection,
          fmt::format("SELECT {} FROM sent_transactions ORDER BY updated_at DESC LIMIT ?1", kSentReadColumns),
          read_sent, rows);
    }
    // An entry is hidden only if both conditions hold. With state 'built' and created_until 1000,
    // a 'built' entry from 900 is hidden, while one from 1001 is listed, as is an entry of another
    // state from 900. The limit counts what remains after hiding.
    return sql::query_all(impl_->connection,
                          fmt::format("SELECT {} FROM sent_transactions WHERE NOT (state = ?1 AND created_at <= ?2) "
                                      "ORDER BY updated_at DESC LIMIT ?3",
                                      kSentReadColumns),
                          read_sent, hide->state, hide->created_until, rows);
  });
}

common::Result<std::vector<SentTransaction>> SQLiteStore::list_sent_transactions_in(
    std::span<const std::string_view> states) {
  // No states select no entries, so the database is not asked.
  if (states.empty()) return std::vector<SentTransaction>{};
  return sql::guarded([&]() -> common::Result<std::vector<SentTransaction>> {
    std::string placeholders;
    // Two states give "?1, ?2". Only placeholders go into the SQL text; the states themselves are
    // bound below.
    for (std::size_t i = 1; i <= states.size(); ++i) placeholders += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
    sql::Prepared statement(impl_->connection,
                            fmt::format("SELECT {} FROM sent_transactions WHERE state IN ({}) ORDER BY updated_at DESC",
                                        kSentReadColumns, placeholders));
    // SQLite numbers parameters from 1, the span starts at 0.
    for (std::size_t i = 0; i < states.size(); ++i) sql::bind_one(*statement, static_cast<int>(i + 1), states[i]);
    std::vector<SentTransaction> entries;
    while (statement->executeStep()) {
      sql::Row row(*statement);
      entries.push_back(read_sent(row));
    }
    return entries;
  });
}

common::Result<std::vector<SentTransaction>> SQLiteStore::list_reopened_sent_transactions_in(std::string_view state) {
  return sql::guarded([&]() -> common::Result<std::vector<SentTransaction>> {
    return sql::query_all(impl_->connection,
                          fmt::format("SELECT {} FROM sent_transactions WHERE state = ?1 AND reopened_at != 0 "
                                      "ORDER BY updated_at DESC",
                                      kSentReadColumns),
                          read_sent, state);
  });
}

common::Status SQLiteStore::record_sent_inputs(const Hash32& txid, const std::vector<OwnedOutput>& inputs) {
  if (inputs.empty()) return {};
  const std::string txid_hex = hex_of(txid);
  return impl_->connection.atomically([&]() -> common::Status {
    for (const OwnedOutput& input : inputs) {
      // Tracks each input under this store's claim id, so it has to be called on the store that
      // froze the inputs; under another id clear_tracked_inputs_frozen() would not release them.
      // The key image is recorded to find the output again if its gidx changes. Recording the same
      // input again replaces its row, claim included.
      sql::exec(impl_->connection,
                "INSERT OR REPLACE INTO sent_inputs (txid, gidx, key_image, claim) VALUES (?1, ?2, ?3, ?4)", txid_hex,
                bits(input.gidx), stored_key_image(input.key_image), impl_->claim_id);
    }
    return {};
  });
}

common::Result<std::vector<OwnedOutput>> SQLiteStore::list_tracked_inputs(const Hash32& txid) {
  return sql::guarded([&]() -> common::Result<std::vector<OwnedOutput>> {
    // The left join keeps an input whose output is not stored: it comes back with its recorded
    // gidx and amount 0. An output that moved from gidx 7 to 9 is returned as 9. Only gidx,
    // amount, key image and is_frozen are filled in, so these are not complete outputs to spend
    // from.
    return sql::query_all(
        impl_->connection,
        fmt::format("SELECT COALESCE(o.gidx, s.gidx) AS g, COALESCE(o.amount, 0), s.key_image FROM sent_inputs s "
                    "LEFT JOIN outputs o ON {} WHERE s.txid = ?1 ORDER BY g ASC",
                    tracked_row("o")),
        [](sql::Row& row) {
          OwnedOutput input;
          input.gidx = row.unsigned_bits();
          input.amount = row.unsigned_bits();
          input.key_image = row.bytes();
          // Set for every input and not read from the row, so it does not tell whether the output
          // is frozen at present.
          input.is_frozen = true;
          return input;
        },
        hex_of(txid));
  });
}

common::Result<std::int64_t> SQLiteStore::mark_tracked_inputs_spent(const Hash32& txid, std::uint64_t height) {
  return sql::guarded([&]() -> common::Result<std::int64_t> {
    // ?2 is used twice, as the spender to store and as the send whose inputs are looked up. A
    // height of 0 keeps a known one: a row at 90 stays at 90, while a height of 120 replaces it.
    // Rows already spent are included, so their spender is overwritten and they count in the
    // result.
    return sql::exec(impl_->connection,
                     fmt::format("UPDATE outputs SET is_spent = 1, spent_at_height = CASE WHEN ?1 > 0 THEN ?1 "
                                 "WHEN spent_at_height > 0 THEN spent_at_height ELSE 0 END, spent_by_txid = ?2, "
                                 "is_frozen = 0 WHERE gidx IN ({})",
                                 tracked_gidxs("?2")),
                     bits(height), hex_of(txid));
  });
}

common::Result<std::int64_t> SQLiteStore::clear_tracked_inputs_frozen(const Hash32& txid) {
  return sql::guarded([&]() -> common::Result<std::int64_t> {
    // An input that another build has frozen since stays frozen, because its claim no longer
    // matches the one recorded for this send. The sent_inputs rows remain, so hold_tracked_input()
    // can freeze the outputs again.
    return sql::exec(impl_->connection,
                     fmt::format("UPDATE outputs SET is_frozen = 0 WHERE is_spent = 0 AND is_frozen = 1 AND {}",
                                 tracked_under_its_claim("outputs", "?1")),
                     hex_of(txid));
  });
}

common::Status SQLiteStore::hold_tracked_input(const Hash32& txid, std::uint64_t gidx) {
  return sql::guarded([&]() -> common::Status {
    const std::string tracking = fmt::format("FROM sent_inputs s WHERE s.txid = ?1 AND {}", tracked_row("outputs"));
    // The output is frozen under the claim the send recorded, not under this store's id, so that
    // clear_tracked_inputs_frozen() can release it later. EXISTS limits this to outputs the send
    // tracks; without it the claim would be NULL, which the column does not accept. An output that
    // is frozen, spent or untracked is left as it is, without an error.
    sql::exec(impl_->connection,
              fmt::format("UPDATE outputs SET is_frozen = 1, frozen_at = ?2, frozen_by = ?3, "
                          "frozen_claim = (SELECT s.claim {0} ORDER BY s.gidx LIMIT 1) "
                          "WHERE gidx = ?4 AND is_frozen = 0 AND is_spent = 0 AND EXISTS (SELECT 1 {0})",
                          tracking),
              hex_of(txid), impl_->now(), common::this_process_identity(), bits(gidx));
    return {};
  });
}

common::Result<std::vector<std::uint64_t>> SQLiteStore::list_tracked_rows(const Hash32& txid) {
  return sql::guarded([&]() -> common::Result<std::vector<std::uint64_t>> {
    // Gives the gidx where each output stands now. Inputs whose output is not stored are missing
    // here, while list_tracked_inputs() still lists them, so the two results may differ in length.
    return sql::query_all(
        impl_->connection, tracked_gidxs("?1") + " ORDER BY o.gidx ASC",
        [](sql::Row& row) { return row.unsigned_bits(); }, hex_of(txid));
  });
}

common::Result<std::vector<ChainSpend>> SQLiteStore::list_tracked_spends(const Hash32& txid) {
  return sql::guarded([&]() -> common::Result<std::vector<ChainSpend>> {
    // The spender given is the recorded one and need not be `txid`: an input of this send may have
    // been spent by another transaction, and comparing the two is up to the caller.
    return sql::query_all(
        impl_->connection,
        fmt::format("SELECT o.gidx, o.spent_at_height, o.spent_by_txid FROM sent_inputs s JOIN outputs o ON {} "
                    "WHERE s.txid = ?1 AND o.is_spent = 1 ORDER BY o.gidx ASC",
                    tracked_row("o")),
        [](sql::Row& row) {
          ChainSpend spend;
          spend.gidx = row.unsigned_bits();
          spend.height = row.unsigned_bits();
          if (Hash32 spender{}; parse_txid(row.text(), spender)) spend.txid = spender;
          return spend;
        },
        hex_of(txid));
  });
}

common::Result<std::vector<SentTransaction>> SQLiteStore::list_sends_spending(const std::vector<std::uint64_t>& gidxs) {
  return sql::guarded([&]() -> common::Result<std::vector<SentTransaction>> {
    // Keyed by txid, so a send that spends several of the outputs is kept once, and the result
    // comes in txid order.
    std::map<std::string, SentTransaction> spenders;
    // Finds a send in two ways: as the recorded spender, or as one that tracks the output as its
    // input. The second also finds a send whose input was spent by some other transaction.
    const std::string query = fmt::format(
        "SELECT {} FROM sent_transactions WHERE txid IN ("
        "SELECT spent_by_txid FROM outputs WHERE gidx = ?1 AND is_spent = 1 UNION "
        "SELECT s.txid FROM sent_inputs s JOIN outputs o ON {} WHERE o.gidx = ?1 AND o.is_spent = 1)",
        kSentReadColumns, tracked_row("o"));
    for (std::uint64_t gidx : gidxs) {
      std::vector<SentTransaction> found = sql::query_all(impl_->connection, query, read_sent, bits(gidx));
      for (SentTransaction& entry : found) spenders.emplace(hex_of(entry.txid), std::move(entry));
    }
    std::vector<SentTransaction> listed;
    for (auto& [txid, entry] : spenders) listed.push_back(std::move(entry));
    return listed;
  });
}

common::Result<std::vector<SpendingSend>> SQLiteStore::list_sends_spending_above(std::uint64_t height) {
  return sql::guarded([&]() -> common::Result<std::vector<SpendingSend>> {
    // One entry for each send, with the highest height among its spends: inputs at 105 and 108
    // give 108. Spenders that are not in the journal fall out of the join, and a spend stored with
    // height 0 is left out even when `height` is 0.
    return sql::query_all(
        impl_->connection,
        fmt::format("SELECT {}, spent.spent_height FROM sent_transactions s JOIN ("
                    "SELECT spent_by_txid AS spender, MAX(spent_at_height) AS spent_height "
                    "FROM outputs WHERE spent_at_height > ?1 AND is_spent = 1 GROUP BY spent_by_txid"
                    ") spent ON spent.spender = s.txid ORDER BY spent.spent_height, s.txid",
                    kSentReadColumns),
        [](sql::Row& row) {
          // The height is the column after those read_sent() takes, so it can only be read once
          // read_sent() is done.
          SpendingSend send{.entry = read_sent(row), .height = 0};
          send.height = row.unsigned_bits();
          return send;
        },
        bits(height));
  });
}

common::Result<std::uint64_t> SQLiteStore::settled_spends_height() {
  return sql::guarded([&]() -> common::Result<std::uint64_t> {
    const auto value = impl_->metadata(kSettledSpendsKey);
    // With nothing stored yet the answer is 0, the lowest height, so no spend counts as settled. A
    // value of the wrong length is an error instead, which keeps damage apart from a first run.
    if (!value) return 0;
    if (value->size() != 8) return common::fail("bad settled spends height length: {}", value->size());
    return common::load_le64(value->data());
  });
}

common::Status SQLiteStore::set_settled_spends_height(std::uint64_t height) {
  return sql::guarded([&]() -> common::Status {
    std::array<std::uint8_t, 8> value;
    common::store_le64(value.data(), height);
    // The stored height is replaced whether the new one is higher or lower, so it can also be set
    // back.
    impl_->put_metadata(kSettledSpendsKey, value);
    return {};
  });
}

common::Status SQLiteStore::delete_tracked_inputs(const Hash32& txid) {
  return sql::guarded([&]() -> common::Status {
    // The rows carry the claims by which clear_tracked_inputs_frozen() finds what to release, so a
    // release has to come before this; afterwards it matches nothing for this txid.
    sql::exec(impl_->connection, "DELETE FROM sent_inputs WHERE txid = ?1", hex_of(txid));
    return {};
  });
}

common::Result<SyncCheckpoint> SQLiteStore::get_checkpoint() {
  return sql::guarded([&]() -> common::Result<SyncCheckpoint> {
    SyncCheckpoint checkpoint;
    const auto value = impl_->metadata(kCheckpointKey);
    // A wallet without a checkpoint gets an initial one and no error, so callers cannot tell it
    // from a stored checkpoint with the same values.
    if (!value) return checkpoint;
    // Checked before the fixed offsets are read, since a shorter value would be read past its end.
    if (value->size() != kCheckpointBytes) return common::fail("bad checkpoint length: {}", value->size());
    checkpoint.height = common::load_le64(value->data());
    checkpoint.cumulative_output_count = common::load_le64(value->data() + 8);
    std::memcpy(checkpoint.block_hash.data(), value->data() + 16, 32);
    return checkpoint;
  });
}

common::Status SQLiteStore::set_checkpoint(const SyncCheckpoint& checkpoint) {
  return sql::guarded([&]() -> common::Status {
    // A scan anchor already stored is left as it is; the overload below replaces both.
    impl_->put_checkpoint(checkpoint);
    return {};
  });
}

common::Status SQLiteStore::set_checkpoint(const SyncCheckpoint& checkpoint, const ScanAnchor& anchor) {
  // Checkpoint and anchor are written as one, so that an interruption cannot leave the anchor of
  // one scan step beside the checkpoint of another.
  return impl_->connection.atomically([&]() -> common::Status {
    impl_->put_checkpoint(checkpoint);
    std::array<std::uint8_t, kScanAnchorBytes> value;
    common::store_le64(value.data(), anchor.gidx);
    std::memcpy(value.data() + 8, anchor.txid.data(), 32);
    impl_->put_metadata(kScanAnchorKey, value);
    return {};
  });
}

common::Result<std::optional<ScanAnchor>> SQLiteStore::get_scan_anchor() {
  return sql::guarded([&]() -> common::Result<std::optional<ScanAnchor>> {
    const auto value = impl_->metadata(kScanAnchorKey);
    // This is also the answer after a reset or the start of a rescan, until set_checkpoint() is
    // called with an anchor again.
    if (!value) return std::nullopt;
    if (value->size() != kScanAnchorBytes) return common::fail("bad scan anchor length: {}", value->size());
    ScanAnchor anchor;
    anchor.gidx = common::load_le64(value->data());
    std::memcpy(anchor.txid.data(), value->data() + 8, 32);
    return anchor;
  });
}

}  // namespace tarvel::wallet
