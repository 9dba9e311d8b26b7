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
#include "common/secret_input.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::cli {

// The rules and texts of a triple live in common/, below the merchant service that reads its
// settings the same way.
using common::kMaxSecretFileBytes;
using common::resolve_secret_flag;
using common::secret_text;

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
