/*
 * Turns the JSON bodies of account requests into typed structs, and writes two of those structs
 * back as JSON. The type of out picks the decode_request overload, which passes decode_fields a
 * type name and a lambda tying JSON members to struct fields. A body that cannot be decoded gives
 * the same kBadJsonError whatever the cause, and refuse_bad_json sends that text with status 400.
 * read_account_body supplies the body as a SecretString, under a size limit.
 */
#include "tarvel/merchant/http/account_requests.h"

#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/unicode.h"
#include "tarvel/merchant/http/respond.h"

namespace tarvel::merchant {
namespace {

namespace json = common::json_view;

// The body as one JSON object (or null) read into `fields`, which binds each member it knows; a
// body that is not valid UTF-8 is refused before it is read, as a strict parser refuses it.
template <typename Bind>
common::Status decode_fields(std::string_view body, std::string_view type_name, Bind bind) {
  if (!common::is_valid_utf8(body)) return common::fail(kBadJsonError);
  auto value = json::parse(body);
  if (!value) return common::fail(kBadJsonError);
  auto fields = json::Fields::of(*value, type_name);
  // The result of bind is not looked at, so a member that does not fit can surface only through
  // finish, which must come after it. Fields are bound before that result is known: after a
  // failure the contents of out must not be relied on.
  bind(fields);
  if (!fields.finish()) return common::fail(kBadJsonError);
  return {};
}

}  // namespace

// The strings are the member names clients send. dashboard_password and password are separate
// members, so keep each with its own field. Capturing out by reference is sound because
// decode_fields runs the lambda before it returns.
common::Status decode_request(std::string_view body, BootstrapOwnerRequest& out) {
  return decode_fields(body, "bootstrapOwnerRequest", [&](json::Fields& f) {
    f.field("dashboard_password", out.dashboard_password)
        .field("workspace_api_key", out.workspace_api_key)
        .field("email", out.email)
        .field("password", out.password)
        .field("display_name", out.display_name);
  });
}

common::Status decode_request(std::string_view body, ReverifyRequest& out) {
  return decode_fields(body, "reverifyRequest",
                       [&](json::Fields& f) { f.field("password", out.password).field("otp", out.otp); });
}

common::Status decode_request(std::string_view body, StepUpRequest& out) {
  return decode_fields(body, "stepUpRequest", [&](json::Fields& f) { f.field("otp", out.otp); });
}

// This overload only binds the members; it adds no check of its own on whether the role or
// permissions are acceptable.
common::Status decode_request(std::string_view body, CreateUserRequest& out) {
  return decode_fields(body, "createUserRequest", [&](json::Fields& f) {
    f.field("email", out.email)
        .field("display_name", out.display_name)
        .field("password", out.password)
        .field("role", out.role)
        .field("permissions", out.permissions);
  });
}

// The member is named code here, while ReverifyRequest and StepUpRequest read otp.
common::Status decode_request(std::string_view body, Setup2FARequest& out) {
  return decode_fields(body, "setup2FARequest", [&](json::Fields& f) { f.field("code", out.code); });
}

common::Status decode_request(std::string_view body, RequestEmailTokenRequest& out) {
  return decode_fields(body, "requestEmailTokenRequest", [&](json::Fields& f) { f.field("email", out.email); });
}

common::Status decode_request(std::string_view body, ConfirmEmailTokenRequest& out) {
  return decode_fields(body, "confirmEmailTokenRequest",
                       [&](json::Fields& f) { f.field("token", out.token).field("password", out.password); });
}

common::Status decode_request(std::string_view body, BeneficiaryRequest& out) {
  return decode_fields(body, "beneficiaryRequest", [&](json::Fields& f) {
    f.field("address", out.address).field("label", out.label).field("note", out.note);
  });
}

// These ten members are also the ones write_json puts out for this type, under the same names. A
// new setting needs a line in both, or it is lost when a written policy is read back.
common::Status decode_request(std::string_view body, MerchantPolicyRequest& out) {
  return decode_fields(body, "merchantPolicyRequest", [&](json::Fields& f) {
    f.field("require_beneficiary_allowlist", out.require_beneficiary_allowlist)
        .field("beneficiary_activation_delay_sec", out.beneficiary_activation_delay_sec)
        .field("high_risk_reauth_sec", out.high_risk_reauth_sec)
        .field("allowed_origins", out.allowed_origins)
        .field("allowed_hosts", out.allowed_hosts)
        .field("brand_name", out.brand_name)
        .field("brand_tagline", out.brand_tagline)
        .field("support_email", out.support_email)
        .field("logo_url", out.logo_url)
        .field("settings_lock_minutes", out.settings_lock_minutes);
  });
}

// scopes_csv and allowed_ips_csv are each bound as one member and not split here.
common::Status decode_request(std::string_view body, APIKeyCreateRequest& out) {
  return decode_fields(body, "apiKeyCreateRequest", [&](json::Fields& f) {
    f.field("label", out.label).field("scopes_csv", out.scopes_csv).field("allowed_ips_csv", out.allowed_ips_csv);
  });
}

void write_json(common::JsonWriter& w, const MerchantPolicyRequest& r) {
  w.begin_object()
      .field("require_beneficiary_allowlist", r.require_beneficiary_allowlist)
      .field("beneficiary_activation_delay_sec", r.beneficiary_activation_delay_sec)
      .field("high_risk_reauth_sec", r.high_risk_reauth_sec)
      .field("allowed_origins", r.allowed_origins)
      .field("allowed_hosts", r.allowed_hosts)
      .field("brand_name", r.brand_name)
      .field("brand_tagline", r.brand_tagline)
      .field("support_email", r.support_email)
      .field("logo_url", r.logo_url)
      .field("settings_lock_minutes", r.settings_lock_minutes)
      .end_object();
}

// Keep these names equal to those decode_request reads for this type, or written output no longer
// matches what is read.
void write_json(common::JsonWriter& w, const APIKeyCreateRequest& r) {
  w.begin_object()
      .field("label", r.label)
      .field("scopes_csv", r.scopes_csv)
      .field("allowed_ips_csv", r.allowed_ips_csv)
      .end_object();
}

common::Result<common::SecretString> read_account_body(common::http::Exchange& exchange) {
  auto body = exchange.read_body(kMaxAccountBody);
  if (!body) return common::fail(body.error());
  // The order matters: kept must hold its own copy before the wipe, because it is returned after
  // the buffer is zeroed. Without the wipe, passwords in the body could linger in freed memory.
  common::SecretString kept(*body);
  common::secure_zero(body->data(), body->size());
  return kept;
}

void refuse_bad_json(common::http::Exchange& exchange) { write_err(exchange, 400, kBadJsonError.text()); }

}  // namespace tarvel::merchant
