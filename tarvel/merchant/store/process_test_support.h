#pragma once
// Tests only: forked child processes that share a merchant database file with their parent, and
// pipes that order their steps without sleeping.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvel::merchant::testing {

// Runs `child` in a forked process and returns its pid; the child exits with what `child`
// returns. The parent must not have a connection to the child's file open at the fork: SQLite's
// per-process lock records would be copied into the child.
template <typename Child>
pid_t fork_child(Child child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  return pid;
}

// The child's exit status; 128 + the signal when a signal ended it; -1 when it cannot be waited for.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each end of a pipe, closed when it goes. A receive returns false once every writer has closed
// its end, so a child waiting on a parent that failed is released.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_end(int end) {
    ::close(fds[end]);
    fds[end] = -1;
  }
  bool send() { return ::write(fds[1], "x", 1) == 1; }
  bool receive() {
    char byte;
    return ::read(fds[0], &byte, 1) == 1;
  }
};

}  // namespace tarvel::merchant::testing
