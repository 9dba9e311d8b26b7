#pragma once
// Tests only: runs the built `tarvel` program with arguments and collects its exit status and both
// output streams.


#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/temp_dir_test_support.h"

#include "tarvel/cli/program_path_test_support.h"

namespace tarvel::cli::testing {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs TARVEL_PROGRAM with `args` and waits for it. `extra_env` entries ("NAME=value") replace or
// add to the test's own environment; `input` is its standard input.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                              std::string_view input = {}) {
  const common::process::Outcome outcome =
      common::process::run_command({.program = TARVEL_PROGRAM,
                                    .arguments = args,
                                    .environment = common::process::environment_with(extra_env),
                                    .input = std::string(input)},
                                   {});
  ProgramRun run;
  EXPECT_TRUE(outcome.exit_status || outcome.term_signal) << outcome.error->message();
  run.status = outcome.exit_status ? *outcome.exit_status : outcome.term_signal ? 128 + *outcome.term_signal : -1;
  run.out = outcome.output;
  run.err = outcome.errors;
  return run;
}

}  // namespace tarvel::cli::testing
