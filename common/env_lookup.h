#pragma once
// How code reads environment variables: through a lookup the caller passes, so that programs give
// the process environment and tests their own, and no test touches the process environment.

#include <functional>
#include <optional>
#include <string>

namespace common {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

}  // namespace common
