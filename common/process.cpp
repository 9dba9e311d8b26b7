#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/posix.h"
#include "common/secret.h"

extern char** environ;

namespace common::process {
namespace {

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: {}", system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(pid_t parent, const Pipe& in, const Pipe& out, const Pipe& err, int report_fd,
                             char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the starting thread ended before the request took hold
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in.read.get(), 0) < 0 || ::dup2(out.write.get(), 1) < 0 || ::dup2(err.write.get(), 2) < 0) {
    const int code = errno;
    (void)!::write(report_fd, &code, sizeof code);
    ::_exit(127);
  }
  ::execve(argv[0], argv, envp);
  const int code = errno;
  (void)!::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// The one-slot channel between a run and its waiter: the waiter posts once and never blocks.
struct Slot {
  std::mutex mutex;
  std::condition_variable posted;
  std::optional<Outcome> outcome;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Feeds `input` and drains both outputs until they close, then reaps `pid`.
Outcome pump_and_reap(pid_t pid, std::string input, UniqueFd in, UniqueFd out, UniqueFd err) {
  // A child that closes its input early makes the write fail with EPIPE instead of killing us.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  Outcome outcome;
  std::size_t written = 0;
  if (input.empty()) in = UniqueFd();
  if (in.valid()) set_nonblocking(in.get());
  std::array<char, 65536> buffer{};
  while (out.valid() || err.valid()) {
    std::array<pollfd, 3> fds{};
    std::array<int, 3> which{};
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events, int tag) {
      if (!fd.valid()) return;
      fds[count] = pollfd{fd.get(), events, 0};
      which[count++] = tag;
    };
    watch(in, POLLOUT, 0);
    watch(out, POLLIN, 1);
    watch(err, POLLIN, 2);
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (which[i] == 0) {
        const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in = UniqueFd();
        continue;
      }
      UniqueFd& fd = which[i] == 1 ? out : err;
      std::string& sink = which[i] == 1 ? outcome.output : outcome.errors;
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd = UniqueFd();
      }
    }
  }
  in = UniqueFd();
  secure_zero(input.data(), input.size());  // it may hold secrets
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.term_signal = WTERMSIG(status);
  if (std::string text = wait_status_text(status); !text.empty()) outcome.error = Error(text);
  return outcome;
}

}  // namespace

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> entries;
  const std::string prefix = std::string(name) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(prefix)) continue;
    entries.emplace_back(*entry);
  }
  entries.push_back(prefix + std::string(value));
  return entries;
}

std::string wait_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::strsignal(WTERMSIG(wait_status));
    return "signal: " + lower_first(name != nullptr ? name : "unknown signal");
  }
  return "unexpected wait status " + std::to_string(wait_status);
}

void kill_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

Outcome run_command(const Command& command, Limits limits) {
  auto fail_start = [&](Error error) {
    Outcome outcome;
    outcome.error = Error::wrap("start " + command.program, std::move(error));
    return outcome;
  };
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto report = make_pipe();
  for (auto* made : {&in, &out, &err, &report}) {
    if (!*made) return fail_start(made->error());
  }

  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> env_texts = command.environment;
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);
  char* const* env_pointer = command.environment.empty() ? environ : envp.data();

  // Larger pipes mean fewer wake-ups for a child that reads or writes megabytes.
  for (int fd : {in->write.get(), out->read.get(), err->read.get()}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail_start(Error(system_error_text(errno)));
  if (pid == 0) exec_child(parent, *in, *out, *err, report->write.get(), argv.data(), env_pointer);
  // Set the group from this side too, so a kill at once after the start reaches it.
  ::setpgid(pid, pid);
  in->read = UniqueFd();
  out->write = UniqueFd();
  err->write = UniqueFd();
  report->write = UniqueFd();
  int exec_errno = 0;
  ssize_t got = 0;
  while ((got = ::read(report->read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_start(Error(system_error_text(exec_errno)));
  }

  auto slot = std::make_shared<Slot>();
  std::thread([slot, pid, input = command.input, in = std::move(in->write), out = std::move(out->read),
               err = std::move(err->read)]() mutable {
    Outcome outcome = pump_and_reap(pid, std::move(input), std::move(in), std::move(out), std::move(err));
    std::lock_guard lock(slot->mutex);
    slot->outcome = std::move(outcome);
    slot->posted.notify_all();
  }).detach();

  std::unique_lock lock(slot->mutex);
  auto reported = [&] { return slot->outcome.has_value(); };
  if (limits.run.count() <= 0) {
    slot->posted.wait(lock, reported);
    return std::move(*slot->outcome);
  }
  if (slot->posted.wait_for(lock, limits.run, reported)) return std::move(*slot->outcome);
  kill_group(pid);
  if (slot->posted.wait_for(lock, limits.grace, reported)) {
    Outcome outcome = std::move(*slot->outcome);
    outcome.timed_out = true;
    return outcome;
  }
  Outcome outcome;
  outcome.timed_out = true;
  outcome.error = Error(kGraceExpiredError);
  return outcome;
}

}  // namespace common::process
