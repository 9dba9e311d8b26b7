#pragma once
// Child processes: start a program with its standard input fed from memory and its standard output
// and standard error captured whole, wait for it with a limit, and end it with everything it
// started.
//
// Every child leads a process group of its own and is sent SIGKILL when the thread that started it
// ends, so neither a hung child nor its own children outlive the run that owns them: kill_group
// ends the whole group. Input is written while both outputs are drained, so a child that writes
// much before reading all of its input never blocks against its parent.
//
// Threading: run_command blocks its caller; each run has one waiter thread of its own, which ends
// when the child's outputs close and the child is reaped. Nothing is shared between runs.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::process {

inline constexpr Sentinel kGraceExpiredError{"process timeout; kill initiated but child did not exit promptly"};

struct Command {
  std::string program;                 // a path; no search of PATH
  std::vector<std::string> arguments{};  // after the program's own name
  // "NAME=value" entries; empty: the parent's environment.
  std::vector<std::string> environment{};
  // The whole of standard input; the child then reads end of file. The run's copy is wiped once
  // written, as it may hold secrets; the caller wipes its own.
  std::string input{};
};

// The parent's environment with `name` set to `value`, replacing an inherited entry of that name.
std::vector<std::string> environment_with(std::string_view name, std::string_view value);

struct Outcome {
  bool timed_out = false;
  // No error: exit status 0. Otherwise the start failure, "exit status N" or "signal: NAME"
  // (NAME as "segmentation fault", the system's description of the signal, lower-cased).
  std::optional<Error> error;
  std::optional<int> exit_status;  // when the child exited normally
  std::optional<int> term_signal;  // when a signal ended it
  std::string output;              // standard output; empty when the child was never reaped
  std::string errors;              // standard error; likewise
};

struct Limits {
  // Zero or less: wait without limit.
  std::chrono::milliseconds run{0};
  // After the kill at the limit, how long the waiter is given to report.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
};

// Starts `command` and waits for it to exit and its outputs to close, at most limits.run. At the
// limit the child's group is killed and the waiter given limits.grace; when it reports, the
// outcome is timed out with what it captured; when not, timed out with kGraceExpiredError and
// nothing captured, and the waiter goes on alone until the child is finally reaped.
Outcome run_command(const Command& command, Limits limits);

// SIGKILL to the process group `pid` leads. Nothing for pid ≤ 0.
void kill_group(pid_t pid);

// The text a wait status gives: "" for exit status 0, "exit status N", "signal: NAME".
std::string wait_status_text(int wait_status);

}  // namespace common::process
