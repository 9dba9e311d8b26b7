// The merchant web API's request gate on random requests: method, path, Host, Origin,
// X-Forwarded-Proto, Sec-Fetch-Site, Content-Type and Content-Length from length-prefixed parts, a
// Cookie header from the rest, against a service whose lists allow shop.example.com and
// https://shop.example.com and whose store holds one live session (the token kLiveToken). OPTIONS
// is always a preflight; a sign-in page read always passes; a sign-in POST without an Origin
// passes; any other request that passes without being a public bypass names the allowed host and
// no or the allowed origin (the session's merchant has no lists of its own, so the
// configuration's apply); and such a write carried by the live session's cookie without an Origin
// named no other site and sent no body but JSON.

#include <charconv>
#include <memory>

#include "common/clock.h"
#include "common/strings.h"
#include "common/temp_dir_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/gates.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/users.h"

namespace {

using namespace tarvel::merchant;

constexpr std::string_view kLiveToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

Service& service() {
  static common::testing::TempDir folder;
  static common::FakeClock clock;
  static Service service = [] {
    auto store = Store::open(folder.path() / "merchant.sqlite", {.clock = &clock});
    if (!store) std::abort();
    const common::Time now = clock.now();
    const Merchant shop{.id = "mrc_shop", .name = "Shop", .state = "active", .created_at = now, .updated_at = now};
    const User owner{.id = "usr_owner", .merchant_id = shop.id, .email = "o@shop.example", .role = "owner",
                     .state = "active", .created_at = now, .updated_at = now};
    const UserSession session{.id = "sess_live", .user_id = owner.id, .merchant_id = shop.id, .state = "active",
                              .created_at = now, .last_seen_at = now, .expires_at = now + std::chrono::hours(24 * 365),
                              .step_up_at = now};
    if (!create_merchant(**store, shop) || !create_user(**store, "hash", "salt", "", owner) ||
        !create_session(**store, hash_secret(kLiveToken), session)) {
      std::abort();
    }
    return Service(Config{.allowed_origins = "https://shop.example.com", .allowed_hosts = "shop.example.com"},
                   std::move(*store));
  }();
  return service;
}

// Whether the declared Content-Length is a number other than 0.
bool declares_body(std::string_view length) {
  length = common::trim_space(length);
  std::uint64_t value = 0;
  const auto [end, failed] = std::from_chars(length.data(), length.data() + length.size(), value);
  return failed == std::errc() && end == length.data() + length.size() && value != 0;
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
  const std::string_view fetch_site = FuzzInput::text(input.short_part());
  const std::string_view content_type = FuzzInput::text(input.short_part());
  const std::string_view content_length = FuzzInput::text(input.short_part());
  const std::string_view cookie = FuzzInput::text(input.rest());
  request.remote_address = "127.0.0.1:5000";
  request.headers.add("Host", host);
  const auto add_when_given = [&request](std::string_view name, std::string_view value) {
    if (!value.empty()) request.headers.add(name, value);
  };
  add_when_given("Origin", origin);
  add_when_given("X-Forwarded-Proto", proto);
  add_when_given("Sec-Fetch-Site", fetch_site);
  add_when_given("Content-Type", content_type);
  add_when_given("Content-Length", content_length);
  add_when_given("Cookie", cookie);

  const GateVerdict verdict = gate_request(service(), request);
  const std::string path = common::http::decoded_path(request);
  const std::string_view method = request.method;
  if (method == "OPTIONS") {
    FUZZ_CHECK(verdict == GateVerdict::preflight);
    return 0;
  }
  FUZZ_CHECK(verdict != GateVerdict::preflight);
  const bool hard = public_pre_auth_hard_bypass(path, method);
  const bool public_path = public_pre_auth_path(path);
  const bool bypass = hard || (public_path && public_pre_auth_get_bypass(path, method));
  if (hard && method != "POST") FUZZ_CHECK(verdict == GateVerdict::pass);
  if (bypass && common::trim_space(origin).empty()) FUZZ_CHECK(verdict == GateVerdict::pass);
  if (!bypass && verdict == GateVerdict::pass) {
    FUZZ_CHECK(common::to_lower(host).find("shop.example.com") != std::string::npos);
    const std::string given = common::to_lower(common::trim_space(origin));
    FUZZ_CHECK(given.empty() || given == "https://shop.example.com");
    const bool write = method != "GET" && method != "HEAD";
    if (write && !public_path && given.empty() && current_auth(service(), request)) {
      const std::string site = common::to_lower(common::trim_space(fetch_site));
      FUZZ_CHECK(site.empty() || site == "same-origin");
      FUZZ_CHECK(!declares_body(content_length) ||
                 common::to_lower(common::trim_space(content_type)).starts_with("application/json"));
    }
  }
  return 0;
}
