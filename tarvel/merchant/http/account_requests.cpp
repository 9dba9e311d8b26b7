#include "tarvel/merchant/http/account_requests.h"

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "tarvel/merchant/http/respond.h"

namespace tarvel::merchant {
namespace {

common::Status decode_fields(std::string_view body, const common::json::Fields& fields) {
  auto document = common::json::parse(body);
  if (!document || !fields.decode(*document)) return common::fail(kBadJsonError);
  return {};
}

}  // namespace

common::Status decode_request(std::string_view body, BootstrapOwnerRequest& out) {
  return decode_fields(body, common::json::Fields()
                                 .text("dashboard_password", out.dashboard_password)
                                 .text("workspace_api_key", out.workspace_api_key)
                                 .text("email", out.email)
                                 .text("password", out.password)
                                 .text("display_name", out.display_name));
}

common::Status decode_request(std::string_view body, ReverifyRequest& out) {
  return decode_fields(body, common::json::Fields().text("password", out.password).text("otp", out.otp));
}

common::Status decode_request(std::string_view body, StepUpRequest& out) {
  return decode_fields(body, common::json::Fields().text("otp", out.otp));
}

common::Status decode_request(std::string_view body, CreateUserRequest& out) {
  return decode_fields(body, common::json::Fields()
                                 .text("email", out.email)
                                 .text("display_name", out.display_name)
                                 .text("password", out.password)
                                 .text("role", out.role)
                                 .texts("permissions", out.permissions));
}

common::Status decode_request(std::string_view body, Setup2FARequest& out) {
  return decode_fields(body, common::json::Fields().text("code", out.code));
}

common::Status decode_request(std::string_view body, RequestEmailTokenRequest& out) {
  return decode_fields(body, common::json::Fields().text("email", out.email));
}

common::Status decode_request(std::string_view body, ConfirmEmailTokenRequest& out) {
  return decode_fields(body, common::json::Fields().text("token", out.token).text("password", out.password));
}

common::Status decode_request(std::string_view body, BeneficiaryRequest& out) {
  return decode_fields(
      body, common::json::Fields().text("address", out.address).text("label", out.label).text("note", out.note));
}

common::Status decode_request(std::string_view body, MerchantPolicyRequest& out) {
  return decode_fields(body, common::json::Fields()
                                 .boolean("require_beneficiary_allowlist", out.require_beneficiary_allowlist)
                                 .int64("beneficiary_activation_delay_sec", out.beneficiary_activation_delay_sec)
                                 .int64("high_risk_reauth_sec", out.high_risk_reauth_sec)
                                 .text("allowed_origins", out.allowed_origins)
                                 .text("allowed_hosts", out.allowed_hosts)
                                 .text("brand_name", out.brand_name)
                                 .text("brand_tagline", out.brand_tagline)
                                 .text("support_email", out.support_email)
                                 .text("logo_url", out.logo_url)
                                 .int64("settings_lock_minutes", out.settings_lock_minutes));
}

common::Status decode_request(std::string_view body, APIKeyCreateRequest& out) {
  return decode_fields(body, common::json::Fields()
                                 .text("label", out.label)
                                 .text("scopes_csv", out.scopes_csv)
                                 .text("allowed_ips_csv", out.allowed_ips_csv));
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

void write_json(common::JsonWriter& w, const APIKeyCreateRequest& r) {
  w.begin_object()
      .field("label", r.label)
      .field("scopes_csv", r.scopes_csv)
      .field("allowed_ips_csv", r.allowed_ips_csv)
      .end_object();
}

common::Result<WipedText> read_account_body(common::http::Exchange& exchange) {
  auto body = exchange.read_body(kMaxAccountBody);
  if (!body) return common::fail(body.error());
  WipedText kept(body->data(), body->size());
  common::secure_zero(body->data(), body->size());
  return kept;
}

void refuse_bad_json(common::http::Exchange& exchange) { write_err(exchange, 400, kBadJsonError.text()); }

}  // namespace tarvel::merchant
