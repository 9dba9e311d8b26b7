#pragma once
// The JSON bodies of the account and security endpoints, read as the dashboard sends them: an
// object (or null) whose members go to the fields of the same name without regard to ASCII letter
// case, the last of a name winning; unknown members are ignored; a value of the wrong kind, any
// other document, a body that is not UTF-8, or one beyond kMaxAccountBody is refused with "bad
// json". Passwords, codes and tokens are decoded straight into common::SecretString, and the body
// they were read from is wiped once decoded.
//
// Pure functions; any number of request tasks may call them at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/http_server.h"
#include "common/json_writer.h"
#include "common/secret.h"

namespace tarvel::merchant {

// The longest body an account endpoint reads.
inline constexpr std::size_t kMaxAccountBody = 64 * 1024;
inline constexpr common::Sentinel kBadJsonError{"bad json"};

struct BootstrapOwnerRequest {
  common::SecretString dashboard_password;
  common::SecretString workspace_api_key;
  std::string email;
  common::SecretString password;
  std::string display_name;
};

// Re-verification and turning two factors off.
struct ReverifyRequest {
  common::SecretString password;
  common::SecretString otp;
};

// A TOTP-only step-up.
struct StepUpRequest {
  common::SecretString otp;
};

struct CreateUserRequest {
  std::string email;
  std::string display_name;
  common::SecretString password;
  std::string role;
  std::vector<std::string> permissions;
};

// Confirming a two-factor setup.
struct Setup2FARequest {
  common::SecretString code;
};

struct RequestEmailTokenRequest {
  std::string email;
};

struct ConfirmEmailTokenRequest {
  common::SecretString token;
  common::SecretString password;
};

struct BeneficiaryRequest {
  std::string address;
  std::string label;
  std::string note;
};

struct MerchantPolicyRequest {
  bool require_beneficiary_allowlist = false;
  std::int64_t beneficiary_activation_delay_sec = 0;
  std::int64_t high_risk_reauth_sec = 0;
  std::string allowed_origins;
  std::string allowed_hosts;
  std::string brand_name;
  std::string brand_tagline;
  std::string support_email;
  std::string logo_url;
  std::int64_t settings_lock_minutes = 0;

  bool operator==(const MerchantPolicyRequest&) const = default;
};

struct APIKeyCreateRequest {
  std::string label;
  std::string scopes_csv;
  std::string allowed_ips_csv;

  bool operator==(const APIKeyCreateRequest&) const = default;
};

// Each reads a whole body into a fresh request. Error: kBadJsonError.
[[nodiscard]] common::Status decode_request(std::string_view body, BootstrapOwnerRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, ReverifyRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, StepUpRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, CreateUserRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, Setup2FARequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, RequestEmailTokenRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, ConfirmEmailTokenRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, BeneficiaryRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, MerchantPolicyRequest& out);
[[nodiscard]] common::Status decode_request(std::string_view body, APIKeyCreateRequest& out);

// The requests as the audit log keeps them: every member, in the order above.
void write_json(common::JsonWriter& w, const MerchantPolicyRequest& request);
void write_json(common::JsonWriter& w, const APIKeyCreateRequest& request);

// The request's body as T, with the body wiped; nothing, after answering 400 {"error":"bad
// json"}, when it cannot be read or decoded.
template <typename T>
std::optional<T> read_request(common::http::Exchange& exchange);

// The body as read, wiped when released.
[[nodiscard]] common::Result<common::SecretString> read_account_body(common::http::Exchange& exchange);
// Answers 400 {"error":"bad json"}.
void refuse_bad_json(common::http::Exchange& exchange);

template <typename T>
std::optional<T> read_request(common::http::Exchange& exchange) {
  auto body = read_account_body(exchange);
  std::optional<T> request(std::in_place);
  if (!body || !decode_request(body->view(), *request)) {
    refuse_bad_json(exchange);
    return std::nullopt;
  }
  return request;
}

}  // namespace tarvel::merchant
