#pragma once
// What the dashboard's handlers read from a request: form fields (an urlencoded body's, else the
// query's, first value of a name, as a browser's form post sends them), the login and sign-up
// requests in their form and JSON shapes, and the workspace POST's object of strings. Pure
// functions of the request and its body, so each can be fuzzed without a server.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/sealing.h"

namespace tarvel::merchant {

// Whether the header holds "application/json" (any case).
bool header_has_json(const common::http::Request& request, std::string_view name);

// The first value of the form field `name`, percent-decoded ('+' a space): the body's when its
// Content-Type is application/x-www-form-urlencoded and it has one, else the query's; "" when
// neither has.
std::string form_value(const common::http::Request& request, std::string_view body, std::string_view name);

struct LoginRequest {
  std::string email;  // normalize_email
  common::SecretString password;
  std::string otp;  // trimmed
};

// The form's "email", "password" and "otp"; then, when Content-Type holds application/json, each
// non-blank member of the body's first JSON value in its place (the password and code trimmed). A
// body that does not decode, whole or in part, is ignored for what it does not give.
LoginRequest read_login_request(const common::http::Request& request, std::string_view body);

struct SignupRequest {
  std::string email;  // normalize_email for a form; as sent in JSON
  common::SecretString password;
  std::string display_name;
  std::string merchant_name;
  std::string wallet_label;
};

// The form's fields, all trimmed, when Content-Type lacks application/json; else the body's first
// JSON value as the record (nothing when it is not an object of strings, or null).
std::optional<SignupRequest> read_signup_request(const common::http::Request& request, std::string_view body);

// The body's first JSON value as an object whose members are strings (null members read as "";
// the last of a repeated key wins); null gives an empty object; anything else nothing.
std::optional<std::map<std::string, std::string>> read_string_object(std::string_view body);

}  // namespace tarvel::merchant
