/*
 * Steps the port inside an address, builds the check for a fee multiplier, and recognises a taken
 * address by the error's identity rather than its words.
 */
#include "tarvel/cli/helpers.h"

#include <cmath>

#include "common/net.h"
#include "common/net_addr.h"
#include "common/strconv.h"
#include "common/strings.h"

namespace tarvel::cli {

common::Result<std::string> bump_port(std::string_view address, std::int64_t step) {
  auto split = common::net::split_host_port(address);
  if (!split || split->port.empty()) return std::string(address);
  auto port = common::parse_int(split->port, 10, 64);
  if (!port || *port <= 0) return std::string(address);
  std::int64_t moved = 0;
  // The builtin reports overflow instead of wrapping: 28444 moved by INT64_MAX fails here, before
  // the range test could read a wrapped value.
  if (__builtin_add_overflow(*port, step, &moved) || moved < 1 || moved > 65535) {
    return common::fail("port out of range: {} moved by {}", *port, step);
  }
  return common::net::join_host_port(split->host, std::to_string(moved));
}

std::function<common::Status(double)> fee_safety_check(std::string_view zero_means) {
  // The closure owns a copy of the text, since the check can outlive the view passed in.
  return [zero_means = std::string(zero_means)](double safety) -> common::Status {
    if (std::isfinite(safety) && safety >= 0) return common::Status();
    return common::fail("must be a finite number, 0 or more (0 means {})", zero_means);
  };
}

bool is_bind_error(const common::Error& error) { return error.is(common::net::kAddressInUseError); }

}  // namespace tarvel::cli
