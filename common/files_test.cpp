/*
 * Runs the file helpers against a real file system and checks both what they return and what they
 * leave behind. Each test works in its own TempDir, so directory entries can be counted exactly: a
 * stray temporary file shows up as an extra entry. Failures are matched by error kind, by message
 * text, or by both, since callers may branch on the kind while users read the text. mode_of()
 * supplies the permission bits that the mode checks compare.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/temp_dir_test_support.h"

namespace common {
namespace {

// The mask 07777 drops the file type but keeps the set-uid, set-gid and sticky bits beside the
// nine permission bits, so a leftover 04000 would be noticed.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto path = dir.path() / "key";
  // The unnamed stream closes at the end of the statement, so the old text is in the file before
  // the replacement starts. Being longer than "new", it would leave a tail if the file were
  // overwritten in place without truncation.
  std::ofstream(path) << "old contents that are longer";
  ASSERT_TRUE(write_file_atomic(path, as_bytes("new"), 0600));
  EXPECT_EQ(mode_of(path), 0600u);
  auto read = read_secret_file(path, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->span().begin(), read->span().end()), "new");
  // The one entry is "key" itself; a temporary left beside it would make two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A missing parent directory is reported, not created.
  auto refused = write_file_atomic(dir.path() / "missing" / "key", as_bytes("x"), 0600);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kNotExistError));
}

TEST(Files, ExclusiveCreateNeverReplacesAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto path = dir.path() / "wallet";
  ASSERT_TRUE(create_file_durably(path, as_bytes("first"), 0600));
  EXPECT_EQ(mode_of(path), 0600u);
  auto refused = create_file_durably(path, as_bytes("second"), 0600);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kExistError));
  // The text names the link step: linking to a name that exists fails, which is what makes the
  // creation exclusive.
  EXPECT_EQ(refused.error().message(), "link " + path.string() + ": file exists");
  EXPECT_EQ(*read_file(path, 100), "first");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, MakeDirectoriesCreatesParentsWithTheMode) {
  testing::TempDir dir;
  // A mask of 022 takes nothing from 0755, so the expected modes do not depend on the mask the
  // test process inherited.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(make_directories(dir.path() / "a" / "b", 0755));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0755u);
  EXPECT_TRUE(make_directories(dir.path() / "a" / "b", 0755));  // already there

  std::ofstream(dir.path() / "file") << "x";
  // The message names the component that is in the way, "file", and not the full path that was
  // asked for.
  auto blocked = make_directories(dir.path() / "file" / "sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (dir.path() / "file").string() + ": not a directory");
}

TEST(Files, RestrictPermissionsClearsOnlyTheBitsOutsideTheAllowed) {
  testing::TempDir dir;
  const auto file = dir.path() / "store";
  std::ofstream(file) << "x";
  // The mode left is the old one ANDed with the allowed one: 04755 & 0700 gives 0700, and 0400 &
  // 0600 stays 0400.
  const struct {
    mode_t had;
    mode_t allowed;
    mode_t left;
  } cases[] = {
      {0644, 0600, 0600},
      {0600, 0600, 0600},
      {0400, 0600, 0400},  // nothing is added
      {04755, 0700, 0700},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(file.c_str(), c.had), 0);
    auto had = restrict_permissions(file, c.allowed);
    ASSERT_TRUE(had) << had.error().message();
    // The result carries the old mode only when something was cleared; an already narrow file
    // gives an empty optional.
    EXPECT_EQ(*had, (c.had == c.left ? std::nullopt : std::optional<mode_t>(c.had))) << std::oct << c.had;
    EXPECT_EQ(mode_of(file), c.left) << std::oct << c.had;
  }
  auto missing = restrict_permissions(dir.path() / "missing", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotExistError)) << missing.error().message();
}

TEST(Files, SecretReadRefusesOversizedAndMissingFiles) {
  testing::TempDir dir;
  const auto path = dir.path() / "big";
  // Eleven bytes against a limit of ten is the smallest excess.
  std::ofstream(path) << std::string(11, 'x');
  auto big = read_secret_file(path, 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), path.string() + ": file too large");
  EXPECT_TRUE(big.error().is(kFileTooLargeError));
  auto missing = read_secret_file(dir.path() / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "none").string() + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(kNotExistError));
}

TEST(Files, ReadFileGivesTheTextWithinItsLimit) {
  testing::TempDir dir;
  const auto path = dir.path() / "config.json";
  // The explicit length keeps the zero byte and the "x" after it; without it the string would end
  // after "{}". The four bytes equal the first limit, which shows that the limit is inclusive.
  std::ofstream(path) << std::string("{}\0x", 4);
  auto read = read_file(path, 4);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::string("{}\0x", 4));
  auto big = read_file(path, 3);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(kFileTooLargeError));
  // The path is the directory itself, and the expected text places the failure at the read step.
  auto missing = read_file(dir.path(), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + dir.path().string() + ": is a directory");
}

TEST(Files, PathsWithAZeroByteAreRefused) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a") << "x";
  // Passed as a C string, this path would end at the zero byte and name the existing file "a".
  const std::filesystem::path cut = (dir.path() / "a").string() + std::string(1, '\0') + "b";
  auto read = read_file(cut, 10);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().ends_with(": invalid argument"));
  EXPECT_FALSE(read_secret_file(cut, 10));
  EXPECT_FALSE(write_file_atomic(cut, as_bytes("y"), 0600));
  EXPECT_FALSE(make_directories(cut, 0700));
  // The refused write must not have reached "a" under the shortened name, nor have added an entry.
  auto kept = read_file(dir.path() / "a", 10);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace common
