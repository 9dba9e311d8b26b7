#pragma once
// Small rules several commands share: stepping a listening port and recognising a taken port. Comma
// lists of options are split as the node configuration splits its own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/node/config/config.h"

namespace tarvel::cli {

// `address` with its port moved by `step`: "127.0.0.1:28444" and 1 give "127.0.0.1:28445",
// "[::1]:28444" gives "[::1]:28445". An address that does not split into host and port, or whose
// port is empty, not a decimal number or not above 0, comes back unchanged. Error: "port out of
// range: %d moved by %d" when the moved port is not from 1 to 65535.
common::Result<std::string> bump_port(std::string_view address, std::int64_t step);

// The pieces of a comma list, each trimmed of white space, in order, empty pieces dropped and
// duplicates kept; a blank text gives an empty list.
using config::split_csv;

// The check of an auto-fee safety option: a finite multiplier, 0 or more, where 0 stands for the
// default `zero_means` (written in the error). No other value can mean a multiplier, so the command
// refuses it before any work.
std::function<common::Status(double)> fee_safety_check(std::string_view zero_means);

// Whether `error` is or wraps a listener's refusal of an address another socket holds.
bool is_bind_error(const common::Error& error);

}  // namespace tarvel::cli
