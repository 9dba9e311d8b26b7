#pragma once
// The one writer of the audit log: the handlers call it after their actions. An audit failure never
// fails the request it records.

#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/json_writer.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// What was done. Status is "ok" or "error".
struct AuditAction {
  std::string_view category;
  std::string_view action;
  std::string_view status = "ok";
  std::string_view target_type{};
  std::string_view target_id{};
};

// The compact JSON text of an entry's details, or empty when the value cannot be encoded.
template <typename T>
std::string audit_details(const T& details) {
  return common::to_json(details).value_or(std::string());
}

// Appends an entry made now: merchant, user and session from `auth` (empty without one), the
// client's address and raw User-Agent from the request, `details_json` (audit_details) as given.
// A failure to append is ignored.
void audit_from_request(const Service& service, const common::http::Request& request, const AuthContext* auth,
                        const AuditAction& action, std::string details_json = {});

}  // namespace tarvel::merchant
