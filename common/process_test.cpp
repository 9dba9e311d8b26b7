#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Generous limits: these runs end on an event long before them.
constexpr Limits kPatient{.run = 120s, .grace = 60s};
// A limit that runs out on a child meant to hang, yet leaves a shell ample time to start what it
// starts first, even on a busy machine.
constexpr auto kHangLimit = 2s;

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
      run_command(shell("printf started; sleep 1000 & sleep 1000"), Limits{.run = kHangLimit, .grace = 60s});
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
      shell("setsid sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"),
      Limits{.run = kHangLimit, .grace = 200ms});
  EXPECT_TRUE(outcome.timed_out);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->is(kGraceExpiredError));
  EXPECT_TRUE(outcome.output.empty());
  pid_t escaped = 0;
  std::ifstream(pid_file) >> escaped;
  if (escaped > 0) ::kill(escaped, SIGKILL);
}

TEST(RunCommand, FindsTheProgramInPathAndRunsWhereItIsTold) {
  testing::TempDir dir;
  ::setenv("TARVEL_PROCESS_TEST_A", "inherited", 1);
  const Outcome outcome = run_command(
      Command{.program = "sh",
              .arguments = {"-c", "pwd; printf %s \"$TARVEL_PROCESS_TEST_A$TARVEL_PROCESS_TEST_B\""},
              .environment = environment_with({"TARVEL_PROCESS_TEST_A=a", "TARVEL_PROCESS_TEST_B=b"}),
              .search_path = true,
              .directory = dir.path()},
      kPatient);
  ::unsetenv("TARVEL_PROCESS_TEST_A");
  EXPECT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.output, std::filesystem::canonical(dir.path()).string() + "\nab");
}

// Both kinds of start give the same errors, each naming what failed.
TEST(ProcessStart, ErrorsNameWhatFailed) {
  const struct {
    Command command;
    std::string error;
  } cases[] = {
      {{.program = "/nonexistent/program"}, "start /nonexistent/program: no such file or directory"},
      {{.program = "tarvel-no-such-program", .search_path = true},
       "start tarvel-no-such-program: no such file or directory"},
      {{.program = "/bin/true", .directory = "/nonexistent/folder"},
       "start /bin/true: chdir /nonexistent/folder: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome outcome = run_command(c.command, kPatient);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), c.error);
    auto child = Child::start(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), c.error);
  }
  auto unwritable = Child::start({.program = "/bin/true"}, {.output = {Sink::Kind::append, "/nonexistent/folder/log"}});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "open /nonexistent/folder/log: no such file or directory");
}

// Reads `fd` until `text` has arrived (empty: until end of file). False when it did not come within
// a patience far beyond what the child needs.
bool read_until(int fd, std::string& seen, std::string_view text = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (text.empty() || seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return text.empty();
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// A descriptor the parent left inheritable reaches neither kind of child.
TEST(ProcessStart, ChildInheritsOnlyItsStandardStreams) {
  testing::TempDir dir;
  const auto probe = dir.path() / "leak-probe";
  const int leaked = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  const Command list{.program = "/bin/ls", .arguments = {"-l", "/proc/self/fd"}};
  const Outcome run = run_command(list, kPatient);
  EXPECT_FALSE(run.error);
  EXPECT_NE(run.output.find("0 ->"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("leak-probe"), std::string::npos) << run.output;
  auto child = Child::start(list, {.output = {Sink::Kind::pipe}});
  ASSERT_TRUE(child) << child.error().message();
  std::string listed;
  EXPECT_TRUE(read_until(child->output(), listed));
  EXPECT_NE(listed.find("0 ->"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("leak-probe"), std::string::npos) << listed;
  ::close(leaked);
}

TEST(Child, OutputsGoWhereThePlacementSays) {
  testing::TempDir dir;
  const auto kept = dir.path() / "kept";
  const auto emptied = dir.path() / "emptied";
  const auto made = dir.path() / "made";
  std::ofstream(kept) << "old\n";
  std::ofstream(emptied) << "old\n";
  const struct {
    Placement placement;
    std::filesystem::path file;  // empty: the pipe
    std::string text;
  } cases[] = {
      {{.output = {Sink::Kind::pipe}, .errors = {Sink::Kind::output}}, {}, "outerr"},
      {{.output = {Sink::Kind::append, kept}, .errors = {Sink::Kind::output}}, kept, "old\nouterr"},
      {{.output = {Sink::Kind::replace, emptied}}, emptied, "out"},
      {{.errors = {Sink::Kind::replace, made}}, made, "err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto child = Child::start(shell("printf out; printf err >&2; exit 3"), c.placement);
    ASSERT_TRUE(child) << child.error().message();
    std::string piped;
    if (c.file.empty()) {
      EXPECT_TRUE(read_until(child->output(), piped));
    }
    const Exit exit = child->wait();
    EXPECT_EQ(exit.exit_status, 3);
    EXPECT_EQ(exit.shell_status(), 3);
    // Reaped by the time its end is reported: no zombie is left behind.
    EXPECT_NE(::kill(child->pid(), 0), 0);
    EXPECT_EQ(c.file.empty() ? piped : slurp(c.file), c.text);
  }
  struct stat made_stat {};
  ASSERT_EQ(::stat(made.c_str(), &made_stat), 0);
  EXPECT_EQ(made_stat.st_mode & 0777, 0600u);
}

TEST(Child, TakesTheCallersDescriptorsAndLeavesThemOpen) {
  testing::TempDir dir;
  int typed[2];
  ASSERT_EQ(::pipe2(typed, O_CLOEXEC), 0);
  ASSERT_EQ(::write(typed[1], "typed", 5), 5);
  ::close(typed[1]);
  const int file = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  auto child = Child::start(Command{.program = "/bin/cat"},
                            {.input = typed[0], .output = {Sink::Kind::descriptor, {}, file}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->wait().exit_status, 0);
  EXPECT_EQ(slurp(dir.path() / "out"), "typed");
  EXPECT_EQ(::write(file, "!", 1), 1);  // still the caller's
  ::close(typed[0]);
  ::close(file);
}

// Each child leaves a sleeper in its group holding the output pipe: the pipe ends only once the
// whole group is gone.
TEST(Child, StopAsksThenKillsTheWholeGroup) {
  const struct {
    const char* trap;
    std::chrono::milliseconds grace;
    std::optional<int> exit_status;
    std::optional<int> term_signal;
  } cases[] = {
      {"trap 'exit 7' TERM", 60s, 7, std::nullopt},   // asked first, and it obliged
      {"trap '' TERM", 100ms, std::nullopt, SIGKILL},  // asked, refused, killed
      {"true", 0ms, std::nullopt, SIGKILL},            // no grace: killed at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trap);
    auto child = Child::start(shell(std::string(c.trap) + "; sleep 1000 & echo ready; wait"),
                              {.output = {Sink::Kind::pipe}, .stop_grace = c.grace});
    ASSERT_TRUE(child) << child.error().message();
    std::string seen;
    ASSERT_TRUE(read_until(child->output(), seen, "ready"));
    const Exit exit = child->stop();
    EXPECT_EQ(exit.exit_status, c.exit_status);
    EXPECT_EQ(exit.term_signal, c.term_signal);
    EXPECT_TRUE(read_until(child->output(), seen));
  }
}

TEST(Child, WhatItLeftInItsGroupEndsWithIt) {
  auto child = Child::start(shell("sleep 1000 & echo ready"), {.output = {Sink::Kind::pipe}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->wait().exit_status, 0);
  std::string seen;
  EXPECT_TRUE(read_until(child->output(), seen));
  EXPECT_EQ(seen, "ready\n");
}

// The program that started a child ends, once the child runs, without any cleanup of its own: the
// child ends too, which closes its end of a FIFO this test reads.
TEST(Child, DiesWithTheProgramThatStartedIt) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EXIT(
      {
        auto child = Child::start(shell("echo alive; exec sleep 1000"), {.output = {Sink::Kind::append, fifo}});
        std::string seen;
        std::_Exit(child && read_until(reader, seen, "alive") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string seen;
  EXPECT_TRUE(read_until(reader, seen));
  ::close(reader);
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
