#include "tarvel/merchant/http/account_requests.h"

#include <gtest/gtest.h>

#include "common/freed_memory_test.h"
#include "common/json_reader.h"
#include "tarvel/merchant/routes/account_test_support.h"

namespace tarvel::merchant {
namespace {

TEST(AccountRequests, MembersMatchByNameInAnyCaseAndOnlyObjectsOrNullAreRead) {
  CreateUserRequest user;
  ASSERT_TRUE(decode_request(R"({"EMAIL":"a@b","Role":"x","role":"operator","permissions":["p"],"extra":[1]})", user));
  EXPECT_EQ(user.email, "a@b");
  EXPECT_EQ(user.role, "operator");  // the last member of the name wins
  EXPECT_EQ(user.permissions, std::vector<std::string>{"p"});

  MerchantPolicyRequest policy;
  ASSERT_TRUE(decode_request("null", policy));
  EXPECT_EQ(policy, MerchantPolicyRequest{});

  for (const std::string_view body :
       {"", "[]", "\"x\"", "{", R"({"settings_lock_minutes":1.5})", R"({"settings_lock_minutes":"10"})",
        R"({"require_beneficiary_allowlist":1})", R"({} {})"}) {
    MerchantPolicyRequest refused;
    auto decoded = decode_request(body, refused);
    ASSERT_FALSE(decoded) << body;
    EXPECT_TRUE(decoded.error().is(kBadJsonError)) << body;
  }
  APIKeyCreateRequest key;
  EXPECT_FALSE(decode_request(R"({"scopes_csv":["*"]})", key));
}

// Whether `body` decodes as a Request whose `member` holds `secret`, compared in place, so that the
// check itself leaves no copy.
template <typename Request, common::SecretString Request::*member>
bool decodes_secret(std::string_view body, std::string_view secret) {
  Request request;
  return decode_request(body, request).has_value() && (request.*member).view() == secret;
}

// Every password, code and token is decoded straight into wiped memory, escaped or not, short or
// long: once the request is released, no freed block holds it. A parsed document, which these
// requests were once read through, frees its copy unwiped, which shows that the watch sees it.
TEST(AccountRequests, SecretsLeaveNoCopyInFreedMemory) {
  struct Case {
    std::string_view body;
    std::string_view secret;
    bool (*decodes)(std::string_view body, std::string_view secret);
  };
  const Case cases[] = {
      {R"({"password":"hunter2\u002dpw","otp":"804213"})", "hunter2-pw",
       decodes_secret<ReverifyRequest, &ReverifyRequest::password>},
      {R"({"password":"x","otp":"804213"})", "804213", decodes_secret<ReverifyRequest, &ReverifyRequest::otp>},
      {R"({"dashboard_password":"unlock-the-dashboard-now","email":"o@x.example"})", "unlock-the-dashboard-now",
       decodes_secret<BootstrapOwnerRequest, &BootstrapOwnerRequest::dashboard_password>},
      {R"({"workspace_api_key":"tvl_0123456789abcdef0123456789abcdef"})", "tvl_0123456789abcdef0123456789abcdef",
       decodes_secret<BootstrapOwnerRequest, &BootstrapOwnerRequest::workspace_api_key>},
      {R"({"email":"u@x.example","password":"an owner's pass"})", "an owner's pass",
       decodes_secret<CreateUserRequest, &CreateUserRequest::password>},
      {R"({"token":"f00dfeedc0ffee\u0030\u0031","password":"new secret pass"})", "f00dfeedc0ffee01",
       decodes_secret<ConfirmEmailTokenRequest, &ConfirmEmailTokenRequest::token>},
      {R"({"code":"271828"})", "271828", decodes_secret<Setup2FARequest, &Setup2FARequest::code>},
  };
  for (const Case& c : cases) {
    common::testing::FreedMemoryWatch watch(c.secret);
    EXPECT_TRUE(c.decodes(c.body, c.secret)) << c.body;
    EXPECT_FALSE(watch.saw_text()) << c.body;
  }
  common::testing::FreedMemoryWatch watch(cases[0].secret);
  ASSERT_TRUE(common::json::parse(cases[0].body).has_value());
  EXPECT_TRUE(watch.saw_text());
}

class BadBodies : public testing::AccountHarness {};

// Every endpoint that reads a body refuses one it cannot read before it changes anything.
TEST_F(BadBodies, AreRefusedAndWriteNothing) {
  start(Config{.dashboard_password = common::SecretBytes(common::as_bytes(std::string_view("unlock")))});
  const MerchantBootstrap shop = make_merchant();
  const User owner = make_user(shop.merchant, "owner", "owner@shop.example", R"(["*"])");
  const std::string token = sign_in(owner);
  const auto rows = [this] {
    std::string counts;
    for (const std::string_view table :
         {"users", "api_keys", "beneficiaries", "email_tokens", "audit_logs", "recovery_codes", "merchant_policies"}) {
      counts += std::to_string(raw().execAndGet(fmt::format("SELECT COUNT(1) FROM {}", table)).getInt()) + " ";
    }
    counts += raw().execAndGet("SELECT updated_at FROM merchant_policies").getString();
    return counts;
  };
  const std::string before = rows();
  for (const std::string_view path :
       {"/tarveladmin/bootstrap-owner", "/api/v1/auth/reverify", "/api/v1/auth/email/verify/request",
        "/api/v1/auth/email/verify/confirm", "/api/v1/auth/password-reset/request",
        "/api/v1/auth/password-reset/confirm", "/api/v1/security/users", "/api/v1/security/2fa/confirm",
        "/api/v1/security/2fa/disable", "/api/v1/security/beneficiaries", "/api/v1/security/policy",
        "/api/v1/security/api-keys"}) {
    // The third names a member of every request, with a number where a text belongs.
    for (const std::string_view body :
         {"{", "[]", R"({"email":1,"password":1,"code":1,"token":1,"address":1,"brand_name":1,"label":1})"}) {
      const testing::Answer refused = post_json(path, token, body);
      EXPECT_EQ(refused.status, 400u) << path << " " << body;
      EXPECT_EQ(refused.body, "{\n  \"error\": \"bad json\"\n}\n") << path << " " << body;
    }
  }
  EXPECT_EQ(rows(), before);
}

}  // namespace
}  // namespace tarvel::merchant
