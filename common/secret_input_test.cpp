/*
 * Runs resolve_secret_flag over a table of triples, with real files in a temporary directory and a
 * map in place of the environment. Each row is checked either for its secret or for its whole
 * error text.
 */
#include "common/secret_input.h"

#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"

namespace common {
namespace {

// The returned lookup owns the map, so it keeps working after env_of returns. A name the map lacks
// gives nullopt, which differs from a name held with a blank text.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ResolveSecretFlag, ValueThenFileThenVariable) {
  common::testing::TempDir dir;
  const std::string token_file = (dir.path() / "token").string();
  const std::string blank_file = (dir.path() / "blank").string();
  const std::string missing_file = (dir.path() / "missing").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(token_file) << "  file-token \n";
  std::ofstream(blank_file) << "  \n";
  const auto env = env_of({{"TARVEL_RPC_TOKEN", " env-token "}, {"TARVEL_BLANK", " \t"}});

  // A row with both wanted texts empty, such as the one for an unset variable, expects success
  // with an empty secret.
  struct Case {
    std::string name, value, file, variable;
    std::string want;        // the secret, when no error
    std::string want_error;  // the error text, when one
  };
  for (const Case& c : std::vector<Case>{
           {"value wins over a missing file", " x ", missing_file, "TARVEL_RPC_TOKEN", "x", ""},
           {"nothing given", "  ", "  ", "", "", ""},
           {"file", "", " " + token_file + " ", "TARVEL_RPC_TOKEN", "file-token", ""},
           {"a given file hides the variable", "", missing_file, "TARVEL_RPC_TOKEN", "",
            "read secret file " + missing_file + ": open " + missing_file + ": no such file or directory"},
           {"blank file", "", blank_file, "TARVEL_RPC_TOKEN", "", "secret file " + blank_file + " is empty"},
           {"variable", "", "", " TARVEL_RPC_TOKEN ", "env-token", ""},
           {"blank variable", "", "", "TARVEL_BLANK", "", "environment variable TARVEL_BLANK is set but empty"},
           {"unset variable", "", "", "TARVEL_UNSET", "", ""},
       }) {
    auto secret = resolve_secret_flag(c.value, c.file, c.variable, env);
    if (c.want_error.empty()) {
      // ASSERT leaves the test on an error, so the next line never dereferences a failed result.
      ASSERT_TRUE(secret) << c.name << ": " << secret.error().message();
      EXPECT_EQ(secret_text(*secret), c.want) << c.name;
    } else {
      ASSERT_FALSE(secret) << c.name;
      EXPECT_EQ(secret.error().message(), c.want_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace common
