/*
 * Runs one SQL statement per function inside sql::guarded and hands back a Status or Result.
 * Preparation jobs are only added here and read back by transfer or by transaction; maintenance
 * jobs are added, then changed in place by the id their creation returned. Writes stamp rows with
 * db.now(), which the workflow lookup sorts by.
 */
#include "tarvel/merchant/store/workflow_jobs.h"

#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"

namespace tarvel::merchant {

common::Status record_preparation_job(Db db, const PreparationJob& job) {
  return sql::guarded([&]() -> common::Status {
    // ?11 fills both stamps, so a new row has equal created_at and updated_at.
    sql::exec(db,
              "INSERT INTO wallet_preparation_jobs (id, merchant_id, wallet_id, transfer_id, state, target_amount, "
              "input_count, vweight, last_txid, metadata_json, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
              new_id("prep"), job.merchant_id, job.wallet_id, job.transfer_id, job.state, job.target_amount,
              job.input_count, job.vweight, job.last_txid, job.workflow_json, db.now());
    return {};
  });
}

common::Result<std::string> latest_preparation_workflow(Db db, std::string_view transfer_id) {
  return sql::guarded([&]() -> common::Result<std::string> {
    // Stamps can tie: rows 7 and 8 both stamped 100 give row 8, but row 7 restamped 105 wins.
    auto workflow = sql::query_one(
        db,
        "SELECT metadata_json FROM wallet_preparation_jobs WHERE transfer_id = ?1 "
        "ORDER BY updated_at DESC, rowid DESC LIMIT 1",
        [](sql::Row& row) { return row.text(); }, transfer_id);
    if (!workflow) return common::fail(kNotFoundError);
    return std::move(*workflow);
  });
}

common::Result<std::vector<StagedTx>> list_transfers_with_stages(Db db, std::span<const std::string> txids) {
  return sql::guarded([&]() -> common::Result<std::vector<StagedTx>> {
    // The ids travel as one JSON array in ?1, so the SQL stays the same for any number of them.
    // Rows 1 (tx_1, tr_1), 2 (tx_2, tr_2) and 3 (tx_1, tr_1) give two pairs, tx_1 first, because
    // its group's smallest rowid is 1.
    return sql::query_all(
        db,
        "SELECT last_txid, transfer_id FROM wallet_preparation_jobs WHERE last_txid IN (SELECT value FROM "
        "json_each(?1)) AND last_txid <> '' AND transfer_id <> '' GROUP BY last_txid, transfer_id ORDER BY MIN(rowid)",
        [](sql::Row& row) {
          StagedTx staged;
          staged.txid = row.text();
          staged.transfer_id = row.text();
          return staged;
        },
        sql::json_text_array(txids));
  });
}

common::Result<std::string> create_maintenance_job(Db db, std::string_view merchant_id, std::string_view wallet_id,
                                                   std::string_view kind, std::string_view state,
                                                   std::string_view metadata_json) {
  return sql::guarded([&]() -> common::Result<std::string> {
    std::string id = new_id("mjob");
    // A kind of spaces only becomes "optimization"; any other is stored untrimmed.
    sql::exec(db,
              "INSERT INTO wallet_maintenance_jobs (id, merchant_id, wallet_id, state, kind, metadata_json, "
              "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
              id, merchant_id, wallet_id, state, common::trim_space(kind).empty() ? "optimization" : kind,
              metadata_json, db.now());
    return id;
  });
}

common::Status update_maintenance_job(Db db, std::string_view job_id, std::string_view state,
                                      std::string_view metadata_json) {
  // Returns success before touching the database.
  if (common::trim_space(job_id).empty()) return {};
  return sql::guarded([&]() -> common::Status {
    // Empty metadata keeps the stored text, so this call cannot clear it; updated_at moves either
    // way.
    sql::exec(db,
              "UPDATE wallet_maintenance_jobs SET state = ?1, "
              "metadata_json = CASE WHEN ?2 <> '' THEN ?2 ELSE metadata_json END, updated_at = ?3 WHERE id = ?4",
              state, metadata_json, db.now(), job_id);
    return {};
  });
}

}  // namespace tarvel::merchant
