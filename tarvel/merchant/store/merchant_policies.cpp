/*
 * Writes and reads a merchant's policy row through one shared column list. The order of that list
 * ties the code together: the insert binds its values in it, the select asks for the columns in
 * it, and the row reader takes them off one by one. Both calls run inside sql::guarded and return
 * its result.
 */
#include "tarvel/merchant/store/merchant_policies.h"

#include "common/sqlite/statement.h"

namespace tarvel::merchant {
namespace {

// Thirteen columns, matched by position with ?1 to ?13 in the upsert and with the reads in
// read_policy. A column added or moved here has to be added or moved in both.
constexpr const char* kPolicyColumns =
    "merchant_id, require_beneficiary_allowlist, beneficiary_activation_delay_sec, high_risk_reauth_sec, "
    "allowed_origins, allowed_hosts, brand_name, brand_tagline, support_email, logo_url, settings_locked_until, "
    "created_at, updated_at";

// Each call on the row takes the next column. Braced initializers are evaluated left to right, so
// the order of the fields here must be the order of kPolicyColumns.
MerchantPolicy read_policy(sql::Row& row) {
  return MerchantPolicy{.merchant_id = row.text(), .require_beneficiary_allowlist = row.flag(),
                        .beneficiary_activation_delay_sec = row.integer(), .high_risk_reauth_sec = row.integer(),
                        .allowed_origins = row.text(), .allowed_hosts = row.text(), .brand_name = row.text(),
                        .brand_tagline = row.text(), .support_email = row.text(), .logo_url = row.text(),
                        .settings_locked_until = row.time(), .created_at = row.time(), .updated_at = row.time()};
}

}  // namespace

common::Status upsert_merchant_policy(Db db, const MerchantPolicy& p) {
  return sql::guarded([&]() -> common::Status {
    // On a conflict the bound created_at is ignored, because the update list leaves it out: a row
    // created at 100 and written again with 999 still reads 100. updated_at comes from the
    // caller's record, not from the store's clock.
    sql::exec(db,
              fmt::format("INSERT INTO merchant_policies ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                          "?12, ?13) ON CONFLICT(merchant_id) DO UPDATE SET "
                          "require_beneficiary_allowlist = excluded.require_beneficiary_allowlist, "
                          "beneficiary_activation_delay_sec = excluded.beneficiary_activation_delay_sec, "
                          "high_risk_reauth_sec = excluded.high_risk_reauth_sec, "
                          "allowed_origins = excluded.allowed_origins, allowed_hosts = excluded.allowed_hosts, "
                          "brand_name = excluded.brand_name, brand_tagline = excluded.brand_tagline, "
                          "support_email = excluded.support_email, logo_url = excluded.logo_url, "
                          "settings_locked_until = excluded.settings_locked_until, updated_at = excluded.updated_at",
                          kPolicyColumns),
              p.merchant_id, p.require_beneficiary_allowlist, p.beneficiary_activation_delay_sec,
              p.high_risk_reauth_sec, p.allowed_origins, p.allowed_hosts, p.brand_name, p.brand_tagline,
              p.support_email, p.logo_url, p.settings_locked_until, p.created_at, p.updated_at);
    return {};
  });
}

common::Result<std::optional<MerchantPolicy>> get_merchant_policy(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::optional<MerchantPolicy>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM merchant_policies WHERE merchant_id = ?1", kPolicyColumns),
                          read_policy, merchant_id);
  });
}

}  // namespace tarvel::merchant
