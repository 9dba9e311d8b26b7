/*
 * Binds the three options of a secret to the fields of one object, so parsing fills what resolve()
 * later reads; only the variable name has a default.
 */
#include "tarvel/cli/secret_flag.h"

namespace tarvel::cli {

void SecretFlag::register_with(common::FlagSet& flags, const std::string& base, const std::string& default_env,
                               const std::string& what) {
  flags.string_var(&value, base, "", what + " (prefer " + base + "-file or " + base + "-env)");
  flags.string_var(&file, base + "-file", "", "path to a file holding the " + what);
  flags.string_var(&env, base + "-env", default_env, "environment variable holding the " + what);
}

}  // namespace tarvel::cli
