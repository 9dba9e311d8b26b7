#include "tarvel/merchant/store/wallet_locks.h"

#include "common/process_identity.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "tarvel/merchant/store/process_test_support.h"
#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clock over another one that counts the sleeps begun on it, so a test can tell that a waiting
// thread came round again; `on_sleep` runs at each one.
class ObservedClock final : public common::Clock {
 public:
  explicit ObservedClock(common::Clock& inner, std::function<void()> on_sleep = {})
      : inner_(inner), on_sleep_(std::move(on_sleep)) {}

  common::Time now() const override { return inner_.now(); }
  SteadyTime steady_now() const override { return inner_.steady_now(); }
  bool sleep(common::Duration duration, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
    }
    changed_.notify_all();
    if (on_sleep_) on_sleep_();
    return inner_.sleep(duration, stop);
  }

  // Blocks until `count` sleeps have begun in all.
  void wait_for_sleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeps_ >= count; });
  }

 private:
  common::Clock& inner_;
  std::function<void()> on_sleep_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sleeps_ = 0;  // guarded by mutex_
};

struct LeaseRow {
  std::string lock_id;
  std::string owner;
  std::string holder;
  std::int64_t expires_at = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

std::optional<LeaseRow> lease_row(SQLite::Database& db, std::string_view wallet_id) {
  SQLite::Statement query(db,
                          "SELECT lock_id, owner, holder_process, expires_at, created_at, updated_at FROM wallet_locks "
                          "WHERE wallet_id = ?1");
  query.bind(1, std::string(wallet_id));
  if (!query.executeStep()) return std::nullopt;
  return LeaseRow{query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString(),
                  query.getColumn(3).getInt64(), query.getColumn(4).getInt64(), query.getColumn(5).getInt64()};
}

// The id of the lease on `wallet_id`; "" when none is held.
std::string lease_id(SQLite::Database& db, std::string_view wallet_id) {
  const auto row = lease_row(db, wallet_id);
  return row ? row->lock_id : "";
}

// "id kind transfer_id state" of every job, oldest first.
std::vector<std::string> jobs(SQLite::Database& db) {
  std::vector<std::string> out;
  SQLite::Statement query(db, "SELECT id, kind, transfer_id, state FROM wallet_jobs ORDER BY rowid");
  while (query.executeStep()) {
    out.push_back(fmt::format("{} {} {} {}", query.getColumn(0).getString(), query.getColumn(1).getString(),
                              query.getColumn(2).getString(), query.getColumn(3).getString()));
  }
  return out;
}

std::int64_t count(SQLite::Database& db, const char* table) {
  return db.execAndGet(fmt::format("SELECT COUNT(*) FROM {}", table)).getInt64();
}

WorkflowResult done() { return {}; }

class WalletLeases : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    store_.reset();
    store_ = Store::open(path(), {.clock = &observed_, .log = &log_}).value();
    locks_ = std::make_unique<WalletLocks>(*store_);
  }

  WorkflowResult run(std::string_view wallet_id, std::string_view kind, std::string_view transfer_id,
                     const WalletWorkflow& workflow) {
    return locks_->with_wallet_workflow_lock(wallet_id, kind, transfer_id, workflow);
  }

  std::int64_t now() const { return clock_.now().unix_seconds(); }

  ObservedClock observed_{clock_};
  std::unique_ptr<WalletLocks> locks_;  // destroyed before the store
};

TEST_F(WalletLeases, ABlankWalletRunsAtOnceAndWritesNothing) {
  std::string seen = "unset";
  auto result = run(" \t", "send", "tr_1", [&](std::string_view job_id) {
    seen = std::string(job_id);
    return WorkflowResult{.error = common::Error("workflow's own")};
  });
  EXPECT_EQ(seen, "");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message(), "workflow's own");
  EXPECT_EQ(count(*raw_, "wallet_locks"), 0);
  EXPECT_EQ(count(*raw_, "wallet_jobs"), 0);
  // No lease means nothing catches: the exception is the caller's.
  EXPECT_THROW((void)run("", "send", "", [](std::string_view) -> WorkflowResult { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST_F(WalletLeases, EveryEndJournalsTheJobAndReleasesTheLease) {
  struct Case {
    const char* name;
    std::string kind;
    const char* stored_kind;
    WalletWorkflow body;
    const char* job_state;
    const char* error;  // nullptr: none
  };
  const Transfer sent{.id = "tr_sent", .state = "pending"};
  const std::vector<Case> cases = {
      {"returns", " ", "send",
       [&](std::string_view) {
         return WorkflowResult{.transfer = sent, .details = WorkflowDetails{{"inputs", {"2"}}}};
       },
       "done", nullptr},
      {"fails", " maintenance-prepare ", " maintenance-prepare ",
       [](std::string_view) { return WorkflowResult{.error = common::Error("insufficient funds")}; }, "failed",
       "insufficient funds"},
      {"throws", "prepare-advance", "prepare-advance",
       [](std::string_view) -> WorkflowResult { throw std::runtime_error("proof library crashed"); }, "panic",
       "wallet workflow panic: proof library crashed"},
      {"throws a non-exception", "", "send", [](std::string_view) -> WorkflowResult { throw 7; }, "panic",
       "wallet workflow panic: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_->exec("DELETE FROM wallet_jobs");
    std::string job;
    std::optional<LeaseRow> during;
    auto result = run("wal_1", c.kind, "tr_1", [&](std::string_view job_id) {
      job = std::string(job_id);
      during = lease_row(*raw_, "wal_1");
      EXPECT_EQ(jobs(*raw_).at(0), fmt::format("{} {} tr_1 running", job_id, c.stored_kind));
      return c.body(job_id);
    });

    EXPECT_THAT(job, StartsWith("wjob_"));
    ASSERT_TRUE(during);
    EXPECT_THAT(during->lock_id, StartsWith("wlock_"));
    EXPECT_EQ(during->owner, fmt::format("pid:{}:{}", ::getpid(), job));
    EXPECT_EQ(during->holder, common::this_process_identity());
    EXPECT_EQ(during->expires_at, now() + 900);
    EXPECT_EQ(during->created_at, now());

    EXPECT_EQ(jobs(*raw_).at(0), fmt::format("{} {} tr_1 {}", job, c.stored_kind, c.job_state));
    EXPECT_FALSE(lease_row(*raw_, "wal_1")) << "the lease outlived its workflow";
    if (c.error == nullptr) {
      EXPECT_FALSE(result.error);
      ASSERT_TRUE(result.transfer);
      EXPECT_EQ(result.transfer->id, "tr_sent");
      ASSERT_TRUE(result.details);
      EXPECT_EQ(result.details->at("inputs").text, "2");
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->message(), c.error);
      EXPECT_FALSE(result.transfer);
    }
  }
}

TEST_F(WalletLeases, ALeaseExpiringThisSecondIsHeldAndTakenOverTheNext) {
  // A row that names no process: only its expiry frees it.
  raw_->exec(fmt::format("INSERT INTO wallet_locks (wallet_id, lock_id, owner, expires_at, created_at, updated_at) "
                         "VALUES ('wal_1', 'wlock_gone', 'pid:1:wjob_gone', {0}, 5, {0})",
                         now()));
  // A contender whose deadline falls within the second the test moves the clock by: once it has
  // moved, the contender has taken the lease or given up, so a lease that is never taken over
  // fails the test instead of hanging it.
  WalletLocks contender(*store_, {.deadline = std::chrono::milliseconds(500)});
  std::optional<LeaseRow> during;
  std::stop_source returned;
  std::jthread caller([&] {
    auto result = contender.with_wallet_workflow_lock("wal_1", "send", "", [&](std::string_view) {
      during = lease_row(*raw_, "wal_1");
      return done();
    });
    EXPECT_FALSE(result.error) << result.error->message();
    returned.request_stop();
  });
  EXPECT_TRUE(clock_.wait_for_sleepers(1, returned.get_token())) << "the lease expiring this second was not waited for";
  EXPECT_EQ(count(*raw_, "wallet_jobs"), 0);
  EXPECT_EQ(lease_id(*raw_, "wal_1"), "wlock_gone");
  clock_.advance(std::chrono::seconds(1));
  caller.join();

  ASSERT_TRUE(during);
  EXPECT_NE(during->lock_id, "wlock_gone");
  EXPECT_EQ(during->expires_at, now() + 900);
  EXPECT_EQ(during->created_at, 5) << "a takeover keeps the row's creation time";
  EXPECT_EQ(during->updated_at, now());
  EXPECT_FALSE(lease_row(*raw_, "wal_1"));
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_EQ(log_lines_[0],
            "[WARN] merchant wallet lease: wallet wal_1: lease wlock_gone of pid:1:wjob_gone taken over: it lapsed "
            "without renewal\n");
}

TEST_F(WalletLeases, TheHolderItselfWaitsLikeAnyContender) {
  WalletLocks impatient(*store_, {.deadline = std::chrono::seconds(1)});
  std::optional<WorkflowResult> nested;
  std::string own_lock;
  // Two sleepers: the outer call's renewal and the nested call's pause after its failed attempt.
  // Asked to stop when the test ends, should the nested call not wait.
  std::jthread ticker([&](std::stop_token stop) {
    if (clock_.wait_for_sleepers(2, stop)) clock_.advance(std::chrono::seconds(2));
  });
  auto outer = run("wal_1", "send", "", [&](std::string_view) {
    own_lock = lease_id(*raw_, "wal_1");
    nested = impatient.with_wallet_workflow_lock("wal_1", "send", "", [](std::string_view) { return done(); });
    return done();
  });
  EXPECT_FALSE(outer.error);
  ASSERT_TRUE(nested && nested->error);
  EXPECT_EQ(nested->error->message(), "wallet wal_1 is busy with active workflow lock " + own_lock);
  EXPECT_EQ(count(*raw_, "wallet_jobs"), 1) << "the refused call wrote a job";
}

// Only the thread running the workflow, and only for this object's lease on that wallet, while the
// workflow runs.
TEST_F(WalletLeases, TheHoldingThreadKnowsItsOwnLeases) {
  WalletLocks other(*store_);
  struct Seen {
    bool own = false, other_wallet = false, other_locks = false, other_thread = true, nested_outer = false,
         nested_inner = false;
  } seen;
  auto result = run("wal_1", "send", "", [&](std::string_view) {
    seen.own = locks_->held_by_this_thread("wal_1");
    seen.other_wallet = locks_->held_by_this_thread("wal_2");
    seen.other_locks = other.held_by_this_thread("wal_1");
    std::thread([&] { seen.other_thread = locks_->held_by_this_thread("wal_1"); }).join();
    (void)run("wal_2", "send", "", [&](std::string_view) {
      seen.nested_outer = locks_->held_by_this_thread("wal_1");
      seen.nested_inner = locks_->held_by_this_thread("wal_2");
      return done();
    });
    seen.nested_inner = seen.nested_inner && !locks_->held_by_this_thread("wal_2");
    return done();
  });
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(seen.own);
  EXPECT_FALSE(seen.other_wallet);
  EXPECT_FALSE(seen.other_locks);
  EXPECT_FALSE(seen.other_thread);
  EXPECT_TRUE(seen.nested_outer);
  EXPECT_TRUE(seen.nested_inner) << "the inner lease is recorded while its workflow runs, and only then";
  EXPECT_FALSE(locks_->held_by_this_thread("wal_1")) << "the record outlived the workflow";
}

TEST_F(WalletLeases, RenewalKeepsALongWorkflowsLeaseFresh) {
  auto result = run("wal_1", "send", "", [&](std::string_view) {
    const std::string lock_id = lease_id(*raw_, "wal_1");
    observed_.wait_for_sleeps(1);
    for (std::size_t minute = 1; minute <= 5; ++minute) {
      clock_.wait_for_sleepers(1);  // the renewal waits for its next tick
      clock_.advance(std::chrono::seconds(60));
      observed_.wait_for_sleeps(minute + 1);  // it renewed and waits again
      const LeaseRow row = lease_row(*raw_, "wal_1").value_or(LeaseRow{});
      EXPECT_EQ(row.lock_id, lock_id);
      EXPECT_EQ(row.expires_at, now() + 900) << "minute " << minute;
      EXPECT_EQ(row.updated_at, now());
    }
    // A renewal only touches its own lease: a takeover by another holder stands.
    raw_->exec("UPDATE wallet_locks SET lock_id = 'wlock_thief', expires_at = 1");
    clock_.wait_for_sleepers(1);
    clock_.advance(std::chrono::seconds(60));
    observed_.wait_for_sleeps(7);
    EXPECT_EQ(lease_row(*raw_, "wal_1").value_or(LeaseRow{}).expires_at, 1);
    return done();
  });
  EXPECT_FALSE(result.error);
  EXPECT_EQ(lease_id(*raw_, "wal_1"), "wlock_thief") << "the release deleted another holder's lease";
}

TEST(WalletLockProcesses, AnotherProcesssLeaseRefusesUntilReleased) {
  common::testing::TempDir temp;
  const auto path = temp.path() / "merchant.sqlite";
  ASSERT_TRUE(Store::open(path).has_value());  // created, then closed again before the fork

  // Each side closes the end it does not write, so the child is let go when the test fails early.
  testing::Pipe held, release;
  const pid_t child = testing::fork_child([&] {
    release.close_end(1);
    auto store = Store::open(path);
    if (!store) return 2;
    WalletLocks locks(**store);
    auto result = locks.with_wallet_workflow_lock("wal_1", "send", "", [&](std::string_view) {
      held.send();
      release.receive();
      return done();
    });
    return result.error ? 1 : 0;
  });
  ASSERT_GT(child, 0);
  held.close_end(1);
  ASSERT_TRUE(held.receive());

  // A short deadline on the real clock: the child holds the lease whatever the timing.
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value());
  SQLite::Database db(path.string());
  const std::string holder = lease_id(db, "wal_1");
  WalletLocks impatient(**store,
                        {.deadline = std::chrono::milliseconds(100), .retry_pause = std::chrono::milliseconds(20)});
  auto refused = impatient.with_wallet_workflow_lock("wal_1", "send", "", [](std::string_view) { return done(); });
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "wallet wal_1 is busy with active workflow lock " + holder);
  EXPECT_EQ(count(db, "wallet_jobs"), 1);

  // With the service's deadline the waiter gets the lease once the child lets go; the child is told
  // to when the waiter pauses after its first failed attempt.
  std::atomic<bool> told = false;  // the renewal thread sleeps on this clock too, once the lease is held
  ObservedClock waiting(common::real_clock(), [&] {
    if (!told.exchange(true)) release.send();
  });
  auto waiter = Store::open(path, {.clock = &waiting});
  ASSERT_TRUE(waiter.has_value());
  WalletLocks patient(**waiter);
  auto passed = patient.with_wallet_workflow_lock("wal_1", "send", "", [](std::string_view) { return done(); });
  EXPECT_FALSE(passed.error) << passed.error->message();
  EXPECT_TRUE(told);
  EXPECT_EQ(testing::wait_child(child), 0);
  EXPECT_THAT(jobs(db), ::testing::Each(HasSubstr(" done")));
  EXPECT_EQ(count(db, "wallet_jobs"), 2);
  EXPECT_EQ(count(db, "wallet_locks"), 0);
}

// Only a holder that has ended gives its lease up before it lapses; a running holder, and a row
// that names no process, keep it. Every row here is fresh (900 s to run) and another process's.
TEST(WalletLockProcesses, AnEndedHoldersLeaseIsTakenOverAtOnce) {
  common::testing::TempDir temp;
  const auto path = temp.path() / "merchant.sqlite";
  ASSERT_TRUE(Store::open(path).has_value());  // created, then closed again before any fork

  // A process that takes the lease and ends inside its workflow, never letting go.
  const pid_t crashed = testing::fork_child([&] {
    auto store = Store::open(path);
    if (!store) return 2;
    WalletLocks locks(**store);
    (void)locks.with_wallet_workflow_lock("wal_ended", "send", "", [](std::string_view) -> WorkflowResult {
      ::_exit(0);
    });
    return 3;
  });
  ASSERT_EQ(testing::wait_child(crashed), 0);
  // A process that holds the lease until the test has tried it. Each side closes the end it does not
  // write, so either learns when the other has gone.
  testing::Pipe held, release;
  const pid_t running = testing::fork_child([&] {
    release.close_end(1);
    auto store = Store::open(path);
    if (!store) return 2;
    WalletLocks locks(**store);
    auto result = locks.with_wallet_workflow_lock("wal_running", "send", "", [&](std::string_view) {
      held.send();
      release.receive();
      return done();
    });
    return result.error ? 1 : 0;
  });
  ASSERT_GT(running, 0);
  held.close_end(1);
  ASSERT_TRUE(held.receive());

  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  const std::string self = common::this_process_identity();
  const std::string other_boot = "00000000-0000-0000-0000-000000000000" + self.substr(self.find('/'));
  db.exec(fmt::format("INSERT INTO wallet_locks VALUES ('wal_earlier_boot', 'wlock_boot', 'pid:1:wjob_boot', {0}, "
                      "{0}, {0}, '{1}'), ('wal_unnamed', 'wlock_unnamed', 'pid:1:wjob_unnamed', {0}, {0}, {0}, '')",
                      std::time(nullptr) + 900, other_boot));

  struct Case {
    const char* wallet;
    bool taken;
    const char* why;  // the log line's end; nullptr: none
  };
  const std::vector<Case> cases = {
      {"wal_ended", true, "its process"},
      {"wal_earlier_boot", true, "its process 00000000-0000-0000-0000-000000000000/"},
      {"wal_running", false, nullptr},
      {"wal_unnamed", false, nullptr},
  };
  std::vector<std::string> lines;
  common::Logger log([&](std::string_view line) { lines.emplace_back(line); });
  auto store = Store::open(path, {.log = &log});
  ASSERT_TRUE(store.has_value());
  // No patience: a lease that is not free at the first attempt is refused.
  WalletLocks impatient(**store, {.deadline = common::Duration::zero(), .retry_pause = std::chrono::milliseconds(1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wallet);
    lines.clear();
    const std::string before = lease_id(db, c.wallet);
    bool ran = false;
    auto result = impatient.with_wallet_workflow_lock(c.wallet, "send", "", [&](std::string_view) {
      ran = true;
      return done();
    });
    EXPECT_EQ(ran, c.taken);
    if (c.taken) {
      EXPECT_FALSE(result.error) << result.error->message();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], StartsWith(fmt::format("[WARN] merchant wallet lease: wallet {}: lease {} of ", c.wallet,
                                                   before)));
      EXPECT_THAT(lines[0], HasSubstr(std::string(" taken over: ") + c.why));
      EXPECT_THAT(lines[0], ::testing::EndsWith(" has ended\n"));
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->message(), fmt::format("wallet {} is busy with active workflow lock {}", c.wallet, before));
      EXPECT_TRUE(lines.empty());
    }
  }
  release.send();
  EXPECT_EQ(testing::wait_child(running), 0);
}

}  // namespace
}  // namespace tarvel::merchant
