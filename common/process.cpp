#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <linux/close_range.h>

#include "common/files.h"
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

std::string start_label(const Command& command) { return "start " + command.program; }

// The program's path: as given, or for a bare name with search_path the first executable file of
// that name in the parent's PATH (the C library's default when PATH is unset).
Result<std::string> program_path(const Command& command) {
  if (!command.search_path || command.program.empty() || command.program.find('/') != std::string::npos) {
    return command.program;
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + command.program;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(candidate, ignored) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::unexpected(Error::wrap(start_label(command), Error(system_error_text(ENOENT))));
}

// What a child that could not start writes to its parent before it exits: the step and errno.
struct StartFailure {
  enum Step : int { exec, chdir, streams } step = exec;
  int error_number = 0;
};

[[noreturn]] void report_and_exit(int report_fd, StartFailure::Step step) {
  const StartFailure failure{step, errno};
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The child's side between fork and exec: only async-signal-safe calls. `streams` become its
// standard input, output and error.
[[noreturn]] void exec_child(pid_t parent, std::array<int, 3> streams, const char* directory, int report_fd,
                             const char* path, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the starting thread ended before the request took hold
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A stream that sits on a standard descriptor already would be overwritten by an earlier
  // placement: lift it out of their way first.
  for (int& fd : streams) {
    if (fd < 3 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) report_and_exit(report_fd, StartFailure::streams);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(streams[target], target) < 0) report_and_exit(report_fd, StartFailure::streams);
  }
  // Nothing else the parent holds open (sockets, files, other children's pipes) reaches the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (directory != nullptr && ::chdir(directory) != 0) report_and_exit(report_fd, StartFailure::chdir);
  ::execve(path, argv, envp);
  report_and_exit(report_fd, StartFailure::exec);
}

// A command made ready for exec before the fork, so that the child only reads it. Its copy of the
// environment is wiped when it goes, as it may hold secrets.
class Launch {
 public:
  // `path` is the program's file; its name stays as the command gave it, as a shell passes it.
  Launch(const Command& command, std::string path)
      : label_(start_label(command)),
        path_(std::move(path)),
        argv_texts_{command.program},
        env_texts_(command.environment),
        directory_(command.directory.string()) {
    argv_texts_.insert(argv_texts_.end(), command.arguments.begin(), command.arguments.end());
    argv_ = c_strings(argv_texts_);
    envp_ = c_strings(env_texts_);
  }
  ~Launch() {
    for (std::string& text : env_texts_) secure_zero(text.data(), text.size());
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // Forks and execs with `streams` as the child's standard descriptors; the calling thread is the
  // one whose end kills the child. The child's pid once the program runs in its own group, or why
  // it could not start (the child then reaped).
  Result<pid_t> spawn(std::array<int, 3> streams) {
    auto report = make_pipe();
    if (!report) return std::unexpected(Error::wrap(label_, report.error()));
    char* const* envp = env_texts_.empty() ? environ : envp_.data();
    const char* directory = directory_.empty() ? nullptr : directory_.c_str();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(Error::wrap(label_, Error(system_error_text(errno))));
    if (pid == 0) exec_child(parent, streams, directory, report->write.get(), path_.c_str(), argv_.data(), envp);
    // Set the group from this side too, so a kill at once after the start reaches it.
    ::setpgid(pid, pid);
    report->write = UniqueFd();
    StartFailure failure;
    ssize_t got = 0;
    while ((got = ::read(report->read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Error reason(system_error_text(failure.error_number));
    if (failure.step == StartFailure::chdir) reason = Error::wrap("chdir " + directory_, std::move(reason));
    return std::unexpected(Error::wrap(label_, std::move(reason)));
  }

 private:
  std::string label_;
  std::string path_;
  std::vector<std::string> argv_texts_;
  std::vector<std::string> env_texts_;
  std::string directory_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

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

namespace {

// The parent's environment without the entries `replaced` says it replaces.
template <typename Replaced>
std::vector<std::string> inherited_environment(Replaced replaced) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!replaced(text.substr(0, text.find('=') + 1))) entries.emplace_back(text);
  }
  return entries;
}

}  // namespace

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> entries = inherited_environment([&](std::string_view own) { return own == prefix; });
  entries.reserve(entries.size() + 1);
  entries.emplace_back(prefix).append(value);  // built in place: the value may be a secret
  return entries;
}

std::vector<std::string> environment_with(std::vector<std::string> entries) {
  std::vector<std::string> merged = inherited_environment([&](std::string_view own) {
    return !own.empty() && std::ranges::any_of(entries, [&](const std::string& entry) { return entry.starts_with(own); });
  });
  merged.insert(merged.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return merged;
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
  auto fail_start = [](Error error) {
    Outcome outcome;
    outcome.error = std::move(error);
    return outcome;
  };
  auto path = program_path(command);
  if (!path) return fail_start(path.error());
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  for (auto* made : {&in, &out, &err}) {
    if (!*made) return fail_start(Error::wrap(start_label(command), made->error()));
  }
  // Larger pipes mean fewer wake-ups for a child that reads or writes megabytes.
  for (int fd : {in->write.get(), out->read.get(), err->read.get()}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  Launch launch(command, std::move(*path));
  auto started = launch.spawn({in->read.get(), out->write.get(), err->write.get()});
  in->read = UniqueFd();
  out->write = UniqueFd();
  err->write = UniqueFd();
  if (!started) return fail_start(started.error());
  const pid_t pid = *started;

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

struct Child::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::milliseconds stop_grace{0};
  UniqueFd output;
  std::thread waiter;
  // Guarded by mutex.
  bool started = false;  // the start's outcome is known
  std::optional<Error> start_error;
  pid_t pid = -1;
  // Set once the child has ended but before it is reaped, so that its pid, and with it its group's,
  // is still this child's whenever a signal is sent while this is false.
  bool ending = false;
  std::optional<Exit> exit;  // set once the child is reaped

  void signal_locked(int signal_number) {
    if (pid <= 0 || ending) return;
    // A child that left its own group is reached directly as well.
    if (::getpgid(pid) != pid) ::kill(pid, signal_number);
    ::kill(-pid, signal_number);
  }

  // The waiter: starts the child from this thread, so the child dies with it, then reaps it.
  void watch(std::unique_ptr<Launch> launch, std::array<UniqueFd, 3> streams) {
    Result<pid_t> spawned = launch->spawn({streams[0].get(), streams[1].get(), streams[2].get()});
    launch.reset();
    for (UniqueFd& stream : streams) stream = UniqueFd();
    {
      std::lock_guard lock(mutex);
      started = true;
      if (spawned) pid = *spawned;
      else start_error = spawned.error();
      changed.notify_all();
    }
    if (!spawned) return;
    siginfo_t info{};
    while (::waitid(P_PID, *spawned, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mutex);
      ending = true;
    }
    // What the child left behind in its group ends with it; the group's id is still the child's
    // until the reap below.
    kill_group(*spawned);
    int status = 0;
    while (::waitpid(*spawned, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex);
    exit = Exit{};
    if (WIFEXITED(status)) exit->exit_status = WEXITSTATUS(status);
    else exit->term_signal = WTERMSIG(status);
    changed.notify_all();
  }
};

namespace {

// A copy of a caller's descriptor, closed once the child holds its own.
Result<UniqueFd> copy_descriptor(int fd, std::string_view label) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail("{}: descriptor {}: {}", label, fd, system_error_text(errno));
  return UniqueFd(copy);
}

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path_error("open", path, errno));
  return UniqueFd(fd);
}

// Where an output goes, for every kind but the two that depend on the other stream.
Result<UniqueFd> open_sink(const Sink& sink, std::string_view label) {
  switch (sink.kind) {
    case Sink::Kind::append:
      return open_file(sink.path, O_WRONLY | O_CREAT | O_APPEND);
    case Sink::Kind::replace:
      return open_file(sink.path, O_WRONLY | O_CREAT | O_TRUNC);
    case Sink::Kind::descriptor:
      return copy_descriptor(sink.descriptor, label);
    default:
      return open_file("/dev/null", O_WRONLY);
  }
}

}  // namespace

Result<Child> Child::start(const Command& command, Placement placement) {
  const std::string label = start_label(command);
  if (!command.input.empty()) return fail("{}: a started child reads no input", label);
  if (placement.output.kind == Sink::Kind::output) return fail("{}: standard output cannot go to itself", label);
  if (placement.errors.kind == Sink::Kind::pipe) return fail("{}: only standard output has a pipe", label);
  auto path = program_path(command);
  if (!path) return fail(path.error());

  auto state = std::make_unique<State>();
  state->stop_grace = placement.stop_grace;
  std::array<UniqueFd, 3> streams;
  auto input = placement.input >= 0 ? copy_descriptor(placement.input, label) : open_file("/dev/null", O_RDONLY);
  if (!input) return fail(input.error());
  streams[0] = std::move(*input);
  if (placement.output.kind == Sink::Kind::pipe) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(Error::wrap(label, pipe.error()));
    state->output = std::move(pipe->read);
    streams[1] = std::move(pipe->write);
  } else {
    auto output = open_sink(placement.output, label);
    if (!output) return fail(output.error());
    streams[1] = std::move(*output);
  }
  auto errors = placement.errors.kind == Sink::Kind::output ? copy_descriptor(streams[1].get(), label)
                                                            : open_sink(placement.errors, label);
  if (!errors) return fail(errors.error());
  streams[2] = std::move(*errors);

  auto launch = std::make_unique<Launch>(command, std::move(*path));
  State& shared = *state;
  state->waiter = std::thread(
      [&shared, launch = std::move(launch), streams = std::move(streams)]() mutable {
        shared.watch(std::move(launch), std::move(streams));
      });
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->started; });
  if (state->start_error) {
    Error error = *state->start_error;
    lock.unlock();
    state->waiter.join();
    return fail(std::move(error));
  }
  lock.unlock();
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}

Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child previous(std::move(*this));  // ends the child this one held
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  stop();
  state_->waiter.join();
}

pid_t Child::pid() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

int Child::output() const { return state_->output.get(); }

void Child::signal(int signal_number) {
  std::lock_guard lock(state_->mutex);
  state_->signal_locked(signal_number);
}

std::optional<Exit> Child::exited() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit;
}

std::optional<Exit> Child::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->exit.has_value(); });
  return state_->exit;
}

Exit Child::wait() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->exit.has_value(); });
  return *state_->exit;
}

Exit Child::stop() {
  std::unique_lock lock(state_->mutex);
  const auto ended = [&] { return state_->exit.has_value(); };
  if (!ended() && state_->stop_grace.count() > 0) {
    state_->signal_locked(SIGTERM);
    state_->changed.wait_for(lock, state_->stop_grace, ended);
  }
  if (!ended()) state_->signal_locked(SIGKILL);
  state_->changed.wait(lock, ended);
  return *state_->exit;
}

}  // namespace common::process
