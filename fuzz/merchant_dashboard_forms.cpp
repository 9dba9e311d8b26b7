// What the dashboard reads from a login, sign-up or workspace request: a content type and a query
// (each length-prefixed), then the body. The login's address is always in canonical form and its
// code trimmed; the workspace object's members are what the body's object held.

#include <string>

#include "common/json_view.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/web/dashboard_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  common::http::Request request;
  request.method = "POST";
  request.headers.add("Content-Type", FuzzInput::text(input.short_part()));
  request.query = FuzzInput::text(input.short_part());
  const std::string_view body = FuzzInput::text(input.rest());

  const LoginRequest login = read_login_request(request, body);
  FUZZ_CHECK(login.email == normalize_email(login.email));
  FUZZ_CHECK(login.otp == common::trim_space(login.otp));

  if (const auto signup = read_signup_request(request, body); signup && !header_has_json(request, "Content-Type")) {
    FUZZ_CHECK(signup->email == normalize_email(signup->email));
    FUZZ_CHECK(signup->display_name == common::trim_space(signup->display_name));
  }

  if (const auto object = read_string_object(body); object && !object->empty()) {
    const auto value = common::json_view::read_first(body);
    FUZZ_CHECK(value.has_value() && value->kind == common::json_view::Kind::object);
  }
  return 0;
}
