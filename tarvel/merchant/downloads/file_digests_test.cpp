#include "tarvel/merchant/downloads/file_digests.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kAbdDigest = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

void write(const std::filesystem::path& path, std::string_view content) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) file.open(path, std::ios::out | std::ios::binary);  // a new file
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Gives the file a modification time of its own, as a later write in another clock tick would.
void touch(const std::filesystem::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileDigests, SettledFilesAreHashedOnceUntilTheyChange) {
  common::testing::TempDir dir;
  const auto path = dir.path() / "package.zip";
  write(path, "abc");
  // Long after every change of the file: its digests can be trusted.
  FileDigestCache cache([] { return std::int64_t{4'000'000'000} * 1'000'000'000; });
  EXPECT_EQ(cache.file_sha256_hex(path).value(), kAbcDigest);
  EXPECT_EQ(cache.file_sha256_hex(path).value(), kAbcDigest);
  EXPECT_EQ(cache.files_hashed(), 1u);

  write(path, "abd");  // same size, same inode
  touch(path, 1'700'000'000);
  EXPECT_EQ(cache.file_sha256_hex(path).value(), kAbdDigest);
  EXPECT_EQ(cache.files_hashed(), 2u);

  const auto moved = dir.path() / "other.zip";
  write(moved, "abc");
  touch(moved, 1'700'000'000);
  std::filesystem::rename(moved, path);  // replaced: a new inode with the old times
  EXPECT_EQ(cache.file_sha256_hex(path).value(), kAbcDigest);
  EXPECT_EQ(cache.files_hashed(), 3u);
}

TEST(FileDigests, AFileChangedJustBeforeItsDigestIsHashedAgain) {
  common::testing::TempDir dir;
  const auto path = dir.path() / "package.zip";
  write(path, "abc");
  FileDigestCache cache;  // the real clock: the file changed a moment ago
  EXPECT_EQ(cache.file_sha256_hex(path).value(), kAbcDigest);
  write(path, "abd");  // may fall in the same clock tick, leaving every time as it was
  EXPECT_EQ(cache.file_sha256_hex(path).value(), kAbdDigest);
  EXPECT_EQ(cache.files_hashed(), 2u);
}

TEST(FileDigests, Errors) {
  common::testing::TempDir dir;
  FileDigestCache cache;
  const auto missing = cache.file_sha256_hex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "missing").string() + ": no such file or directory");
  const auto folder = cache.file_sha256_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path().string() + ": is a directory");
}

}  // namespace
}  // namespace tarvel::merchant
