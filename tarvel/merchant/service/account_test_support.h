/*
 * Lets a test drive the account and security handlers over HTTP and check the JSON that comes
 * back. AccountHarness builds a route table when it is constructed, and serve passes each exchange
 * through it to a handler working on the harness's service. Merchants and users are made directly
 * through the service functions, not over HTTP, so a test calls make_merchant, then make_user with
 * that merchant, and only then sends requests with a session token. The free functions read the
 * answers and compute second-factor codes with an outside tool.
 */
#pragma once
// Tests only: the merchant service on 127.0.0.1 with the account and security routes of the
// dashboard behind the request gate, and helpers that make users with real passwords, sign them
// in and read JSON answers.

#include <cstdio>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http_mux.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "tarvel/merchant/service/account_handlers.h"
#include "tarvel/merchant/service/api_key_handlers.h"
#include "tarvel/merchant/service/api_key_rotation.h"
#include "tarvel/merchant/service/email_handlers.h"
#include "tarvel/merchant/service/owners.h"
#include "tarvel/merchant/service/registration.h"
#include "tarvel/merchant/service/respond.h"
#include "tarvel/merchant/service/security_handlers.h"
#include "tarvel/merchant/service/service_test_support.h"
#include "tarvel/merchant/service/two_factor_handlers.h"
#include "tarvel/merchant/service/user_handlers.h"

namespace tarvel::merchant::testing {

// make_user gives this password to each user it creates, so a test can send it wherever a handler
// asks for the user's current password.
inline constexpr std::string_view kPassword = "correct horse battery";

// The JSON object of an answer; an empty one (and a failure) when the body is not an object.
inline boost::json::object json_of(const Answer& answer) {
  auto parsed = common::json::parse(answer.body);
  // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void. The
  // test therefore goes on with an empty object, and lookups by if_contains then find nothing.
  EXPECT_TRUE(parsed && parsed->is_object()) << answer.status << " " << answer.body;
  return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

// The "error" text of an answer.
inline std::string error_of(const Answer& answer) {
  // Kept in a named local because if_contains returns a pointer into the object; the text is
  // copied out before the object is destroyed.
  const boost::json::object object = json_of(answer);
  const auto* error = object.if_contains("error");
  // A missing "error" and one that is not a string both give an empty text, so comparing with the
  // expected message fails without a crash.
  return error != nullptr && error->is_string() ? std::string(error->get_string()) : std::string();
}

// The TOTP code of `secret` at `at`, as oathtool computes it; empty when it cannot be run.
inline std::string oathtool_code(std::string_view secret, common::Time at) {
  // The time is passed explicitly, so the code belongs to the test's clock and not to the
  // machine's. When oathtool is not installed the shell still starts, so popen succeeds and the
  // missing output shows up only at fgets.
  std::FILE* pipe = ::popen(fmt::format("oathtool --totp -b {} --now @{}", secret, at.unix_seconds()).c_str(), "r");
  if (pipe == nullptr) return "";
  // Room for 31 characters and the terminator; a code is a short run of digits followed by a
  // newline, which is trimmed below.
  char buffer[32] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::string(common::trim_space(buffer)) : "";
}

// Relies on the shell's exit status alone, with its output discarded. A test can ask this first
// and tell a missing tool from a wrong code, since oathtool_code just answers an empty text.
inline bool have_oathtool() { return std::system("command -v oathtool >/dev/null 2>&1") == 0; }

// Ties the routes to the HTTP harness. The stored route callbacks hold a pointer to this object,
// so it must stay where it was constructed for as long as requests are served.
class AccountHarness : public HttpHarness {
 protected:
  void serve(common::http::Exchange& exchange) override { routes_.serve(exchange); }

  // A user of the merchant with kPassword, as the users endpoint makes one.
  User make_user(const Merchant& merchant, std::string_view role, std::string_view email,
                 std::string_view permissions_json = "") {
    // Goes through the service's own function, so the user is subject to whatever that function
    // checks. The role doubles as the display name, as tests seldom care about it.
    auto user = create_merchant_user(*service_, merchant.id,
                                     NewUser{.email = email, .password = kPassword, .display_name = role,
                                             .role = role, .permissions_json = permissions_json});
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(user.has_value()) << user.error().message();
    return user ? *user : User{};
  }

  // A registered merchant (with its first API key) named `name`.
  MerchantBootstrap make_merchant(std::string_view name = "Shop") {
    auto made = register_merchant(*service_, name);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    // After a failure the test continues with an empty bootstrap, and the recorded error above is
    // the one to read first.
    return made ? std::move(*made) : MerchantBootstrap{};
  }

  // `token` is the session token and travels as a cookie; `body` is sent as given, so a test can
  // also post malformed JSON.
  Answer post_json(std::string_view path, std::string_view token, std::string_view body) {
    return post(path, {cookie(token), {"Content-Type", "application/json"}}, body);
  }
  Answer get_with(std::string_view path, std::string_view token) { return get(path, {cookie(token)}); }

 private:
  using Handler = void (*)(Service&, common::http::Exchange&);

  common::http::Mux account_routes() {
    common::http::Mux mux;
    const auto mount = [&](std::string pattern, Handler handler) {
      // `handler` is captured by value because the callback outlives this function. service_ is
      // looked up at each request, not while mounting.
      mux.handle(std::move(pattern), [this, handler](common::http::Exchange& exchange) { handler(*service_, exchange); });
    };
    mount("/api/v1/auth/bootstrap-status", handle_auth_bootstrap_status);
    mount("/tarveladmin/bootstrap-owner", handle_bootstrap_owner);
    mount("/api/v1/auth/me", handle_auth_me);
    mount("/api/v1/auth/reverify", handle_auth_reverify);
    mount("/api/v1/auth/2fa-stepup", handle_auth_2fa_stepup);
    mount("/api/v1/auth/email/verify/request", handle_email_verify_request);
    mount("/api/v1/auth/email/verify/confirm", handle_email_verify_confirm);
    mount("/api/v1/auth/password-reset/request", handle_password_reset_request);
    mount("/api/v1/auth/password-reset/confirm", handle_password_reset_confirm);
    mount("/api/v1/security/sessions", handle_security_sessions);
    // One handler is mounted both with and without the trailing slash, so it has to tell the two
    // kinds of path apart itself.
    mount("/api/v1/security/sessions/", handle_security_sessions);
    mount("/api/v1/security/sessions/revoke-others", handle_security_revoke_other_sessions);
    mount("/api/v1/security/users", handle_users);
    mount("/api/v1/security/users/", handle_user_detail);
    mount("/api/v1/security/2fa/setup", handle_2fa_setup);
    mount("/api/v1/security/2fa/confirm", handle_2fa_confirm);
    mount("/api/v1/security/2fa/cancel", handle_2fa_cancel);
    mount("/api/v1/security/2fa/disable", handle_2fa_disable);
    mount("/api/v1/security/beneficiaries", handle_beneficiaries);
    mount("/api/v1/security/beneficiaries/", handle_beneficiary_detail);
    mount("/api/v1/security/policy", handle_policy);
    mount("/api/v1/security/audit", handle_audit_logs);
    mount("/api/v1/security/events", handle_security_events);
    mount("/api/v1/security/api-keys", handle_api_keys_manage);
    // A lambda without captures converts to the Handler pointer; it calls the function with just
    // these two arguments and drops any result.
    mount("/api/v1/security/api-keys/", [](Service& service, common::http::Exchange& exchange) {
      handle_api_key_detail(service, exchange);
    });
    mux.handle("/", [](common::http::Exchange& exchange) { write_err(exchange, 404, "not found"); });
    return mux;
  }

  // Initialised after the base class, so `this` can be captured and service_ already exists as a
  // member.
  common::http::Mux routes_ = account_routes();
};

}  // namespace tarvel::merchant::testing
