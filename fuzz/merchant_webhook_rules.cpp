// The rules that decide where and what the merchant service delivers: the webhook URL check, the
// address check made at each connection, and the event filter. The first byte picks the rule.
//   URL: an accepted URL begins with its scheme, http or https in any case, then "://".
//   Address: a parsed address is judged as its canonical text is, an IPv4 address as its
//   IPv4-mapped form, and a refusal names the text it was given.
//   Filter: blanks around the whole filter change nothing, and a further entry never takes an
//   admission away from a list.

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/payments/webhook_destinations.h"
#include "tarvel/merchant/service/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  static const TrustedProxies none = TrustedProxies::parse("");
  static const auto check = webhook_connect_check(none);
  FuzzInput input(data, size);
  switch (input.u8() % 3) {
    case 0: {
      const std::string_view url = FuzzInput::text(input.rest());
      if (check_webhook_url(url)) {
        const std::string lower = common::to_lower(url.substr(0, 8));
        FUZZ_CHECK(lower.starts_with("http://") || lower.starts_with("https://"));
      }
      break;
    }
    case 1: {
      const std::string_view text = FuzzInput::text(input.rest());
      const auto verdict = check(text);
      if (!verdict) FUZZ_CHECK(verdict.error().message() == "webhook address not allowed: " + std::string(text));
      const auto address = common::net::IpAddress::parse(text);
      if (!address) {
        FUZZ_CHECK(!verdict);
        break;
      }
      FUZZ_CHECK(verdict.has_value() == is_global_unicast_address(*address));
      FUZZ_CHECK(check(address->to_string()).has_value() == verdict.has_value());
      if (address->is_v4() && text.find(':') == std::string_view::npos) {
        FUZZ_CHECK(check("::ffff:" + std::string(text)).has_value() == verdict.has_value());
      }
      break;
    }
    default: {
      const std::string filter(FuzzInput::text(input.short_part()));
      const std::string_view type = FuzzInput::text(input.rest());
      const bool admitted = event_allowed(filter, type);
      FUZZ_CHECK(event_allowed(" " + filter + "\t", type) == admitted);
      const std::string_view trimmed = common::trim_space(filter);
      if (admitted && !trimmed.empty() && trimmed != "*") FUZZ_CHECK(event_allowed(filter + ",zz.q", type));
      break;
    }
  }
  return 0;
}
