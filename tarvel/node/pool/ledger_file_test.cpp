/*
 * Runs load, save, update and ledger_path against real files in a temporary directory and checks
 * the resulting records, error texts, file modes and bytes. Most tests take their times from a
 * fake clock, so expected times and whole-file comparisons are exact. Hand-written JSON exercises
 * the reading side, while pools built in memory go out through save and come back through load.
 * The concurrency test forks two processes that share nothing but the ledger and its lock file.
 */
#include "tarvel/node/pool/ledger_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/files.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/pool/pool_test_support.h"

namespace tarvel::pool {
namespace {

using testing::ring_address;
using testing::small_pool;

// The outcome of a change that yields a value, without the value.
template <typename T>
common::Status status_of(const common::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// Masks out the file type bits of st_mode, so the result compares directly with an octal mode such
// as 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class LedgerFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned. Each call replaces the same pool.json.
  std::filesystem::path write(std::string_view text) {
    const auto path = dir_.path() / "pool.json";
    std::ofstream(path) << text;
    return path;
  }

  common::testing::TempDir dir_;
  common::FakeClock clock_;
};

TEST_F(LedgerFileTest, WorkersOnlyFileLoadsWithDefaults) {
  // "Name" is capitalised to show that keys match without regard to case. Role, id, token and
  // times are left out so that normalize has to supply them.
  const auto path = write(R"({"workers":[{"Name":" w ","address":")" + ring_address(1) +
                          R"(","active":true,"difficulty":3}],"participants":null,"shares":null})");
  auto pool = load(path, clock_);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->version, "TARVEL-MINING-POOL-PPLNS-V1");
  EXPECT_EQ(pool->accounting_mode, "pplns");
  EXPECT_EQ(pool->share_window, 120u);
  EXPECT_EQ(pool->admin_token.size(), 32u);
  EXPECT_EQ(pool->created_utc, "2023-11-14T22:13:20Z");
  ASSERT_EQ(pool->workers.size(), 1u);
  const Worker& worker = pool->workers[0];
  EXPECT_EQ(worker.name, "w");
  EXPECT_EQ(worker.role, "mining_worker");
  EXPECT_EQ(worker.id, worker_id("mining_worker", "w", ring_address(1)));
  EXPECT_EQ(worker.token.size(), 32u);
  EXPECT_EQ(worker.registered_utc, "2023-11-14T22:13:20Z");
  // With no shares counted in pplns, the weight falls back to the worker's difficulty, 3.
  EXPECT_EQ(worker.current_weight, 3u);
  ASSERT_EQ(pool->participants.size(), 1u);
  // There is no base recipient here, so the first active mining worker's address is used.
  EXPECT_EQ(pool->primary_coinbase_address(), ring_address(1));
}

TEST_F(LedgerFileTest, BadFilesFailWithTheirCause) {
  // Both roles normalise to the base recipient. Names and addresses differ, so the pair passes the
  // duplicate checks and reaches validate's last one.
  const std::string w1 = R"({"name":"a","address":")" + ring_address(1) + R"(","role":"base"})";
  const std::string w2 = R"({"name":"b","address":")" + ring_address(2) + R"(","role":"coinbase"})";
  std::string upper_address = ring_address(1);
  for (char& c : upper_address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A different name gives a different worker id, so the earlier duplicate id check passes and the
  // address check, which ignores case, is the one to fail. Its message quotes the address as
  // written in the file.
  const std::string upper_w1 = R"({"NAME":"c","ADDRESS":")" + upper_address + R"("})";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"workers":[)" + w1 + "," + w2 + "]}", "pool has more than one base payout recipient"},
      {R"({"workers":[)" + w1 + "," + upper_w1 + "]}", "duplicate payout address: " + upper_address},
      {R"({"workers":[]})", "pool has no payout participants"},
      {R"({"accounting_mode":"fifo","workers":[)" + w1 + "]}", R"(unsupported accounting mode "fifo")"},
      {R"({"shares":[{"height":-1}]})", "json: cannot unmarshal number -1 into shares[0].height of type uint64"},
      {R"({"workers":{}})", "json: cannot unmarshal object into workers of type list"},
      {"{", "invalid json at byte 1: incomplete JSON"},
  };
  for (const auto& c : cases) {
    auto pool = load(write(c.text), clock_);
    ASSERT_FALSE(pool) << c.text.substr(0, 60);
    EXPECT_EQ(pool.error().message(), c.error);
  }
  auto missing = load(dir_.path() / "none.json", clock_);
  ASSERT_FALSE(missing);
  // update() relies on this same error test to decide whether to start from fresh().
  EXPECT_TRUE(missing.error().is(common::kNotExistError));
}

TEST_F(LedgerFileTest, SaveWritesThePrivateFileWholeAndLoadReadsItBack) {
  Config pool = small_pool(clock_, 2);
  ASSERT_TRUE(pool.submit_share(pool.workers[1].id, pool.workers[1].token, "n", 1, 7, clock_));
  // A rejected share is still a successful result: submit_share records the event with its reason
  // and returns it, so this assertion holds.
  ASSERT_TRUE(pool.submit_share(pool.workers[2].id, "bad", "m", 1, 7, clock_));
  const auto path = dir_.path() / "new" / "dir" / "pool.json";
  ASSERT_TRUE(save(path, pool, clock_));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // The single entry is the ledger: the temporary file was renamed away, and save itself takes no
  // lock file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  const std::string text = *common::read_file(path, 1 << 20);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"TARVEL-MINING-POOL-PPLNS-V1\",\n  \"network\": \"mainnet\",\n"));
  EXPECT_TRUE(text.ends_with("\n  ]\n}\n"));
  // The opening quote before "reason" keeps a worker's "last_reject_reason" from matching, so this
  // finds the share event.
  EXPECT_NE(text.find("\"reason\": \"bad worker token\""), std::string::npos);
  EXPECT_EQ(text.find("\"last_reject_reason\": \"\""), std::string::npos);  // omitted when empty

  auto loaded = load(path, clock_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // load normalises again and sets the update time to now; the texts can be equal because the fake
  // clock has not moved since the save.
  EXPECT_EQ(*encode_ledger(*loaded), text);
}

TEST_F(LedgerFileTest, SaveRefusesWithoutWriting) {
  Config pool = small_pool(clock_, 1);
  auto blank = save(" ", pool, clock_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "pool config path is empty");
  // The copy repeats both id and address; the id is checked first, so that is the error expected
  // below.
  pool.workers.push_back(pool.workers[1]);
  auto invalid = save(dir_.path() / "pool.json", pool, clock_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "duplicate worker id: " + pool.workers[1].id);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pool.json"));
}

TEST_F(LedgerFileTest, UpdateLoadsChangesAndSaves) {
  const auto path = dir_.path() / "pool.json";
  // With an empty `fresh`, a missing ledger is an error and the change is not applied.
  auto absent = update(path, [](Config&) -> common::Status { return {}; }, {}, clock_);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(common::kNotExistError));

  const auto fresh = [&] { return default_config(ring_address(0), clock_); };
  ASSERT_TRUE(update(path, [&](Config& c) { return status_of(c.register_worker("w", ring_address(1), 1, clock_)); },
                     fresh, clock_));
  // The change empties only the loaded copy. update() returns its error before saving, so the file
  // keeps the base recipient and "w", the two workers counted below.
  auto failing = update(path, [](Config& c) {
    c.workers.clear();
    return common::Status(common::fail("changed my mind"));
  }, fresh, clock_);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "changed my mind");
  auto pool = load(path, clock_);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->workers.size(), 2u);
  // The lock file stays behind after the lock is released.
  EXPECT_EQ(mode_of(dir_.path() / "pool.json.lock"), 0600u);
}

// Two processes each record 500 shares through update(); the lock keeps every one of them. The
// ledger lives in memory where the system has a memory file system: the test is about the lock,
// and 1,000 durable saves on a disk would take most of a minute.
TEST_F(LedgerFileTest, ConcurrentWritersLoseNoShare) {
  const bool shm = std::filesystem::is_directory("/dev/shm");
  const common::testing::TempDir dir(shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
  const auto path = dir.path() / "pool.json";
  Config pool = small_pool(clock_, 2);
  ASSERT_TRUE(save(path, pool, clock_));
  constexpr int kSharesEach = 500;
  std::vector<pid_t> children;
  for (int child = 1; child <= 2; ++child) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);  // the children started are still waited for
      break;
    }
    if (pid == 0) {
      // Each child submits for its own worker. Both use nonces 0 to 499, which do not collide
      // because duplicates are looked up per worker.
      const Worker worker = pool.workers[std::size_t(child)];
      for (int i = 0; i < kSharesEach; ++i) {
        auto submitted = update(path, [&](Config& c) {
          return status_of(c.submit_share(worker.id, worker.token, std::to_string(i), 1, 0));
        });
        // _exit skips destructors and the test framework's shutdown; a normal exit path could
        // remove the shared directory while the other child still writes there. The status tells
        // the parent of the failure.
        if (!submitted) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = load(path, clock_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // 1,000 shares stay under kMaxShares (4,096), so none is dropped for age and a lower count means
  // a lost update.
  EXPECT_EQ(loaded->shares.size(), 2u * kSharesEach);
  EXPECT_EQ(loaded->workers[1].accepted_shares, std::uint64_t(kSharesEach));
  EXPECT_EQ(loaded->workers[2].accepted_shares, std::uint64_t(kSharesEach));
}

TEST(LedgerPath, OptionFirstThenUnderTheDataDirectory) {
  EXPECT_EQ(ledger_path("", ""), std::filesystem::path("pool/pool-config.json"));
  // An option of blanks counts as not given, and cleaning the path removes the leading "./".
  EXPECT_EQ(ledger_path("./data", "  "), std::filesystem::path("data/pool/pool-config.json"));
  EXPECT_EQ(ledger_path("/srv/t", ""), std::filesystem::path("/srv/t/pool/pool-config.json"));
  EXPECT_EQ(ledger_path("/srv/t", " /etc/pool.json "), std::filesystem::path("/etc/pool.json"));
}

}  // namespace
}  // namespace tarvel::pool
