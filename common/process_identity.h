#pragma once
// Naming a process so that another process can tell later whether it still runs: a process id
// alone may be taken by a new process once the first has ended, so the name also holds the
// process's start time and the machine's boot id ("<boot id>/<pid>/<start ticks>"). Linux only: both
// are read from /proc.
//
// Threading: both functions may be called from any thread.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The name of the process `pid` now; nullopt when no such process can be read.
std::optional<std::string> process_identity(pid_t pid);
// This process's name, read once per process (empty fields when /proc cannot be read); a forked
// child reads its own.
std::string this_process_identity();

// Whether the process `identity` names still runs: false for a text that names no process (empty,
// malformed), a process of another boot, an id no process has now or has again since, and a
// process that has ended but is not yet reaped; true when the process's state cannot be read for
// another reason (another user's process behind a restricted /proc), since it may be running.
bool process_running(std::string_view identity);

// The liveness check callers take, so that tests can name processes that ended.
using ProcessRunning = std::function<bool(std::string_view identity)>;

}  // namespace common
