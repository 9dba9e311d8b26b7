/*
 * Turns one handled request into an audit record: it copies the action's fields, works out the
 * client's address with the service's trusted proxies, adds the caller's ids when there is a
 * caller, and appends the record to the store.
 */
#include "tarvel/merchant/accounts/audit.h"

#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/store/audit.h"

namespace tarvel::merchant {

void audit_from_request(const Service& service, const common::http::Request& request, const AuthContext* auth,
                        const AuditAction& action, std::string details_json) {
  AuditLog entry{.id = new_id("audit"),
                 .category = std::string(action.category),
                 .action = std::string(action.action),
                 .target_type = std::string(action.target_type),
                 .target_id = std::string(action.target_id),
                 .status = std::string(action.status),
                 .ip_address = request_ip(request, service.trusted_proxies()),
                 .user_agent = std::string(request.headers.get("User-Agent").value_or("")),
                 .details_json = std::move(details_json),
                 .created_at = service.now()};
  // A request without a session, such as a failed login, passes null and leaves the three ids at
  // their defaults.
  if (auth != nullptr) {
    entry.merchant_id = auth->merchant.id;
    entry.user_id = auth->user.id;
    entry.session_id = auth->session.id;
  }
  (void)append_audit_log(service.store(), entry);
}

}  // namespace tarvel::merchant
