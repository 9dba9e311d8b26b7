#pragma once
// Secrets given as a triple: the value itself, a file holding it and an environment variable
// holding it, as the commands' -x, -x-file and -x-env options and the merchant service's settings
// give them. One set of rules and error texts for every caller.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/env_lookup.h"
#include "common/error.h"
#include "common/secret.h"

namespace common {

// The largest secret file read; a longer one is refused unread.
inline constexpr std::size_t kMaxSecretFileBytes = 1 << 20;

// The secret of a triple, trimmed of white space. The value wins when anything is left of it after
// trimming, even when the file path names no file; otherwise the file, when a path is given (and
// then the variable is never read); otherwise the variable, when named and set. Nothing given, or
// a named variable that is not set, is an empty secret without error; each caller decides what an
// empty secret means. Errors: "read secret file %s: %w", "secret file %s is empty",
// "environment variable %s is set but empty" (paths and names trimmed).
Result<SecretBytes> resolve_secret_flag(std::string_view value, std::string_view file_path, std::string_view env_name,
                                        const EnvLookup& env);

// The secret's bytes as text, for comparing and sending. The view lives as long as `secret`.
std::string_view secret_text(const SecretBytes& secret);

}  // namespace common
