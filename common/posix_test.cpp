/*
 * Checks descriptor ownership by asking the kernel what is open, and error wording against literal
 * texts.
 */
#include "common/posix.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {
namespace {

// F_GETFD changes nothing and fails on a closed number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd moved = std::move(read_end);
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);
  }
  // `moved` closed it on leaving the block; read_end held -1.
  EXPECT_FALSE(is_open(fds[0]));

  UniqueFd write_end(fds[1]);
  const int released = write_end.release();
  EXPECT_EQ(write_end.close(), 0) << "nothing left to close";
  EXPECT_TRUE(is_open(released));
  // release() left it open, so a new owner closes it.
  UniqueFd again(released);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(is_open(released));
}

TEST(SystemErrorText, LowerCasesTheFirstLetter) {
  EXPECT_EQ(system_error_text(ECONNREFUSED), "connection refused");
  EXPECT_EQ(system_error_text(EADDRINUSE), "address already in use");
  EXPECT_EQ(lower_first("Name or service not known"), "name or service not known");
  // Empty text has no first letter to change.
  EXPECT_EQ(lower_first(""), "");
}

}  // namespace
}  // namespace common
