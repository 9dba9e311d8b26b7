/*
 * Keeps the plan of a split payment in two tables: a group row for the parent transfer and
 * numbered child rows for its chunks. The plan is written once in a transaction; afterwards the
 * group's state and the children are updated separately, a child either by its id or by its group
 * and sequence number. The three child listings go through one query and one row reader. Updating
 * a child does not change the state of its group.
 */
#include "tarvel/merchant/store/split_plans.h"

#include <fmt/format.h>

#include "common/sqlite/statement.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/transfer_state.h"

namespace tarvel::merchant {
namespace {

// Takes the columns by position, so these lines must stay in the order of the SELECT in
// query_children.
SplitPaymentChild read_child(sql::Row& row) {
  SplitPaymentChild c;
  c.id = row.text();
  c.transfer_group_id = row.text();
  c.parent_transfer_id = row.text();
  c.child_transfer_id = row.text();
  c.child_txid = row.text();
  c.last_error = row.text();
  c.sequence_no = row.integer();
  c.amount = row.amount();
  c.fee = row.amount();
  c.state = row.text();
  c.created_at = row.time();
  c.updated_at = row.time();
  return c;
}

// The children `where_and_order` selects, `value` bound to its ?1.
common::Result<std::vector<SplitPaymentChild>> query_children(Db db, std::string_view where_and_order,
                                                              std::string_view value) {
  return sql::guarded([&]() -> common::Result<std::vector<SplitPaymentChild>> {
    return sql::query_all(
        db,
        fmt::format("SELECT id, transfer_group_id, parent_transfer_id, child_transfer_id, child_txid, last_error, "
                    "sequence_no, amount, fee, state, created_at, updated_at FROM transfer_split_children {}",
                    where_and_order),
        read_child, value);
  });
}

}  // namespace

common::Result<std::string> record_transfer_split_plan(Db db, std::string_view merchant_id,
                                                       std::string_view parent_transfer_id, std::uint64_t total_amount,
                                                       std::span<const std::uint64_t> chunk_amounts) {
  if (chunk_amounts.empty()) return std::string();
  std::string group_id = new_id("tgrp");
  auto recorded = db.atomically([&](Db tx) -> common::Status {
    // The time is read once, so the group and all its children carry the same stamp.
    const common::Time now = tx.now();
    sql::exec(tx,
              "INSERT INTO transfer_groups (id, merchant_id, parent_transfer_id, state, total_amount, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, 'planned', ?4, ?5, ?5)",
              group_id, merchant_id, parent_transfer_id, total_amount, now);
    std::int64_t sequence_no = 0;
    for (std::uint64_t amount : chunk_amounts) {
      // The child's transfer id, txid, last error and fee are left to their column defaults, ''
      // and 0, which the updates and the txid lookup treat as not set. Chunks of 50, 30 and 20
      // become children 1, 2 and 3.
      sql::exec(tx,
                "INSERT INTO transfer_split_children (id, transfer_group_id, parent_transfer_id, sequence_no, amount, "
                "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?6)",
                new_id("tsch"), group_id, parent_transfer_id, ++sequence_no, amount, now);
    }
    return {};
  });
  if (!recorded) return common::fail(recorded.error());
  return group_id;
}

common::Result<std::string> split_group_by_parent(Db db, std::string_view parent_transfer_id) {
  return sql::guarded([&]() -> common::Result<std::string> {
    auto group = sql::query_one(
        db,
        "SELECT id FROM transfer_groups WHERE parent_transfer_id = ?1 "
        "ORDER BY created_at DESC, rowid DESC LIMIT 1",
        [](sql::Row& row) { return row.text(); }, parent_transfer_id);
    // A parent without a group is an error here, whereas planning with no chunks succeeds with an
    // empty id.
    if (!group) return common::fail(kNotFoundError);
    return std::move(*group);
  });
}

common::Status update_transfer_group_state(Db db, std::string_view group_id, std::string_view state) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db, "UPDATE transfer_groups SET state = ?1, updated_at = ?2 WHERE id = ?3",
              canonical_transfer_state(state), db.now(), group_id);
    return {};
  });
}

common::Result<std::vector<SplitPaymentChild>> list_split_children(Db db, std::string_view group_id) {
  return query_children(db, "WHERE transfer_group_id = ?1 ORDER BY sequence_no ASC", group_id);
}

common::Result<std::vector<SplitPaymentChild>> list_split_children_by_txid(Db db, std::string_view txid) {
  // The span needs a std::string to point at, and this copy lives until the call returns.
  const std::string one(txid);
  return list_split_children_by_txids(db, std::span(&one, 1));
}

common::Result<std::vector<SplitPaymentChild>> list_split_children_by_txids(Db db, std::span<const std::string> txids) {
  return sql::guarded([&]() -> common::Result<std::vector<SplitPaymentChild>> {
    // The txids travel as one JSON array in ?1, so their number does not run into SQLite's limit
    // on bound parameters. The test for '' keeps a blank txid from matching every child not yet
    // sent, and it lets SQLite use the partial index on child_txid. The array is built before
    // query_children enters its own guard, hence the outer one.
    return query_children(db,
                          "WHERE child_txid IN (SELECT value FROM json_each(?1)) AND child_txid <> '' ORDER BY rowid",
                          sql::json_text_array(txids));
  });
}

common::Status update_split_child(Db db, std::string_view child_id, std::string_view txid, std::string_view state,
                                  std::string_view last_error, std::uint64_t fee) {
  return sql::guarded([&]() -> common::Status {
    // A child with txid t1 and fee 30, updated with an empty txid and fee 0, keeps both; with fee
    // 45 only the fee changes. State and last error are replaced on each call.
    sql::exec(db,
              "UPDATE transfer_split_children SET child_txid = CASE WHEN ?1 <> '' THEN ?1 ELSE child_txid END, "
              "state = ?2, fee = CASE WHEN ?3 > 0 THEN ?3 ELSE fee END, last_error = ?4, updated_at = ?5 "
              "WHERE id = ?6",
              txid, canonical_transfer_state(state), fee, last_error, db.now(), child_id);
    return {};
  });
}

common::Status update_split_child_by_sequence(Db db, std::string_view group_id, std::int64_t sequence_no,
                                              std::string_view child_ref, std::string_view state, std::uint64_t fee,
                                              std::string_view last_error) {
  return sql::guarded([&]() -> common::Status {
    // With child_ref r1 and then t1, both columns hold r1 after the first call and t1 after the
    // second. An empty child_ref leaves both as they were, so a failure can be recorded without
    // losing the reference.
    sql::exec(db,
              "UPDATE transfer_split_children SET "
              "child_transfer_id = CASE WHEN ?1 <> '' THEN ?1 ELSE child_transfer_id END, "
              "child_txid = CASE WHEN ?1 <> '' THEN ?1 ELSE child_txid END, "
              "state = ?2, fee = CASE WHEN ?3 > 0 THEN ?3 ELSE fee END, last_error = ?4, updated_at = ?5 "
              "WHERE transfer_group_id = ?6 AND sequence_no = ?7",
              child_ref, canonical_transfer_state(state), fee, last_error, db.now(), group_id, sequence_no);
    return {};
  });
}

}  // namespace tarvel::merchant
