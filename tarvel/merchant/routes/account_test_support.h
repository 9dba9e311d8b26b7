#pragma once
// Tests only: the merchant service on 127.0.0.1 as its listener serves it (the request chain and
// every route), with helpers that make users with real passwords and read JSON answers, and TOTP
// codes from oathtool.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/merchant/routes/service_test_support.h"

namespace tarvel::merchant::testing {

inline constexpr std::string_view kPassword = "correct horse battery";

// The JSON object of an answer; an empty one (and a failure) when the body is not an object.
inline boost::json::object json_of(const Answer& answer) {
  auto parsed = common::json::parse(answer.body);
  EXPECT_TRUE(parsed && parsed->is_object()) << answer.status << " " << answer.body;
  return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

// The "error" text of an answer.
inline std::string error_of(const Answer& answer) {
  const boost::json::object object = json_of(answer);
  const auto* error = object.if_contains("error");
  return error != nullptr && error->is_string() ? std::string(error->get_string()) : std::string();
}

// The TOTP code of `secret` at `at`, as oathtool computes it; empty when it cannot be run.
inline std::string oathtool_code(std::string_view secret, common::Time at) {
  std::FILE* pipe = ::popen(fmt::format("oathtool --totp -b {} --now @{}", secret, at.unix_seconds()).c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[32] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::string(common::trim_space(buffer)) : "";
}

inline bool have_oathtool() { return std::system("command -v oathtool >/dev/null 2>&1") == 0; }

class AccountHarness : public HttpHarness {
 protected:
  // The listener's own handler: the request chain and every route.
  common::http::Handler make_handler() override { return service_handler(*service_); }

  // A user of the merchant with kPassword, as the users endpoint makes one.
  User make_user(const Merchant& merchant, std::string_view role, std::string_view email,
                 std::string_view permissions_json = "") {
    auto user = create_merchant_user(*service_, merchant.id,
                                     NewUser{.email = email,
                                             .password = kPassword,
                                             .display_name = role,
                                             .role = role,
                                             .permissions_json = permissions_json});
    EXPECT_TRUE(user.has_value()) << user.error().message();
    return user ? *user : User{};
  }

  // A registered merchant (with its first API key) named `name`.
  MerchantBootstrap make_merchant(std::string_view name = "Shop") {
    auto made = register_merchant(*service_, name);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? std::move(*made) : MerchantBootstrap{};
  }

  Answer post_json(std::string_view path, std::string_view token, std::string_view body) {
    return post(path, {cookie(token), {"Content-Type", "application/json"}}, body);
  }
  Answer get_with(std::string_view path, std::string_view token) { return get(path, {cookie(token)}); }
};

}  // namespace tarvel::merchant::testing
