/*
 * Stores each merchant's recipient addresses and moves them between states, one SQL statement per
 * call. Every query is bound to a merchant id, which keeps one merchant's rows out of another's
 * reach. Listing does not activate anything: a caller that wants due rows shown as active runs
 * activate_ready_beneficiaries first.
 */
#include "tarvel/merchant/store/beneficiaries.h"

#include "common/sqlite/statement.h"

namespace tarvel::merchant {
namespace {

constexpr const char* kBeneficiaryColumns =
    "id, merchant_id, address, label, note, state, activation_at, created_by_user_id, created_at, updated_at";

// Reads by position, so the fields must keep the order of kBeneficiaryColumns; created_by comes
// from created_by_user_id.
Beneficiary read_beneficiary(sql::Row& row) {
  return Beneficiary{.id = row.text(), .merchant_id = row.text(), .address = row.text(), .label = row.text(),
                     .note = row.text(), .state = row.text(), .activation_at = row.time(),
                     .created_by = row.text(), .created_at = row.time(), .updated_at = row.time()};
}

}  // namespace

common::Status create_beneficiary(Db db, const Beneficiary& b) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              fmt::format("INSERT INTO beneficiaries ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                          kBeneficiaryColumns),
              b.id, b.merchant_id, b.address, b.label, b.note, b.state, b.activation_at, b.created_by, b.created_at,
              b.updated_at);
    return {};
  });
}

common::Status update_beneficiary_state(Db db, std::string_view merchant_id, std::string_view id,
                                        std::string_view state, common::Time activation_at) {
  return sql::guarded([&]() -> common::Status {
    // The number of changed rows is dropped, so a caller cannot tell a missing id from an update.
    // The old state is not checked either: any state can replace any other.
    sql::exec(db,
              "UPDATE beneficiaries SET state = ?1, activation_at = ?2, updated_at = ?3 "
              "WHERE id = ?4 AND merchant_id = ?5",
              state, activation_at, db.now(), id, merchant_id);
    return {};
  });
}

common::Result<std::optional<Beneficiary>> get_beneficiary_by_address(Db db, std::string_view merchant_id,
                                                                     std::string_view address) {
  return sql::guarded([&]() -> common::Result<std::optional<Beneficiary>> {
    return sql::query_one(
        db, fmt::format("SELECT {} FROM beneficiaries WHERE merchant_id = ?1 AND address = ?2", kBeneficiaryColumns),
        read_beneficiary, merchant_id, address);
  });
}

common::Result<std::vector<Beneficiary>> list_beneficiaries(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<Beneficiary>> {
    return sql::query_all(
        db,
        fmt::format("SELECT {} FROM beneficiaries WHERE merchant_id = ?1 ORDER BY created_at DESC",
                    kBeneficiaryColumns),
        read_beneficiary, merchant_id);
  });
}

common::Status activate_ready_beneficiaries(Db db, std::string_view merchant_id, common::Time now) {
  return sql::guarded([&]() -> common::Status {
    // Zero means unset and must be excluded, or it would count as long past and activate at once.
    // With now = 1000, a row at 1000 activates, while rows at 0 and 1001 stay pending. The test
    // for 'pending' keeps a revoked row from coming back.
    sql::exec(db,
              "UPDATE beneficiaries SET state = 'active', updated_at = ?1 "
              "WHERE merchant_id = ?2 AND state = 'pending' AND activation_at > 0 AND activation_at <= ?1",
              now, merchant_id);
    return {};
  });
}

}  // namespace tarvel::merchant
