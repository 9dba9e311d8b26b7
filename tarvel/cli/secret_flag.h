#pragma once
// Secrets given on the command line as a triple of options: the value itself (-rpc-token), a file
// holding it (-rpc-token-file) and an environment variable holding it (-rpc-token-env, whose default
// names a TARVEL_ variable).

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/flags.h"
#include "common/secret.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::cli {

// The largest secret file read; a longer one is refused unread.
inline constexpr std::size_t kMaxSecretFileBytes = 1 << 20;

// The secret of a triple, trimmed of white space. The value wins when anything is left of it after
// trimming, even when the file path names no file; otherwise the file, when a path is given (and
// then the variable is never read); otherwise the variable, when named and set. Nothing given, or
// a named variable that is not set, is an empty secret without error; each command decides what an
// empty secret means. Errors: "read secret file %s: %w", "secret file %s is empty",
// "environment variable %s is set but empty" (paths and names trimmed).
common::Result<common::SecretBytes> resolve_secret_flag(std::string_view value, std::string_view file_path,
                                                        std::string_view env_name, const params::EnvLookup& env);

// The secret's bytes as text, for comparing and sending. The view lives as long as `secret`.
std::string_view secret_text(const common::SecretBytes& secret);

// The three options of one secret, registered under `base`, `base`-file and `base`-env.
struct SecretFlag {
  std::string value;
  std::string file;
  std::string env;

  // REQUIRES: this object outlives `flags`.
  void register_with(common::FlagSet& flags, const std::string& base, const std::string& default_env,
                     const std::string& what);
  common::Result<common::SecretBytes> resolve(const params::EnvLookup& env_lookup) const {
    return resolve_secret_flag(value, file, env, env_lookup);
  }
};

}  // namespace tarvel::cli
