// The merchant web API's request gate on random requests: method, path, Host, Origin and
// X-Forwarded-Proto from length-prefixed parts, a Cookie header from the rest, against a service
// whose lists allow shop.example.com and https://shop.example.com. OPTIONS is always a preflight;
// a sign-in page read always passes; a sign-in POST without an Origin passes; and any other request
// that passes without being a public bypass names the allowed host and no or the allowed origin
// (the store holds no session, so the configuration's lists are the ones that apply).

#include <memory>

#include "common/clock.h"
#include "common/strings.h"
#include "common/temp_dir_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/service/gates.h"

namespace {

using namespace tarvel::merchant;

Service& service() {
  static common::testing::TempDir folder;
  static common::FakeClock clock;
  static Service service = [] {
    auto store = Store::open(folder.path() / "merchant.sqlite", {.clock = &clock});
    if (!store) std::abort();
    return Service(Config{.allowed_origins = "https://shop.example.com", .allowed_hosts = "shop.example.com"},
                   std::move(*store));
  }();
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  common::http::Request request;
  request.method = std::string(FuzzInput::text(input.short_part()));
  request.path = std::string(FuzzInput::text(input.short_part()));
  const std::string_view host = FuzzInput::text(input.short_part());
  const std::string_view origin = FuzzInput::text(input.short_part());
  const std::string_view proto = FuzzInput::text(input.short_part());
  const std::string_view cookie = FuzzInput::text(input.rest());
  request.remote_address = "127.0.0.1:5000";
  request.headers.add("Host", host);
  if (!origin.empty()) request.headers.add("Origin", origin);
  if (!proto.empty()) request.headers.add("X-Forwarded-Proto", proto);
  if (!cookie.empty()) request.headers.add("Cookie", cookie);

  const GateVerdict verdict = gate_request(service(), request);
  const std::string path = common::http::decoded_path(request);
  const std::string_view method = request.method;
  if (method == "OPTIONS") {
    FUZZ_CHECK(verdict == GateVerdict::preflight);
    return 0;
  }
  FUZZ_CHECK(verdict != GateVerdict::preflight);
  const bool hard = public_pre_auth_hard_bypass(path, method);
  const bool bypass = hard || (public_pre_auth_path(path) && public_pre_auth_get_bypass(path, method));
  if (hard && method != "POST") FUZZ_CHECK(verdict == GateVerdict::pass);
  if (bypass && common::trim_space(origin).empty()) FUZZ_CHECK(verdict == GateVerdict::pass);
  if (!bypass && verdict == GateVerdict::pass) {
    FUZZ_CHECK(common::to_lower(host).find("shop.example.com") != std::string::npos);
    const std::string given = common::to_lower(common::trim_space(origin));
    FUZZ_CHECK(given.empty() || given == "https://shop.example.com");
  }
  return 0;
}
