/*
 * Runs the vault store against real files, environment variables, threads and kernel locks. The
 * tests that write first open a VaultDirScope, which points the store at a fresh directory; the
 * store looks its directory up at each use, so later calls land there. The environment, the file
 * size limit and the signal handlers belong to the whole process, so these tests must not run side
 * by side in one process.
 */
#include "tarvel/companion/vault_store.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <thread>

#include "common/clock.h"
#include "common/expected_test_support.h"
#include "common/files.h"
#include "tarvel/companion/vault_test_support.h"

namespace tarvel::companion {
namespace {

using common::testing::error_of;

// The mask drops the file type bits, so the result compares with a plain octal mode. A failed stat
// is reported and yields 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

VaultFile new_vault(std::string email) {
  VaultFile vault;
  vault.email = std::move(email);
  vault.salt_b64 = "c2FsdA==";
  vault.verifier_b64 = "dg==";
  return vault;
}

TEST(VaultStore, SlugsOfEmails) {
  // The "é" is two bytes in UTF-8 but one character, so it gives one "_" and the "@" gives the
  // second in "jos__x.com". In "a/../b\xff" the dots stay while both slashes and the invalid byte
  // become "_", so no path can climb out of the directory.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" A.B+c@Ex.COM ", "a.b_c_ex.com"}, {"josé@x.com", "jos__x.com"}, {"ÉMILE@x", "_mile_x"},
      {"", "default"},  {" \t", "default"},  {"a/../b\xff", "a_.._b_"}, {"x-y_z.9", "x-y_z.9"},
  };
  for (const auto& [email, slug] : cases) EXPECT_EQ(vault_email_slug(email), slug) << email;
}

TEST(VaultStore, DirectoryFromTheEnvironment) {
  struct Case {
    const char* vault_dir;
    const char* local_app_data;
    const char* home;
    std::filesystem::path expected;
  };
  // A blank override falls through to the next variable, and an empty LOCALAPPDATA counts as
  // unset.
  const Case cases[] = {
      {" /v/d ", "/l", "/h", "/v/d"},
      {" \t ", "/l", "/h", "/l/Tarvel/CompanionVault"},
      {nullptr, nullptr, "/h", "/h/.tarvel/companion-vault"},
      {nullptr, "", "/h", "/h/.tarvel/companion-vault"},
  };
  // Copied before the loop, since setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& c : cases) {
    const auto set = [](const char* name, const char* value) {
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    set("TARVEL_COMPANION_VAULT_DIR", c.vault_dir);
    set("LOCALAPPDATA", c.local_app_data);
    set("HOME", c.home);
    EXPECT_EQ(companion_vault_dir(), c.expected);
  }
  ::unsetenv("TARVEL_COMPANION_VAULT_DIR");
  ::unsetenv("LOCALAPPDATA");
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(VaultStore, SavesPrivatelyAndCreatesOnce) {
  testing::VaultDirScope scope;
  // Neither level exists yet, so the first creation has to make both.
  const auto dir = scope.path() / "nested" / "vaults";
  ::setenv("TARVEL_COMPANION_VAULT_DIR", dir.c_str(), 1);
  common::FakeClock clock(common::Time::from_unix(1'800'000'000));

  VaultFile vault = new_vault(" A.B+c@Ex.COM ");
  ASSERT_TRUE(create_vault(vault, clock));
  const auto path = dir / "a.b_c_ex.com.json";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(vault.updated_at, "2027-01-15T08:00:00Z");

  // A different address with the same slug: "+" and "_" both end as "_", so it meets the file
  // "a.b_c_ex.com.json" and is refused.
  VaultFile rival = new_vault("a.b_c@ex.com");
  EXPECT_TRUE(error_of(create_vault(rival, clock)).is(kVaultExistsError));
  // Only the file name is normalised; the record keeps the e-mail with its blanks and capitals.
  auto loaded = load_vault("a.b+C@EX.com");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->email, " A.B+c@Ex.COM ");
  auto text = common::read_file(path, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with('\n'));

  EXPECT_EQ(error_of(load_vault("nobody@x.com")).message(),
            "open " + (dir / "nobody_x.com.json").string() + ": no such file or directory");
  write_active_vault("  Who@X.com \n");
  EXPECT_EQ(read_active_vault(), "Who@X.com");
  EXPECT_EQ(mode_of(active_vault_path()), 0600u);
}

// Of two registrations of one e-mail at the same moment, exactly one creates the file.
TEST(VaultStore, ConcurrentCreationsHaveOneWinner) {
  testing::VaultDirScope scope;
  common::FakeClock clock;
  for (int round = 0; round < 20; ++round) {
    const std::string email = "race" + std::to_string(round) + "@x.com";
    std::atomic<int> winners = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        VaultFile vault = new_vault(email);
        if (create_vault(vault, clock)) ++winners;
      });
    }
    // Destroying a jthread joins it, so the count is final here and no thread outlives the locals
    // it captured by reference.
    threads.clear();
    EXPECT_EQ(winners, 1) << email;
  }
}

// Load-change-save under the lock: concurrent additions to one vault are all kept.
TEST(VaultStore, LockedUpdatesLoseNothing) {
  testing::VaultDirScope scope;
  common::FakeClock clock;
  VaultFile vault = new_vault("u@x.com");
  ASSERT_TRUE(create_vault(vault, clock));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Declared first and so released last, after the save. Without it two threads could load the
      // same wallet list, and the later save would drop the other's wallet.
      VaultFileLock lock;
      auto loaded = load_vault("u@x.com");
      ASSERT_TRUE(loaded);
      add_or_update_vault_wallet(*loaded, "", "r" + std::to_string(i), "n", "m", "t");
      ASSERT_TRUE(save_vault(*loaded, clock));
    });
  }
  threads.clear();
  auto loaded = load_vault("u@x.com");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->wallets.size(), 8u);
}

// The lock also binds other processes: while it is held, the directory's flock is taken (a second
// open of the directory, as another companion would make, cannot have it), and it is free after.
TEST(VaultStore, LockHoldsTheDirectoryFlock) {
  testing::VaultDirScope scope;
  // An flock belongs to the open file description, so a second open conflicts even within one
  // process. LOCK_NB makes the attempt return at once instead of waiting.
  const auto try_flock = [&] {
    const int fd = ::open(scope.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
  };
  {
    const VaultFileLock lock;
    EXPECT_FALSE(try_flock());
  }
  EXPECT_TRUE(try_flock());
}

// A save stopped before its rename (here the temporary file cannot be written in full: the file
// size limit stops it) leaves the old file whole and no temporary file behind.
TEST(VaultStore, StoppedSaveLeavesTheOldFile) {
  testing::VaultDirScope scope;
  common::FakeClock clock;
  VaultFile vault = new_vault("u@x.com");
  ASSERT_TRUE(create_vault(vault, clock));
  const auto path = scope.path() / "u_x.com.json";
  const auto before = common::read_file(path, 1 << 20);
  ASSERT_TRUE(before);

  // The 4096 characters push the new file over the 1024 byte limit set below.
  add_or_update_vault_wallet(vault, "", std::string(4096, 'r'), "n", "m", "t");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, so the old value can be restored without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto saved_status = save_vault(vault, clock);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_THAT(error_of(saved_status).message(), ::testing::HasSubstr("file too large"));
  EXPECT_EQ(*common::read_file(path, 1 << 20), *before);
  // One regular file is the vault itself; a leftover temporary file would make it two.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scope.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tarvel::companion
