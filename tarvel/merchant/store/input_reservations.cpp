#include "tarvel/merchant/store/input_reservations.h"

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/sql.h"

namespace tarvel::merchant {
namespace {

constexpr const char* kActive = "state IN ('reserved', 'broadcasted')";

}  // namespace

std::vector<std::string> create_output_reservations(Db db, std::string_view wallet_id, std::string_view transfer_id,
                                                    std::string_view attempt_id, std::string_view txid,
                                                    std::span<const wallet::OwnedOutput> outputs,
                                                    common::Duration time_to_live) {
  std::vector<std::string> reserved;
  if (common::trim_space(wallet_id).empty() || common::trim_space(transfer_id).empty() || outputs.empty()) {
    return reserved;
  }
  const common::Time now = db.now();
  const common::Time expires_at = now + time_to_live;
  for (const wallet::OwnedOutput& output : outputs) {
    std::string id = new_id("res");
    const int inserted = sql::exec_ignoring(
        db,
        "INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, attempt_id, txid, gidx, key_image, "
        "amount, state, expires_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'reserved', ?9, ?10, ?10)",
        id, wallet_id, transfer_id, attempt_id, txid, output.gidx, common::to_hex(output.key_image), output.amount,
        expires_at, now);
    if (inserted == 1) reserved.push_back(std::move(id));
  }
  return reserved;
}

void update_reservations_for_transfer(Db db, std::string_view transfer_id, std::string_view state) {
  sql::exec_ignoring(db,
                     fmt::format("UPDATE input_reservations SET state = ?1, updated_at = ?2 WHERE transfer_id = ?3 "
                                 "AND {}",
                                 kActive),
                     state, db.now(), transfer_id);
}

void update_reservations_for_attempt(Db db, std::string_view attempt_id, std::string_view state) {
  update_reservations_for_attempt_tx(db, attempt_id, "", state);
}

void update_reservations_for_attempt_tx(Db db, std::string_view attempt_id, std::string_view txid,
                                        std::string_view state) {
  if (common::trim_space(attempt_id).empty()) return;
  sql::exec_ignoring(db,
                     fmt::format("UPDATE input_reservations SET state = ?1, updated_at = ?2 WHERE attempt_id = ?3 "
                                 "AND (?4 = '' OR txid = ?4) AND {}",
                                 kActive),
                     state, db.now(), attempt_id, txid);
}

void update_reservations_for_tx(Db db, std::string_view txid, std::string_view state) {
  const std::string_view trimmed = common::trim_space(txid);
  if (trimmed.empty()) return;
  sql::exec_ignoring(
      db, fmt::format("UPDATE input_reservations SET state = ?1, updated_at = ?2 WHERE txid = ?3 AND {}", kActive),
      state, db.now(), trimmed);
}

std::int64_t release_expired_reservations(Db db) {
  const common::Time now = db.now();
  return sql::exec_ignoring(db,
                            "UPDATE input_reservations SET state = 'expired', updated_at = ?1 "
                            "WHERE state = 'reserved' AND expires_at > 0 AND expires_at < ?1",
                            now);
}

}  // namespace tarvel::merchant
