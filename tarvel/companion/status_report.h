#pragma once
// The companion's status report, answered on "/health" and "/v1/status": one flat object that says
// which service this is, which network it was started for and which process it runs in, and
// declares what the build can do in booleans, limits, version texts and capability markers. Pages
// probe the companion with it and judge by it whether the companion suits them; the companion
// itself changes nothing on its markers.
//
// Everything but "network" and "pid" is fixed for the build; the vault, the unlocked keys and the
// chain are not consulted. Thread-safe.

#include <cstdint>
#include <string_view>

#include "tarvel/companion/json_exchange.h"

namespace tarvel::companion {

// The report's version text, shared with the build-tag version it names.
inline constexpr std::string_view kStatusVersion = "buildfix14cr5t2-download-link-static-route-v1";

// The 249 members of the report for a companion started for `network` in process `pid`.
Answer status_report(std::string_view network, std::int64_t pid);

}  // namespace tarvel::companion
