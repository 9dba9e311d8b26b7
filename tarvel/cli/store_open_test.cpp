/*
 * Opens chain stores in temporary directories and checks where each store lands, how its lock
 * behaves and how a failed open is worded. The opening cases share one pattern: options from
 * filekv_store, an empty environment, then a look at the opened chain or at the error and the path
 * it carries. The remaining cases need no store: they hand made-up errors straight to the lock
 * check and to the text function.
 */
#include "tarvel/cli/store_open.h"

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::cli {
namespace {

TEST(OpenChain, StoreIsUnderMainnetWhateverTheNetworkSays) {
  common::testing::TempDir dir;
  StoreOptions options = testing::filekv_store(dir.path());
  // Asking for a net other than the expected one lets the checks below show that it changes
  // neither the path nor the params.
  options.net = "testnet";
  auto opened = open_chain(options, params::empty_env());
  ASSERT_TRUE(opened) << opened.error().error.message();
  EXPECT_EQ(opened->db_path, dir.path() / "mainnet" / "db");
  EXPECT_EQ(opened->params.net, "mainnet");
  // The LOCK file follows the open store: there while it is open, gone once close() returns.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "mainnet" / "db" / "LOCK"));
  opened->close();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mainnet" / "db" / "LOCK"));

  // An explicit db_path is taken as it stands, with no "mainnet/db" added beneath it.
  options.db_path = (dir.path() / "elsewhere").string();
  auto elsewhere = open_chain(options, params::empty_env());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->db_path, dir.path() / "elsewhere");
}

TEST(OpenChain, ASecondWriterGetsTheLockErrorAndAReaderDoesNot) {
  common::testing::TempDir dir;
  const StoreOptions options = testing::filekv_store(dir.path());
  // `first` has to stay open to the end of the test, since it is what the second writer collides
  // with.
  auto first = open_chain(options, params::empty_env());
  ASSERT_TRUE(first);
  auto second = open_chain(options, params::empty_env());
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_datadir_lock_error(second.error().error));
  EXPECT_EQ(second.error().db_path, dir.path() / "mainnet" / "db");
  EXPECT_TRUE(open_chain_read_only(options, params::empty_env()));
}

TEST(OpenChain, FailuresKeepThePathTried) {
  common::testing::TempDir dir;
  StoreOptions options = testing::filekv_store(dir.path());
  options.backend = "leveldb";
  auto opened = open_chain(options, params::empty_env());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error.message(), "unsupported db backend: \"leveldb\"");
  EXPECT_FALSE(is_datadir_lock_error(opened.error().error));
  // An ordinary failure names the database path and leaves out the "D" label.
  EXPECT_EQ(open_failure_text("D", opened.error()),
            "openChain error: unsupported db backend: \"leveldb\" (db=" + (dir.path() / "mainnet" / "db").string() +
                ")\n");
}

// Only the store's own refusal is a lock error: texts that merely hold "lock" (a block, a clock)
// are ordinary open failures.
TEST(IsDatadirLockError, OnlyTheStoresRefusal) {
  EXPECT_TRUE(is_datadir_lock_error(common::Error(store::kDatadirLockedError)));
  EXPECT_TRUE(is_datadir_lock_error(common::Error::wrap("open", common::Error(store::kDatadirLockedError))));
  // The first text is word for word what the lock notice prints after "error: ", and still does
  // not count, so comparing messages would fail here.
  for (const char* text : {"datadir is locked (another process may be running)", "bad block index record",
                           "IO error: lock hold by current process", "clock skew"}) {
    EXPECT_FALSE(is_datadir_lock_error(common::Error(text))) << text;
  }
}

TEST(DatadirLockNotice, SixLinesNamingTheDataDirectory) {
  // The failure's own path appears nowhere in the notice, which names the directory given as the
  // first argument.
  const OpenFailure failure{common::Error(store::kDatadirLockedError), "/x/mainnet/db"};
  EXPECT_EQ(open_failure_text("./data", failure),
            "datadir is locked: ./data\n"
            "error: datadir is locked (another process may be running)\n"
            "HINT: another tarvel process is using the same -datadir.\n"
            "- Close the other window or stop the other process.\n"
            "- Find the PID by checking the ports you use, e.g. `ss -ltnp 'sport = :28444'`, then `kill <PID>`.\n"
            "- Or run with a different -datadir.\n");
}

}  // namespace
}  // namespace tarvel::cli
