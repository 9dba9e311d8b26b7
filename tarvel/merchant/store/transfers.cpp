/*
 * Stores and reads transfer rows in SQLite and changes their state only along permitted moves.
 * Status and execution updates go through move_transfer, which reads the stored state inside a
 * transaction and then writes a direct move or starts a walk. The walk calls
 * update_transfer_status for its steps and so re-enters move_transfer, which checks each one.
 * Creation inserts a "queued" row and uses the same walk, while the workflow update makes its own
 * check and never walks. The reads share one row reader, whose order must match the selected
 * columns.
 */
#include "tarvel/merchant/store/transfers.h"

#include "common/sqlite/statement.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/merchant/store/paged_query.h"
#include "tarvel/merchant/store/transfer_state.h"

namespace tarvel::merchant {
namespace {

// Every read selects these 27 columns. The raw transaction, which can run to megabytes a row and
// which no answer carries, is read as an empty text but by the one read that sends it; the workflow
// JSON is not kept with the transfer.
constexpr const char* kTransferColumns =
    "id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, fee_safety, max_auto_fee, idempotency_key, txid, "
    "'' AS raw_tx_hex, memo_text, vweight, state, last_status, last_error, client_asserted_to_address, "
    "client_asserted_amount, chain_verified_recipient_amount, transfer_intent_id, transfer_intent_hash, "
    "privacy_tx_intent_binding, '' AS workflow_json, confirmed_at, created_at, updated_at";

// The accessors take no column name or index, so values arrive in the order of these calls, which
// must match kTransferColumns. Swapping the lines for amount and fee would exchange the two
// without an error, since both are read the same way.
Transfer read_transfer(sql::Row& row) {
  Transfer t;
  t.id = row.text();
  t.merchant_id = row.text();
  t.wallet_id = row.text();
  t.to_address = row.text();
  t.amount = row.amount();
  t.fee = row.amount();
  t.fee_mode = row.text();
  t.fee_safety = row.real();
  t.max_auto_fee = row.amount();
  t.idempotency_key = row.text();
  t.txid = row.text();
  t.raw_tx_hex = row.text();
  t.memo = row.text();
  t.vweight = row.amount();
  t.state = row.text();
  t.last_status = row.text();
  t.last_error = row.text();
  t.client_asserted_to_address = row.text();
  t.client_asserted_amount = row.amount();
  t.chain_verified_recipient_amount = row.flag();
  t.transfer_intent_id = row.text();
  t.transfer_intent_hash = row.text();
  t.privacy_tx_intent_binding = row.text();
  t.workflow_json = row.text();
  t.confirmed_at = row.time();
  t.created_at = row.time();
  t.updated_at = row.time();
  return t;
}

// `where` becomes part of the SQL text, so it must be fixed text from the code. Anything that
// comes from a caller goes in `values`, bound to ?1, ?2 and so on.
std::optional<Transfer> query_transfer(Db db, std::string_view where, auto... values) {
  return sql::query_one(db, fmt::format("SELECT {} FROM transfers WHERE {}", kTransferColumns, where),
                        read_transfer, values...);
}

// kTransferColumns with the raw transaction's column in place of its empty stand-in.
const std::string& columns_with_raw_tx() {
  // Built once, on the first call, and shared afterwards.
  static const std::string columns = [] {
    std::string text = kTransferColumns;
    constexpr std::string_view kStandIn = "'' AS raw_tx_hex";
    text.replace(text.find(kStandIn), kStandIn.size(), "raw_tx_hex");
    return text;
  }();
  return columns;
}

common::Error illegal_transition(std::string_view stored, std::string_view target) {
  // The sentinel is attached as the cause, so callers can recognise the refusal without parsing
  // its text. A row holding "mempool" that is asked to go to "preparing" gives "illegal transfer
  // transition mempool -> preparing".
  return common::Error::with_cause(fmt::format("{} {} -> {}", kIllegalTransferTransitionError.text(), stored, target),
                                   kIllegalTransferTransitionError);
}

common::Error unknown_state(std::string_view state) {
  return common::Error::with_cause(fmt::format("{} {}", kUnknownTransferStateError.text(), common::quote(state)),
                                   kUnknownTransferStateError);
}

// The row's state as stored; kNotFoundError when no row has the id. Raises on a database error.
common::Result<std::string> stored_state(Db db, std::string_view id) {
  auto state = sql::query_one(db, "SELECT state FROM transfers WHERE id = ?1",
                              [](sql::Row& row) { return row.text(); }, id);
  if (!state) return common::fail(kNotFoundError);
  return std::move(*state);
}

// Declared ahead because the calls form a cycle: move_transfer starts the walk, the walk calls
// update_transfer_status, and that calls move_transfer. The cycle ends because every step of a
// walk is a direct move, which takes the first branch and starts no further walk.
common::Status advance_transfer_to_state(Db db, std::string_view id, std::string_view target,
                                         const TransferProgress& given);

// Reads the stored state and, in one transaction with it, writes the direct move with
// `write_direct`, or writes with `prepare_walk` and walks from "queued", or refuses.
template <typename WriteDirect, typename PrepareWalk>
common::Status move_transfer(Db db, std::string_view id, const TransferProgress& given, WriteDirect write_direct,
                             PrepareWalk prepare_walk) {
  // An empty state canonicalises to "queued", so progress without a state is accepted only for a
  // row that is still queued.
  const std::string target = canonical_transfer_state(given.state);
  return db.atomically([&](Db tx) -> common::Status {
    // The state is read inside the transaction that writes it. Read earlier, it could be out of
    // date by the time of the write, and two racers could both pass the check.
    auto stored = stored_state(tx, id);
    if (!stored) return common::fail(stored.error());
    if (valid_transfer_transition(*stored, target)) {
      // The canonical word is what gets written, so a row holding an older word such as "mempool"
      // takes the canonical spelling with its next accepted update.
      write_direct(tx, target);
      return {};
    }
    // Past this line the row is queued and the target is "pending" or "confirmed", the only pairs
    // that are reachable but not direct.
    if (!can_advance_transfer(*stored, target)) return common::fail(illegal_transition(*stored, target));
    // Runs before the first step, while the row is still queued, for values that the steps
    // themselves do not carry.
    prepare_walk(tx);
    return advance_transfer_to_state(tx, id, target, given);
  });
}

// `given` with another state, status and error, no confirmation time: a step of a walk.
TransferProgress step(const TransferProgress& given, std::string_view state, std::string_view default_status) {
  // A status that is blank after trimming is replaced by the step's default; any other is used
  // untrimmed. The error is emptied and the confirmation time left unset, so both reach the row
  // only with the final update.
  return TransferProgress{.state = state,
                          .last_status = common::trim_space(given.last_status).empty() ? default_status
                                                                                        : given.last_status,
                          .last_error = "",
                          .txid = given.txid,
                          .fee = given.fee,
                          .vweight = given.vweight,
                          .confirmed_at = {}};
}

// Walks a transfer from "queued" through the states between to `target`, each step a checked
// update (inside the caller's transaction).
common::Status advance_transfer_to_state(Db db, std::string_view id, std::string_view target,
                                         const TransferProgress& given) {
  const std::string state = canonical_transfer_state(target);
  TransferProgress last = given;
  // The view points into the local `state`, which outlives every use of `last` in this function.
  last.state = state;
  // The row is already there, so nothing is written.
  if (state == kTransferQueued) return {};
  // Each of these is a single direct move from "queued". They are reached from create_transfer,
  // since move_transfer starts a walk only for "pending" and "confirmed".
  if (state == kTransferPreparing || state == kTransferSending || state == kTransferFailed ||
      state == kTransferCanceled) {
    return update_transfer_status(db, id, last);
  }
  if (state != kTransferPending && state != kTransferConfirmed) return common::fail(unknown_state(state));
  // A target of "confirmed" takes three updates: "sending", "pending", "confirmed". A target of
  // "pending" takes two. A failed step is returned at once, and the caller's transaction fails
  // with it.
  if (auto sending = update_transfer_status(db, id, step(given, kTransferSending, "broadcasting")); !sending) {
    return sending;
  }
  if (state == kTransferConfirmed) {
    if (auto pending = update_transfer_status(db, id, step(given, kTransferPending, "pending")); !pending) {
      return pending;
    }
  }
  // The final update carries the caller's own status, error and confirmation time, replacing the
  // texts that the steps left.
  return update_transfer_status(db, id, last);
}

}  // namespace

common::Status create_transfer(Db db, const Transfer& t) {
  const std::string target = canonical_transfer_state(t.state);
  auto created = db.atomically([&](Db tx) -> common::Status {
    // One approved intent pays one transaction: a second transaction recorded
    // against it (two records racing on one intent) is refused here, where the
    // check and the insert are one step.
    if (const std::string_view intent =
            common::trim_space(t.transfer_intent_id);
        !intent.empty()) {
      // Only whether a row exists matters, not which txid it holds. A bound row with the same txid
      // does not block the new one.
      auto other = sql::query_one(
          tx,
          "SELECT txid FROM transfers WHERE transfer_intent_id = ?1 AND txid "
          "<> ?2 LIMIT 1",
          [](sql::Row &row) { return row.text(); }, intent, t.txid);
      if (other)
        return common::fail(kTransferIntentTakenError);
    }
    // State, status, error and confirmation time are fixed values here, whatever the record says.
    // The state must start as "queued" so that the walk below can check every move from there.
    sql::exec(tx,
              "INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, fee_safety, "
              "max_auto_fee, idempotency_key, txid, raw_tx_hex, memo_text, vweight, state, last_status, last_error, "
              "client_asserted_to_address, client_asserted_amount, chain_verified_recipient_amount, "
              "transfer_intent_id, transfer_intent_hash, privacy_tx_intent_binding, confirmed_at, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'queued', '', '', "
              "?15, ?16, ?17, ?18, ?19, ?20, 0, ?21, ?22)",
              t.id, t.merchant_id, t.wallet_id, t.to_address, t.amount, t.fee, t.fee_mode, t.fee_safety,
              t.max_auto_fee, t.idempotency_key, t.txid, t.raw_tx_hex, t.memo, t.vweight,
              t.client_asserted_to_address, t.client_asserted_amount, t.chain_verified_recipient_amount,
              t.transfer_intent_id, t.transfer_intent_hash, t.privacy_tx_intent_binding, t.created_at, t.updated_at);
    // A record that reports nothing skips the update, so a plain queued transfer keeps the
    // updated_at it was given.
    const bool reported = !t.last_status.empty() || !t.last_error.empty() || !t.txid.empty() ||
                          !t.raw_tx_hex.empty() || t.fee > 0 || t.vweight > 0 ||
                          sql::unix_seconds(t.confirmed_at) > 0;
    if (reported) {
      // Fills in the status, error and confirmation time that the insert left empty, and sets
      // updated_at to the transaction's time. It comes before the check for an unknown state, so a
      // row refused for that reason still holds what was reported.
      sql::exec(tx,
                "UPDATE transfers SET last_status = ?1, last_error = ?2, "
                "txid = CASE WHEN ?3 <> '' THEN ?3 ELSE txid END, "
                "raw_tx_hex = CASE WHEN ?4 <> '' THEN ?4 ELSE raw_tx_hex END, "
                "fee = CASE WHEN ?5 > 0 THEN ?5 ELSE fee END, vweight = CASE WHEN ?6 > 0 THEN ?6 ELSE vweight END, "
                "confirmed_at = CASE WHEN ?7 > 0 THEN ?7 ELSE confirmed_at END, updated_at = ?8 WHERE id = ?9",
                t.last_status, t.last_error, t.txid, t.raw_tx_hex, t.fee, t.vweight, t.confirmed_at, tx.now(), t.id);
    }
    // A state that is no canonical word leaves the new row "queued", refused below.
    if (!is_canonical_transfer_state(target))
      return {};
    // For example, a record in "mempool" with a txid has target "pending": it goes to "sending"
    // and then "pending", with the txid given again at each step.
    return advance_transfer_to_state(tx, t.id, target,
                                     TransferProgress{.state = target,
                                                      .last_status = t.last_status,
                                                      .last_error = t.last_error,
                                                      .txid = t.txid,
                                                      .fee = t.fee,
                                                      .vweight = t.vweight,
                                                      .confirmed_at = t.confirmed_at});
  });
  // The refusal is made after the transaction has ended, because returning it from inside would
  // undo the insert that is meant to stay. An earlier failure, such as a repeated idempotency key,
  // is returned first.
  if (!created || is_canonical_transfer_state(target)) return created;
  return common::fail(unknown_state(target));
}

common::Result<std::optional<Transfer>> get_transfer(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<Transfer>> { return query_transfer(db, "id = ?1", id); });
}

common::Result<std::optional<Transfer>> get_transfer_with_raw_tx(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<Transfer>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM transfers WHERE id = ?1", columns_with_raw_tx()),
                          read_transfer, id);
  });
}

common::Result<std::optional<Transfer>> find_transfer_by_idempotency(Db db, std::string_view merchant_id,
                                                                   std::string_view key) {
  const std::string_view trimmed = common::trim_space(key);
  // Transfers may be stored without a key, so an empty one would match them. The answer is a
  // success holding nothing, not an error.
  if (trimmed.empty()) return std::nullopt;
  return sql::guarded([&]() -> common::Result<std::optional<Transfer>> {
    return query_transfer(db, "merchant_id = ?1 AND idempotency_key = ?2", merchant_id, trimmed);
  });
}

common::Result<std::optional<Transfer>> find_transfer_by_txid(Db db, std::string_view merchant_id,
                                                            std::string_view txid) {
  const std::string_view trimmed = common::trim_space(txid);
  // Transfers without a transaction have an empty txid, and a blank search must not pick one of
  // them.
  if (trimmed.empty()) return std::nullopt;
  return sql::guarded([&]() -> common::Result<std::optional<Transfer>> {
    return query_transfer(db, "merchant_id = ?1 AND txid = ?2 LIMIT 1", merchant_id, trimmed);
  });
}

common::Result<std::vector<Transfer>> list_transfers_by_txid(Db db, std::string_view txid) {
  // The copy gives the span a std::string to point at, and it lives until the call returns. The
  // txid is not trimmed here.
  const std::string one(txid);
  return list_transfers_by_txids(db, std::span(&one, 1));
}

common::Result<std::vector<Transfer>> list_transfers_by_txids(Db db, std::span<const std::string> txids) {
  return sql::guarded([&]() -> common::Result<std::vector<Transfer>> {
    // The txids travel as one JSON array in a single parameter, so the statement stays the same
    // for any number of them. A txid listed twice still yields its rows once, as IN tests
    // membership. The test for an empty txid keeps a blank entry from matching every transfer
    // without a transaction.
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM transfers WHERE txid IN (SELECT value FROM json_each(?1)) "
                                      "AND txid <> '' ORDER BY rowid",
                                      kTransferColumns),
                          read_transfer, sql::json_text_array(txids));
  });
}

common::Result<std::vector<Transfer>> list_transfers(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<Transfer>> {
    // rowid settles ties between transfers with equal creation time and state, so repeated reads
    // give the same order.
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM transfers WHERE merchant_id = ?1 "
                                      "ORDER BY created_at DESC, state, rowid",
                                      kTransferColumns),
                          read_transfer, merchant_id);
  });
}

common::Result<ListPage<Transfer>> list_transfers_page(Db db, std::string_view merchant_id,
                                                      const std::optional<ListPosition>& after, int rows) {
  return sql::guarded([&]() -> common::Result<ListPage<Transfer>> {
    return read_page(db, "transfers", kTransferColumns, merchant_id, after, rows, read_transfer);
  });
}

common::Result<std::vector<Transfer>> list_open_transfers(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<Transfer>> {
    // The condition is written as the open index's own, so that the index serves it.
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM transfers WHERE merchant_id = ?1 AND "
                                      "state NOT IN ('confirmed', 'failed', 'canceled') "
                                      "ORDER BY created_at DESC, state, rowid",
                                      kTransferColumns),
                          read_transfer, merchant_id);
  });
}

common::Result<std::vector<Transfer>> list_recent_public_transfers(Db db, int limit) {
  auto rows = sql::guarded([&]() -> common::Result<std::vector<Transfer>> {
    // SQLite takes a negative LIMIT as no limit at all, so a limit of 0 or less is replaced by the
    // default before it is bound.
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM transfers "
                                      "WHERE state IN ('confirmed', 'pending', 'preparing') AND amount > 0 "
                                      "ORDER BY CASE WHEN confirmed_at > 0 THEN confirmed_at ELSE updated_at END DESC "
                                      "LIMIT ?1",
                                      kTransferColumns),
                          read_transfer, limit > 0 ? limit : kDefaultPublicTransfers);
  });
  if (!rows) return rows;
  // The filter runs after LIMIT has been applied: with a limit of 8 and three preparation
  // transfers among the rows, five are returned.
  std::erase_if(*rows, [](const Transfer& t) {
    return common::to_lower(t.idempotency_key).find(":prepare:") != std::string::npos ||
           common::to_lower(t.last_status).find("preparation") != std::string::npos ||
           common::to_lower(t.last_error).find("preparation") != std::string::npos;
  });
  return rows;
}

common::Status update_transfer_status(Db db, std::string_view id, const TransferProgress& p) {
  // The callback before a walk does nothing, because each step already carries the txid, fee and
  // weight, and the last one adds the confirmation time.
  return move_transfer(
      db, id, p,
      [&](Db tx, const std::string& target) {
        // Status and error are written as given, so an empty text clears the stored one. The other
        // values are kept when absent: a fee of 0 leaves a stored 50 in place, which lets a later
        // report omit what an earlier one recorded.
        sql::exec(tx,
                  "UPDATE transfers SET state = ?1, last_status = ?2, last_error = ?3, "
                  "txid = CASE WHEN ?4 <> '' THEN ?4 ELSE txid END, fee = CASE WHEN ?5 > 0 THEN ?5 ELSE fee END, "
                  "vweight = CASE WHEN ?6 > 0 THEN ?6 ELSE vweight END, "
                  "confirmed_at = CASE WHEN ?7 > 0 THEN ?7 ELSE confirmed_at END, updated_at = ?8 WHERE id = ?9",
                  target, p.last_status, p.last_error, p.txid, p.fee, p.vweight, p.confirmed_at, tx.now(), id);
      },
      [](Db) {});
}

common::Status delete_queued_transfer(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Status {
    // The conditions are part of the DELETE, so the row cannot move on between a check and the
    // removal. The state is compared as stored, without canonicalising: a row holding "building"
    // is not matched.
    if (sql::exec(db, "DELETE FROM transfers WHERE id = ?1 AND state = ?2 AND txid = ''", id, kTransferQueued) == 0) {
      return common::fail(kNotFoundError);
    }
    return {};
  });
}

common::Status update_transfer_workflow(Db db, std::string_view id, std::string_view state,
                                        std::string_view last_status, std::string_view last_error,
                                        std::string_view workflow_json) {
  const std::string target = canonical_transfer_state(state);
  return db.atomically([&](Db tx) -> common::Status {
    auto stored = stored_state(tx, id);
    if (!stored) return common::fail(stored.error());
    // Only direct moves pass, so "queued" to "pending" is refused here although
    // update_transfer_status would walk it.
    if (!valid_transfer_transition(*stored, target)) return common::fail(illegal_transition(*stored, target));
    if (!common::trim_space(workflow_json).empty() || target == kTransferPreparing || target == kTransferFailed ||
        target == kTransferCanceled) {
      // The jobs hold the workflow the next step resumes from: they move with their transfer or,
      // failing, neither moves.
      sql::exec(tx,
                "UPDATE wallet_preparation_jobs SET state = ?1, "
                "metadata_json = CASE WHEN ?2 <> '' THEN ?2 ELSE metadata_json END, updated_at = ?3 "
                "WHERE transfer_id = ?4",
                target, workflow_json, tx.now(), id);
    }
    // The txid, fee, weight and confirmation time are left alone; those belong to the status and
    // execution updates.
    sql::exec(tx,
              "UPDATE transfers SET state = ?1, last_status = ?2, last_error = ?3, updated_at = ?4 WHERE id = ?5",
              target, last_status, last_error, tx.now(), id);
    return {};
  });
}

common::Status update_transfer_execution(Db db, std::string_view id, const TransferProgress& p,
                                         std::string_view raw_tx_hex) {
  return move_transfer(
      db, id, p,
      [&](Db tx, const std::string& target) {
        // Nothing is kept from the old row here, unlike in update_transfer_status: a fee of 0
        // replaces a stored 50, and an empty txid erases the stored one. A repeat of the same
        // state comes this way too, so the caller must pass the complete set each time.
        sql::exec(tx,
                  "UPDATE transfers SET txid = ?1, raw_tx_hex = ?2, fee = ?3, vweight = ?4, state = ?5, "
                  "last_status = ?6, last_error = ?7, confirmed_at = ?8, updated_at = ?9 WHERE id = ?10",
                  p.txid, raw_tx_hex, p.fee, p.vweight, target, p.last_status, p.last_error, p.confirmed_at, tx.now(),
                  id);
      },
      [&](Db tx) {
        // The raw transaction has to be saved before the walk, because TransferProgress has no
        // field for it and no step would write it. Empty and zero values keep what creation
        // stored. The state is not touched, since the walk must still find the row queued.
        sql::exec(tx,
                  "UPDATE transfers SET raw_tx_hex = CASE WHEN ?1 <> '' THEN ?1 ELSE raw_tx_hex END, "
                  "txid = CASE WHEN ?2 <> '' THEN ?2 ELSE txid END, fee = CASE WHEN ?3 > 0 THEN ?3 ELSE fee END, "
                  "vweight = CASE WHEN ?4 > 0 THEN ?4 ELSE vweight END, last_status = ?5, last_error = ?6, "
                  "updated_at = ?7 WHERE id = ?8",
                  raw_tx_hex, p.txid, p.fee, p.vweight, p.last_status, p.last_error, tx.now(), id);
      });
}

}  // namespace tarvel::merchant
