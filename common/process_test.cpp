#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <array>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <string>

#include "common/crash_report.h"
#include "common/large_stack_thread.h"
#include "common/temp_dir_test_support.h"

namespace common::process {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script, std::string input = {}) {
  return Command{.program = "/bin/sh", .arguments = {"-c", std::move(script)}, .input = std::move(input)};
}

// Generous limits: these runs end on an event long before them.
constexpr Limits kPatient{.run = 120s, .grace = 60s};

TEST(RunCommand, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    std::optional<int> exit_status;
    std::string error;
    std::string output;
    std::string errors;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, "", "out", "err"},
      {"exit 3", 3, "exit status 3", "", ""},
      {"kill -SEGV $$", std::nullopt, "signal: segmentation fault", "", ""},
      {"kill -KILL $$", std::nullopt, "signal: killed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Outcome outcome = run_command(shell(c.script), kPatient);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.term_signal.has_value(), !c.exit_status.has_value());
    EXPECT_EQ(outcome.error ? outcome.error->message() : "", c.error);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.errors, c.errors);
  }
}

TEST(RunCommand, AProgramThatCannotStartIsAnError) {
  const Outcome outcome = run_command(Command{.program = "/nonexistent/program"}, kPatient);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "start /nonexistent/program: no such file or directory");
  EXPECT_FALSE(outcome.exit_status);
}

// A child that writes a whole 32 MiB before it reads any input, and then echoes 32 MiB back: a
// parent that wrote all input before reading would block against it for ever.
TEST(RunCommand, DrainsBothOutputsWhileFeedingInput) {
  constexpr std::size_t kBytes = 32 * 1024 * 1024;
  std::string input(kBytes, 'a');
  input.back() = 'z';
  const Outcome outcome = run_command(shell("head -c 33554432 /dev/zero >&2; cat", input), kPatient);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.output, input);
  EXPECT_EQ(outcome.errors.size(), kBytes);
}

TEST(RunCommand, ChildSeesTheEnvironmentItIsGiven) {
  ::setenv("TARVEL_PROCESS_TEST_VALUE", "inherited", 1);
  Command command = shell("printf %s \"$TARVEL_PROCESS_TEST_VALUE\"");
  command.environment = environment_with("TARVEL_PROCESS_TEST_VALUE", "replaced");
  EXPECT_EQ(run_command(command, kPatient).output, "replaced");
  EXPECT_EQ(run_command(shell("printf %s \"$TARVEL_PROCESS_TEST_VALUE\""), kPatient).output, "inherited");
  ::unsetenv("TARVEL_PROCESS_TEST_VALUE");
}

// The child's own child holds the output pipe open too: only a kill of the whole group closes it,
// and the waiter reports within the grace wait only when it did.
TEST(RunCommand, LimitKillsTheWholeGroup) {
  const Outcome outcome =
      run_command(shell("printf started; sleep 1000 & sleep 1000"), Limits{.run = 200ms, .grace = 60s});
  EXPECT_TRUE(outcome.timed_out);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "signal: killed");
  EXPECT_EQ(outcome.output, "started");
}

TEST(RunCommand, ChildOutlivingTheGraceIsLeftToItsWaiter) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "escaped.pid";
  // setsid takes the sleeper out of the group, holding the pipes open past the kill.
  const Outcome outcome = run_command(
      shell("setsid sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"), Limits{.run = 200ms, .grace = 200ms});
  EXPECT_TRUE(outcome.timed_out);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->is(kGraceExpiredError));
  EXPECT_TRUE(outcome.output.empty());
  pid_t escaped = 0;
  std::ifstream(pid_file) >> escaped;
  if (escaped > 0) ::kill(escaped, SIGKILL);
}

TEST(CrashReporting, FaultSignalsAreNamedWithRegistersAndStillKill) {
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal_number);
    EXPECT_EXIT(
        {
          install_crash_reporting();
          ::raise(signal_number);
        },
        ::testing::KilledBySignal(signal_number),
        "fatal error: unexpected signal " + name + "\nrip 0x[0-9a-f]+\nrax 0x[0-9a-f]+\n");
  }
}

TEST(CrashReporting, AnEscapingExceptionPanics) {
  EXPECT_EXIT(
      {
        install_crash_reporting();
        std::thread([] { throw std::runtime_error("prover gave up"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "panic: prover gave up\n");
}

// Recursion needing far more than the default 8 MiB stack.
std::size_t depth_sum(std::size_t depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth & 1);
  return depth == 0 ? 0 : static_cast<std::size_t>(frame[0]) + depth_sum(depth - 1);
}

TEST(LargeStackThread, RunsWorkDeeperThanTheDefaultStack) {
  std::size_t sum = 0;
  auto thread = LargeStackThread::start(64 * 1024 * 1024, [&] { sum = depth_sum(10'000); });
  ASSERT_TRUE(thread) << thread.error().message();
  thread->join();
  EXPECT_GT(sum, 0u);
}

TEST(LargeStackThread, StackSizeFromEnvironment) {
  const struct {
    const char* value;
    std::size_t bytes;
  } cases[] = {{nullptr, 7}, {"536870912", 536870912}, {"0", 7}, {"-1", 7}, {"12x", 7}, {"", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) ::setenv("TARVEL_STACK_TEST", c.value, 1);
    else ::unsetenv("TARVEL_STACK_TEST");
    EXPECT_EQ(stack_bytes_from_environment("TARVEL_STACK_TEST", 7), c.bytes);
  }
  ::unsetenv("TARVEL_STACK_TEST");
}

}  // namespace
}  // namespace common::process
