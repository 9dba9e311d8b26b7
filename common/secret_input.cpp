/*
 * Picks one secret out of a value, a file path and a variable name, returning from the first that
 * is not blank. Text from the file or the variable is viewed through secret_text, trimmed as a
 * view, and rebuilt by secret_of as the SecretBytes handed back.
 */
#include "common/secret_input.h"

#include <cstdint>
#include <span>

#include "common/files.h"
#include "common/strings.h"

namespace common {
namespace {

SecretBytes secret_of(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

Result<SecretBytes> resolve_secret_flag(std::string_view value, std::string_view file_path, std::string_view env_name,
                                        const EnvLookup& env) {
  if (const std::string_view trimmed = trim_space(value); !trimmed.empty()) return secret_of(trimmed);

  if (const std::string path(trim_space(file_path)); !path.empty()) {
    auto content = read_secret_file(path, kMaxSecretFileBytes);
    if (!content) return wrapf(std::move(content.error()), "read secret file {}", path);
    const std::string_view trimmed = trim_space(secret_text(*content));
    if (trimmed.empty()) return fail("secret file {} is empty", path);
    return secret_of(trimmed);
  }

  if (const std::string name(trim_space(env_name)); !name.empty()) {
    std::optional<std::string> set = env(name);
    if (!set) return SecretBytes();
    SecretBytes variable = secret_of(*set);
    // Wipes the plain string once secret_of has read it; done earlier, only zeros would be left to
    // read.
    secure_zero(set->data(), set->size());
    const std::string_view trimmed = trim_space(secret_text(variable));
    if (trimmed.empty()) return fail("environment variable {} is set but empty", name);
    // trimmed points into variable, so the result is built before variable goes out of scope.
    return secret_of(trimmed);
  }
  return SecretBytes();
}

std::string_view secret_text(const SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

}  // namespace common
