#pragma once
// Child processes, in two kinds. run_command starts a program with its standard input fed from
// memory and its standard output and standard error captured whole, waits for it with a limit, and
// ends it with everything it started. Child::start starts a program that runs beside its owner (a
// tunnel client, a node under test) with its outputs sent to /dev/null, a file, a pipe or a
// descriptor of the caller's, and ends it with everything it started when the owner goes.
//
// Every child leads a process group of its own and is sent SIGKILL when the thread that started it
// ends, so neither a hung child nor its own children outlive the run that owns them: kill_group
// ends the whole group. For a Child that thread is its waiter, which lives until the child is
// reaped, so the child dies with the whole program however that ends. The child inherits no
// descriptor of its parent beyond its three standard streams. Input is written while both outputs
// are drained, so a child that writes much before reading all of its input never blocks against its
// parent.
//
// Threading: run_command blocks its caller; each run has one waiter thread of its own, which ends
// when the child's outputs close and the child is reaped. Nothing is shared between runs. A Child's
// methods may be called from any thread, except that moving or destroying it needs its owner alone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::process {

inline constexpr Sentinel kGraceExpiredError{"process timeout; kill initiated but child did not exit promptly"};

struct Command {
  // A path; with search_path, a name without a slash is looked up in PATH as a shell does.
  std::string program;
  std::vector<std::string> arguments{};  // after the program's own name
  // "NAME=value" entries; empty: the parent's environment.
  std::vector<std::string> environment{};
  // The whole of standard input; the child then reads end of file. The run's copy is wiped once
  // written, as it may hold secrets; the caller wipes its own. run_command only: a Child's
  // standard input is given by its Placement.
  std::string input{};
  bool search_path = false;
  // The child's working directory; empty: the parent's.
  std::filesystem::path directory{};
};

// The parent's environment with `name` set to `value`, replacing an inherited entry of that name.
std::vector<std::string> environment_with(std::string_view name, std::string_view value);
// The parent's environment with each "NAME=value" of `entries` in place of an inherited entry of
// that name, the entries last.
std::vector<std::string> environment_with(std::vector<std::string> entries);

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

// Where a Child's standard output or standard error goes.
struct Sink {
  enum class Kind {
    discard,     // /dev/null
    append,      // the file at `path`, made with mode 0600 when missing, written at its end
    replace,     // the file at `path`, made with mode 0600 when missing, emptied first
    pipe,        // standard output only: a pipe the owner reads through Child::output()
    output,      // standard error only: wherever standard output goes
    descriptor,  // `descriptor`, one of the caller's (a terminal's far side, say); the caller keeps it
  };
  Kind kind = Kind::discard;
  std::filesystem::path path{};
  int descriptor = -1;
};

struct Placement {
  // A descriptor of the caller's that becomes standard input; the caller keeps it. -1: /dev/null.
  int input = -1;
  Sink output{};
  Sink errors{};
  // How long the end of the Child gives it between SIGTERM and SIGKILL; zero: SIGKILL at once.
  std::chrono::milliseconds stop_grace{0};
};

// How a Child ended: exactly one of the two is set.
struct Exit {
  std::optional<int> exit_status;
  std::optional<int> term_signal;
  // The number a shell gives: the exit status, or 128 and the signal.
  int shell_status() const { return exit_status ? *exit_status : 128 + term_signal.value_or(0); }
};

// A child that runs beside its owner until it ends or the owner ends it. Reaped by its own waiter
// thread as soon as it ends (no zombie is left); whatever else is left in its group is killed then.
class Child {
 public:
  // Starts `command` (REQUIRES: no input) with its standard streams where `placement` says.
  // Errors: "open <path>: reason" for a sink's file; "start <program>: reason" when the program
  // cannot be found or run; "start <program>: chdir <directory>: reason" when its working directory
  // cannot be entered.
  static Result<Child> start(const Command& command, Placement placement = {});

  // Ends the child as stop() does and waits until it is reaped.
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // The read end of standard output's pipe (Sink::Kind::pipe), open until the Child goes; -1
  // otherwise. The owner reads it; end of file once the child and its group closed it.
  int output() const;

  // Sends `signal_number` to the child and its group while the child runs; nothing once it ended.
  void signal(int signal_number);
  // How the child ended; nullopt while it runs.
  std::optional<Exit> exited() const;
  // Waits at most `limit` for the child to end.
  std::optional<Exit> wait_for(std::chrono::milliseconds limit);
  Exit wait();
  // SIGTERM to the child and its group, then SIGKILL after the placement's stop_grace (at once when
  // that is zero); returns how the child ended. Nothing is sent to a child that already ended.
  Exit stop();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace common::process
