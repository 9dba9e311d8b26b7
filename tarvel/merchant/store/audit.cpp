/*
 * Writes and lists audit entries and lists security events, one SQL statement per call inside
 * sql::guarded. Each table has one column list, shared by its queries and matched by position in
 * its reader, so a column added or moved must change in both. The listings pass their limit
 * through audit_listing_limit before it reaches SQL.
 */
#include "tarvel/merchant/store/audit.h"

#include "common/sqlite/statement.h"

namespace tarvel::merchant {
namespace {

constexpr const char* kAuditColumns =
    "id, merchant_id, user_id, session_id, category, action, target_type, target_id, status, ip_address, user_agent, "
    "details_json, created_at";
constexpr const char* kEventColumns =
    "id, merchant_id, user_id, severity, type, message, details_json, state, created_at, updated_at";

// Each call takes the next column, and initialisers in braces run from left to right, so the
// fields must stand in the order of kAuditColumns.
AuditLog read_audit(sql::Row& row) {
  return AuditLog{.id = row.text(), .merchant_id = row.text(), .user_id = row.text(), .session_id = row.text(),
                  .category = row.text(), .action = row.text(), .target_type = row.text(), .target_id = row.text(),
                  .status = row.text(), .ip_address = row.text(), .user_agent = row.text(),
                  .details_json = row.text(), .created_at = row.time()};
}

SecurityEvent read_event(sql::Row& row) {
  return SecurityEvent{.id = row.text(), .merchant_id = row.text(), .user_id = row.text(), .severity = row.text(),
                       .type = row.text(), .message = row.text(), .details_json = row.text(), .state = row.text(),
                       .created_at = row.time(), .updated_at = row.time()};
}

}  // namespace

// A limit out of range falls back instead of being clamped: 500 stays 500, but 501 and 0 both give
// 100. Negative values must not get through, since SQLite reads a negative LIMIT as no limit.
int audit_listing_limit(int limit) { return limit >= 1 && limit <= kMaxAuditLimit ? limit : kDefaultAuditLimit; }

common::Status append_audit_log(Db db, const AuditLog& a) {
  return sql::guarded([&]() -> common::Status {
    // The arguments follow kAuditColumns one for one, ?1 being id and ?13 created_at.
    sql::exec(db,
              fmt::format("INSERT INTO audit_logs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                          kAuditColumns),
              a.id, a.merchant_id, a.user_id, a.session_id, a.category, a.action, a.target_type, a.target_id, a.status,
              a.ip_address, a.user_agent, a.details_json, a.created_at);
    return {};
  });
}

common::Result<std::vector<AuditLog>> list_audit_logs(Db db, std::string_view merchant_id, int limit) {
  return sql::guarded([&]() -> common::Result<std::vector<AuditLog>> {
    // Entries with the same created_at come in no set order.
    return sql::query_all(
        db,
        fmt::format("SELECT {} FROM audit_logs WHERE merchant_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                    kAuditColumns),
        read_audit, merchant_id, audit_listing_limit(limit));
  });
}

common::Result<std::vector<SecurityEvent>> list_security_events(Db db, std::string_view merchant_id, int limit) {
  return sql::guarded([&]() -> common::Result<std::vector<SecurityEvent>> {
    return sql::query_all(
        db,
        fmt::format("SELECT {} FROM security_events WHERE merchant_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                    kEventColumns),
        read_event, merchant_id, audit_listing_limit(limit));
  });
}

}  // namespace tarvel::merchant
