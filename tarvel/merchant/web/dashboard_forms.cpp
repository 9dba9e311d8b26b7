/*
 * Turns a request's query and body into the values the dashboard's handlers use. Form fields all
 * pass through one lookup that prefers an urlencoded body to the query, and the content type
 * decides whether the body is read as JSON. Login lays JSON members over the form's values and
 * tolerates a bad body, while sign-up and the object reader give nothing on failure. Form
 * passwords go through a helper that wipes the plain string they arrived in.
 */
#include "tarvel/merchant/web/dashboard_forms.h"

#include "common/form_input.h"
#include "common/json_view.h"
#include "common/secret.h"
#include "common/strings.h"
#include "tarvel/merchant/credentials.h"

namespace tarvel::merchant {
namespace json = common::json_view;

namespace {

// A form field's text, moved into wiped memory.
common::SecretString take_secret(std::string& text) {
  // The secret is built before the wipe, or it would take zeros; the caller's string keeps its
  // length but loses its text.
  common::SecretString secret(text);
  common::secure_zero(text.data(), text.size());
  return secret;
}

common::Status read_json(json::Value value, SignupRequest& out) {
  return json::Fields::of(value, "PublicSignupRequest")
      .field("email", out.email)
      .field("password", out.password)
      .field("display_name", out.display_name)
      .field("merchant_name", out.merchant_name)
      .field("wallet_label", out.wallet_label)
      .finish();
}

}  // namespace

bool header_has_json(const common::http::Request& request, std::string_view name) {
  return common::to_lower(request.headers.get(name).value_or("")).find("application/json") != std::string::npos;
}

std::string form_value(const common::http::Request& request, std::string_view body, std::string_view name) {
  // Parameters are cut off before comparing, so "Application/X-WWW-Form-Urlencoded; charset=UTF-8"
  // still counts as a form. Without a ';' the whole value is compared.
  const std::string_view type = request.headers.get("Content-Type").value_or("");
  const bool form_body = common::to_lower(common::trim_space(type.substr(0, type.find(';')))) ==
                         "application/x-www-form-urlencoded";
  if (form_body) {
    // A field that is present but empty in the body also wins; the query is asked only when the
    // body lacks the name.
    if (auto value = common::query_value(body, name)) return std::move(*value);
  }
  return common::query_value(request.query, name).value_or("");
}

LoginRequest read_login_request(const common::http::Request& request, std::string_view body) {
  // Kept in a named string because take_secret wipes its argument in place.
  std::string form_password = form_value(request, body, "password");
  LoginRequest login{.email = normalize_email(form_value(request, body, "email")),
                     .password = take_secret(form_password),
                     .otp = std::string(common::trim_space(form_value(request, body, "otp")))};
  if (!header_has_json(request, "Content-Type")) return login;
  auto value = json::read_first(body);
  if (!value) return login;
  std::string email, otp;
  common::SecretString password;
  (void)json::Fields::of(*value, "LoginRequest").field("email", email).field("password", password).field("otp", otp).finish();
  // A missing or empty member leaves the form's value standing, so each field falls back on its
  // own.
  if (!email.empty()) login.email = normalize_email(email);
  if (!password.empty()) login.password = common::SecretString(common::trim_space(password.view()));
  if (!otp.empty()) login.otp = common::trim_space(otp);
  return login;
}

std::optional<SignupRequest> read_signup_request(const common::http::Request& request, std::string_view body) {
  if (!header_has_json(request, "Content-Type")) {
    const auto field = [&](std::string_view name) {
      return std::string(common::trim_space(form_value(request, body, name)));
    };
    std::string password = field("password");
    return SignupRequest{.email = normalize_email(field("email")), .password = take_secret(password),
                         .display_name = field("display_name"), .merchant_name = field("merchant_name"),
                         .wallet_label = field("wallet_label")};
  }
  SignupRequest signup;
  auto value = json::read_first(body);
  // Unlike login, one member that fails to decode rejects the whole record.
  if (!value || !read_json(*value, signup)) return std::nullopt;
  return signup;
}

std::optional<std::map<std::string, std::string>> read_string_object(std::string_view body) {
  auto value = json::read_first(body);
  if (!value) return std::nullopt;
  std::map<std::string, std::string> out;
  // Tested before the object check, which would otherwise refuse null.
  if (value->kind == json::Kind::null) return out;
  if (value->kind != json::Kind::object) return std::nullopt;
  for (auto& [key, member] : json::members(*value)) {
    std::string text;
    // One member that is not text discards the entries already gathered.
    if (!json::decode(member, text)) return std::nullopt;
    out.insert_or_assign(std::move(key), std::move(text));
  }
  return out;
}

}  // namespace tarvel::merchant
