/*
 * Compares disk_free_bytes with a direct statvfs call on a fresh temporary directory, and checks
 * the exact error texts for a path that does not exist and for one with a zero byte inside.
 */
#include "tarvel/node/ops/disk_free.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "common/files.h"
#include "common/temp_dir_test_support.h"

namespace tarvel::ops {
namespace {

TEST(DiskFree, CountsEveryFreeBlockOfTheVolume) {
  common::testing::TempDir dir;
  auto free = disk_free_bytes(dir.path().string());
  ASSERT_TRUE(free) << free.error().message();
  struct statvfs info;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
  // Free blocks include those reserved for the super-user, so never fewer than the available ones.
  EXPECT_GE(*free, std::uint64_t(info.f_bavail) * info.f_frsize);
  EXPECT_EQ(*free % info.f_frsize, 0u);
}

TEST(DiskFree, RefusesPathsItCannotMeasure) {
  common::testing::TempDir dir;
  auto missing = disk_free_bytes((dir.path() / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "statvfs: no such file or directory");
  EXPECT_TRUE(missing.error().is(common::kNotExistError));
  // Cut at the zero byte, this name would be the existing directory itself, and the call would
  // succeed.
  auto cut = disk_free_bytes(dir.path().string() + std::string(1, '\0') + "x");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "statvfs: invalid argument");
}

}  // namespace
}  // namespace tarvel::ops
