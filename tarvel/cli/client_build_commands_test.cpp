// The build children as the companion starts them: the real program, a request on standard input.
#include "tarvel/cli/client_build_commands.h"

#include <gtest/gtest.h>

#include "tarvel/cli/program_test_support.h"

namespace tarvel::cli {
namespace {

using testing::run_program;

// Pins the refusals byte for byte, trailing newline included, because the parent process reads
// this output. The rows cover a missing member, text after the JSON value and a zero amount.
TEST(ClientBuildChildren, RefuseRequestsTheyCannotBuild) {
  struct Case {
    const char* word;
    const char* input;
    std::string out;
  } const cases[] = {
      {"client-build-transfer-candidate-oneshot", "{}",
       "{\"error\":\"candidate subprocess requires selected_gidx\",\"marker\":"
       "\"TARVEL_BUILD_TRANSFER_CANDIDATE_SUBPROCESS=1\"}\n"},
      {"client-build-transfer-oneshot", "{} x",
       "{\"error\":\"invalid character at offset 3 after top-level value\",\"marker\":"
       "\"TARVEL_BUILD_TRANSFER_SUBPROCESS=1\"}\n"},
      {"client-build-transfer-oneshot", "{\"amount\":0}\n",
       "{\"error\":\"amount required\",\"marker\":\"TARVEL_BUILD_TRANSFER_SUBPROCESS=1\",\"no_broadcast\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.input);
    // The extra argument shows that the command line has no influence on the answer.
    const auto run = run_program({c.word, "ignored"}, {}, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    // A refusal is an ordinary answer on standard output, so standard error must stay empty for
    // crash reports.
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace tarvel::cli
