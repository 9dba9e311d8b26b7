/*
 * Checks one audit entry from request to stored row, then the two edge cases: no caller, and a
 * store that cannot append. The fixture supplies the service, its clock and the raw database.
 */
#include "tarvel/merchant/accounts/audit.h"

#include <map>

#include <gtest/gtest.h>

#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/audit.h"

namespace tarvel::merchant {
namespace {

using Audit = testing::ServiceTest;

TEST_F(Audit, EntriesNameTheCallerAndTheClient) {
  const Merchant shop = add_merchant();
  const User user = add_user(shop, "owner");
  common::http::Request request;
  // The entry is expected to carry the forwarded address and not this one, so the test relies on
  // the loopback peer counting as a trusted proxy.
  request.remote_address = "127.0.0.1:5000";
  request.headers.add("X-Forwarded-For", "203.0.113.7");
  request.headers.add("User-Agent", " agent/1.0 ");
  // The sign-in runs before the header is added, so it sees the request without a cookie;
  // current_auth below then finds the session through it.
  request.headers.add("Cookie", std::string(kSessionCookie) + "=" + sign_in(user, request));
  const auto auth = current_auth(*service_, request);
  ASSERT_TRUE(auth.has_value());

  audit_from_request(*service_, request, &*auth,
                     {.category = "security", .action = "add_beneficiary", .target_type = "beneficiary",
                      .target_id = "ben_1"},
                     audit_details(std::map<std::string, std::string>{{"address", "tvlr1x"}}));
  auto entries = list_audit_logs(service_->store(), shop.id, 0);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  const AuditLog& entry = entries->front();
  EXPECT_TRUE(entry.id.starts_with("audit_"));
  EXPECT_EQ(entry.user_id, user.id);
  EXPECT_EQ(entry.session_id, auth->session.id);
  EXPECT_EQ(entry.status, "ok");
  EXPECT_EQ(entry.ip_address, "203.0.113.7");
  EXPECT_EQ(entry.user_agent, " agent/1.0 ");  // raw
  EXPECT_EQ(entry.details_json, R"({"address":"tvlr1x"})");
  EXPECT_EQ(entry.created_at, clock_.now());

  // Without a caller the ids stay empty; a failing append never reaches the request.
  audit_from_request(*service_, request, nullptr, {.category = "auth", .action = "login", .status = "error"});
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM audit_logs WHERE merchant_id = '' AND status = 'error'").getInt(),
            1);
  // With the table gone the append must fail; the test passes when the call still returns
  // normally.
  raw().exec("DROP TABLE audit_logs");
  audit_from_request(*service_, request, &*auth, {.category = "auth", .action = "logout"});
}

}  // namespace
}  // namespace tarvel::merchant
