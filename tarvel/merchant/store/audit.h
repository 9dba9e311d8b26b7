#pragma once
// The merchants' append-only audit log, and the security events the dashboard lists beside it.
// Both listings take a limit from 1 to 500; any other value asks for kDefaultAuditLimit rows.

#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

inline constexpr int kDefaultAuditLimit = 100;
inline constexpr int kMaxAuditLimit = 500;

// `limit` when it is 1 to kMaxAuditLimit, else kDefaultAuditLimit.
int audit_listing_limit(int limit);

// Inserts the entry as given.
[[nodiscard]] common::Status append_audit_log(Db db, const AuditLog& entry);
// The merchant's newest entries (`created_at` descending), at most audit_listing_limit(limit).
[[nodiscard]] common::Result<std::vector<AuditLog>> list_audit_logs(Db db, std::string_view merchant_id, int limit);
// The merchant's newest security events, likewise.
[[nodiscard]] common::Result<std::vector<SecurityEvent>> list_security_events(Db db, std::string_view merchant_id,
                                                                             int limit);

}  // namespace tarvel::merchant
