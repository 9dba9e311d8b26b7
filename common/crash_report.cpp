/*
 * Prints a last report to standard error when the process is about to die, then lets it die by
 * signal. install_crash_reporting() registers two entry points, on_fault for the fault signals and
 * on_terminate for std::terminate. Both print through write_text, which allocates nothing, because
 * the heap may be unusable when a fault strikes.
 */
#include "common/crash_report.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

namespace common {
namespace {

// Loops because write() may take only part of the text. On an error the rest is dropped, so a
// closed standard error cannot hold up the exit.
void write_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "0x" and lower-case hex digits, without a signal-unsafe formatter.
void write_hex_line(std::string_view label, std::uint64_t value) {
  // Digits are stored lowest first and printed from the end: 0x1f is held as 'f', '1'. Sixteen
  // slots fit any 64-bit value, and the do-while gives zero its one digit.
  std::array<char, 16> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  write_text(label);
  write_text(" 0x");
  while (count > 0) write_text(std::string_view(&digits[--count], 1));
  write_text("\n");
}

std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "SIG?";
}

// A signal added here also needs a case in signal_name, or it is reported as "SIG?".
constexpr std::array kFaultSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_fault(int signal_number, siginfo_t*, void* context) {
  write_text("fatal error: unexpected signal ");
  write_text(signal_name(signal_number));
  write_text("\n");
#if defined(__x86_64__)
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
  write_hex_line("rip", static_cast<std::uint64_t>(machine->gregs[REG_RIP]));
  write_hex_line("rax", static_cast<std::uint64_t>(machine->gregs[REG_RAX]));
#elif defined(__aarch64__)
  // The program counter and x0 go out under the x86 labels, so a reader parses one format.
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
  write_hex_line("rip", machine->pc);
  write_hex_line("rax", machine->regs[0]);
#else
  (void)context;
#endif
  // SA_RESETHAND restored the default action: the signal raised again ends the process with it.
  ::raise(signal_number);
}

// Resets SIGABRT before aborting, since on_fault would otherwise print a second report for the
// same death.
[[noreturn]] void on_terminate() {
  write_text("panic: ");
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      write_text(error.what());
    } catch (...) {
      write_text("unknown exception");
    }
  } else {
    write_text("terminate called without an active exception");
  }
  write_text("\n");
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void install_crash_reporting() {
  // Large enough for the handler whatever the platform's minimum; kept for the process's life.
  static std::vector<char> alternate_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t stack{};
  stack.ss_sp = alternate_stack.data();
  stack.ss_size = alternate_stack.size();
  ::sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFaultSignals) ::sigaction(signal_number, &action, nullptr);
  std::set_terminate(on_terminate);
}

}  // namespace common
