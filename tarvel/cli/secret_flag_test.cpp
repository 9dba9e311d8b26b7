/*
 * Checks that a registered triple keeps its default variable name after parsing, and that a named
 * file decides the result even when the variable is set.
 */
#include "tarvel/cli/secret_flag.h"

#include <map>

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"

namespace tarvel::cli {
namespace {

params::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(SecretFlag, RegistersTheTripleWithItsVariableDefault) {
  common::FlagSet flags("merchantd");
  SecretFlag admin;
  admin.register_with(flags, "admin-token", "TARVEL_ADMIN_TOKEN", "admin API token");
  const std::vector<std::string> args{"-admin-token-file=/nonexistent"};
  ASSERT_TRUE(flags.parse(args));
  EXPECT_EQ(admin.env, "TARVEL_ADMIN_TOKEN");
  // The file option wins over the variable: the path cannot be read, so resolving fails with the
  // file's error and does not fall back to "never-read".
  auto secret = admin.resolve(env_of({{"TARVEL_ADMIN_TOKEN", "never-read"}}));
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().message().starts_with("read secret file /nonexistent: "));
}

}  // namespace
}  // namespace tarvel::cli
