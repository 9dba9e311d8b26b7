#pragma once
// Crash reports on standard error for processes whose parent reads them (the companion's build
// children): a fault signal prints "fatal error: unexpected signal SIGSEGV" with the instruction
// pointer and accumulator as "rip 0x…" and "rax 0x…", and an escaping exception or std::terminate
// prints "panic: " and what it knows; the process then dies of the original signal (SIGABRT for
// terminate), so its parent still sees a crash and not a clean exit.
//
// The handlers run on an alternate signal stack of the installing thread, so a stack overflow
// still reports. Only async-signal-safe calls run inside them.

namespace common {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and the terminate handler.
// Call once, early, from the main thread.
void install_crash_reporting();

}  // namespace common
