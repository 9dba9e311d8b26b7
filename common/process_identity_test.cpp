/*
 * Checks that a process's name counts as running while the process lives, and no longer once it
 * has ended, reaped or not. A helper child blocked on a pipe lets the first test step through
 * those states: end() closes the pipe, wait_until_ended() leaves a zombie, reap() removes it. The
 * other tests cover a forked child's name and names built by hand.
 */
#include "common/process_identity.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace common {
namespace {

// A child that only waits for its pipe to close: nothing but async-signal-safe calls after fork.
class Child {
 public:
  Child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    // The child drops its copy of the write end; while it held that, its own read would never
    // reach end of file.
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    hold_ = fds[1];
  }
  // end() must come first: waitpid would otherwise block on a child still reading.
  ~Child() {
    end();
    reap();
  }
  pid_t pid() const { return pid_; }
  void end() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }
  // Waits until the child has ended without reaping it.
  void wait_until_ended() {
    // WNOWAIT keeps the zombie, so its /proc entry can still be read, in state Z.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

TEST(ProcessIdentity, ARunningProcessIsKnownByItsNameUntilItEnds) {
  EXPECT_TRUE(process_running(this_process_identity()));
  EXPECT_EQ(process_identity(::getpid()), this_process_identity());

  Child child;
  const auto identity = process_identity(child.pid());
  ASSERT_TRUE(identity);
  EXPECT_TRUE(process_running(*identity));
  child.end();
  child.wait_until_ended();
  EXPECT_FALSE(process_running(*identity));  // ended, not yet reaped
  // reap() sets the stored pid to -1, so the number is saved before it.
  const std::string pid = std::to_string(child.pid());
  child.reap();
  EXPECT_FALSE(process_running(*identity));
  EXPECT_FALSE(process_identity(std::stoi(pid)));
}

// The parent has named itself before the fork; the child must not go on with its parent's name.
TEST(ProcessIdentity, AForkedChildNamesItself) {
  // Fills the cached name that the fork copies; without it the child would have no stale name to
  // replace.
  const std::string parent = this_process_identity();
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string own = this_process_identity();
    ::_exit(own != parent && process_identity(::getpid()) == own ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child named itself after its parent";
}

TEST(ProcessIdentity, NamesOfNoRunningProcessCountAsEnded) {
  const std::string& self = this_process_identity();
  // For "b/42/900", first is 1 and second is 4, so pid is substr(2, 2), "42".
  const std::size_t first = self.find('/'), second = self.find('/', first + 1);
  const std::string boot = self.substr(0, first), pid = self.substr(first + 1, second - first - 1);
  struct Row {
    std::string name;
    std::string identity;
    bool running;
  };
  const std::vector<Row> rows{
      {"empty (a claim made before claims named their process)", "", false},
      {"no fields", "garbage", false},
      {"pid not a number", boot + "/x1/5", false},
      {"pid zero", boot + "/0/5", false},
      {"the same pid started at another time (reused)", boot + "/" + pid + "/1", false},
      {"another boot", "00000000-0000-0000-0000-000000000000/" + pid + "/" + self.substr(second + 1), false},
      {"no start time: the pid alone", boot + "/" + pid + "/", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(process_running(row.identity), row.running);
  }
}

}  // namespace
}  // namespace common
