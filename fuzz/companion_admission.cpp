// The companion's admission of request origins and hosts, against references written another way:
// an Origin is admitted exactly when it is a loopback origin of the accepted forms or the
// dashboard's own; a Host exactly when its host part is a loopback address or "localhost"; and a
// dashboard origin that passes its check admits itself and nothing else that is not loopback.
// Input: one byte selecting the check, then a short part (the dashboard origin) and the rest.

#include <algorithm>
#include <regex>
#include <string>

#include "common/loopback.h"
#include "common/net.h"
#include "common/net_addr.h"
#include "fuzz/fuzz.h"
#include "tarvel/companion/request_gate.h"

namespace {

namespace companion = tarvel::companion;

bool loopback_origin(const std::string& origin) {
  static const std::regex kLoopback(R"(http://(127\.0\.0\.1|localhost)(:[0-9]{1,5})?)");
  return std::regex_match(origin, kLoopback);
}

bool loopback_name(std::string_view name) { return common::net::is_loopback_ip(name) || name == "localhost"; }

// A host with a port is split as addresses are; without one it is a name or a bracketed address.
bool names_this_machine(std::string_view host) {
  if (auto split = common::net::split_host_port(host)) return loopback_name(split->host);
  const auto bracket = [](char c) { return c == '[' || c == ']'; };
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    return std::ranges::none_of(inside, bracket) && loopback_name(inside);
  }
  return host.find(':') == std::string_view::npos && std::ranges::none_of(host, bracket) && loopback_name(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const std::string dashboard(tarvel::fuzz::FuzzInput::text(input.short_part()));
  const std::string text(tarvel::fuzz::FuzzInput::text(input.rest()));
  if (selector % 2 == 0) {
    const bool dashboard_valid = companion::check_dashboard_origin(dashboard).has_value();
    const std::string admitted_dashboard = dashboard_valid ? dashboard : "";
    FUZZ_CHECK(companion::origin_admitted(text, admitted_dashboard) ==
               (loopback_origin(text) || (!admitted_dashboard.empty() && text == admitted_dashboard)));
    if (dashboard_valid && !dashboard.empty()) {
      FUZZ_CHECK(dashboard.starts_with("https://") && companion::origin_admitted(dashboard, dashboard));
    }
  } else {
    FUZZ_CHECK(companion::host_admitted(text) == names_this_machine(text));
  }
  return 0;
}
