#include "tarvel/cli/secret_flag.h"

#include "common/files.h"
#include "common/strings.h"

namespace tarvel::cli {

namespace {

common::SecretBytes secret_of(std::string_view text) {
  return common::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

common::Result<common::SecretBytes> resolve_secret_flag(std::string_view value, std::string_view file_path,
                                                        std::string_view env_name, const params::EnvLookup& env) {
  if (const std::string_view trimmed = common::trim_space(value); !trimmed.empty()) return secret_of(trimmed);

  if (const std::string path(common::trim_space(file_path)); !path.empty()) {
    auto content = common::read_secret_file(path, kMaxSecretFileBytes);
    if (!content) return common::wrapf(std::move(content.error()), "read secret file {}", path);
    const std::string_view trimmed = common::trim_space(secret_text(*content));
    if (trimmed.empty()) return common::fail("secret file {} is empty", path);
    return secret_of(trimmed);
  }

  if (const std::string name(common::trim_space(env_name)); !name.empty()) {
    std::optional<std::string> set = env(name);
    if (!set) return common::SecretBytes();
    common::SecretBytes variable = secret_of(*set);
    common::secure_zero(set->data(), set->size());
    const std::string_view trimmed = common::trim_space(secret_text(variable));
    if (trimmed.empty()) return common::fail("environment variable {} is set but empty", name);
    return secret_of(trimmed);
  }
  return common::SecretBytes();
}

std::string_view secret_text(const common::SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

void SecretFlag::register_with(common::FlagSet& flags, const std::string& base, const std::string& default_env,
                               const std::string& what) {
  flags.string_var(&value, base, "", what + " (prefer " + base + "-file or " + base + "-env)");
  flags.string_var(&file, base + "-file", "", "path to a file holding the " + what);
  flags.string_var(&env, base + "-env", default_env, "environment variable holding the " + what);
}

}  // namespace tarvel::cli
