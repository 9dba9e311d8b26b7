#include "tarvel/merchant/store/wallet_locks.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "common/process_identity.h"
#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"

namespace tarvel::merchant {
namespace {

std::int64_t seconds_of(common::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// The workflow's result, or its exception as the "panic" result.
WorkflowResult run_catching(const WalletWorkflow& workflow, std::string_view job_id, bool& panicked) {
  try {
    return workflow(job_id);
  } catch (const std::exception& e) {
    panicked = true;
    return WorkflowResult{.error = common::Error(fmt::format("wallet workflow panic: {}", e.what()))};
  } catch (...) {
    panicked = true;
    return WorkflowResult{.error = common::Error("wallet workflow panic: unknown exception")};
  }
}

// The leases the workflows running on this thread hold, innermost last (a workflow may take the
// lease of another wallet inside its own).
struct HeldLease {
  const WalletLocks* locks;
  std::string wallet_id;
};
thread_local std::vector<HeldLease> held_on_this_thread;

// Records a held lease for the life of its workflow.
class HeldLeaseRecord {
 public:
  HeldLeaseRecord(const WalletLocks* locks, std::string_view wallet_id) {
    held_on_this_thread.push_back({locks, std::string(wallet_id)});
  }
  ~HeldLeaseRecord() { held_on_this_thread.pop_back(); }
  HeldLeaseRecord(const HeldLeaseRecord&) = delete;
  HeldLeaseRecord& operator=(const HeldLeaseRecord&) = delete;
};

}  // namespace

WalletLocks::WalletLocks(Store& store, WalletLockTiming timing)
    : store_(store), clock_(store.clock()), timing_(timing), thread_([this] { run_renewals(); }) {}

WalletLocks::~WalletLocks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.request_stop();
  }
  has_work_.notify_all();
  thread_.join();
}

WorkflowResult WalletLocks::with_wallet_workflow_lock(std::string_view wallet_id, std::string_view kind,
                                                      std::string_view transfer_id, const WalletWorkflow& workflow) {
  if (common::trim_space(wallet_id).empty()) return workflow("");

  const std::string job_id = new_id("wjob");
  const Lease lease{.wallet_id = std::string(wallet_id),
                    .lock_id = new_id("wlock"),
                    .owner = fmt::format("pid:{}:{}", ::getpid(), job_id),
                    .holder = common::this_process_identity()};
  if (auto held = acquire(lease); !held) return WorkflowResult{.error = held.error()};
  {
    // The job rows are a journal that nothing reads back: a failed write does not stop the work.
    Db db(store_);
    sql::exec_ignoring(db,
                       "INSERT INTO wallet_jobs (id, wallet_id, transfer_id, kind, state, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, 'running', ?5, ?5)",
                       job_id, lease.wallet_id, transfer_id, common::trim_space(kind).empty() ? "send" : kind,
                       db.now());
  }

  const std::uint64_t renewal = renew(lease);
  bool panicked = false;
  WorkflowResult result;
  {
    const HeldLeaseRecord held(this, lease.wallet_id);
    result = run_catching(workflow, job_id, panicked);
  }
  forget(renewal);

  const char* state = panicked ? "panic" : result.error ? "failed" : "done";
  Db db(store_);
  sql::exec_ignoring(db, "UPDATE wallet_jobs SET state = ?1, updated_at = ?2 WHERE id = ?3", state, db.now(), job_id);
  release(db, lease);
  return result;
}

bool WalletLocks::held_by_this_thread(std::string_view wallet_id) const {
  return std::ranges::any_of(held_on_this_thread,
                             [&](const HeldLease& held) { return held.locks == this && held.wallet_id == wallet_id; });
}

common::Status WalletLocks::acquire(const Lease& lease) {
  const auto deadline = clock_.steady_now() + timing_.deadline;
  for (;;) {
    auto holder = attempt(lease);
    if (!holder) return common::fail(holder.error());
    if (*holder == lease.lock_id) return {};
    if (clock_.steady_now() > deadline) {
      return common::fail("wallet {} is busy with active workflow lock {}", lease.wallet_id, *holder);
    }
    clock_.sleep(timing_.retry_pause);
  }
}

// One attempt inserts the row, takes it over when it has lapsed or its holder's process has
// ended, and reads who holds it, all in one write transaction, so of several contenders exactly one
// reads its own lease id. A holder written without a process keeps the row until it lapses.
common::Result<std::string> WalletLocks::attempt(const Lease& lease) {
  struct Row {
    std::string lock_id;
    std::string owner;
    std::string holder;
    std::int64_t expires_at = 0;
    bool ended = false;  // its process has ended
  };
  auto tx = store_.begin();
  if (!tx) return common::fail(tx.error());
  std::optional<Row> taken;  // the row this attempt took over
  auto holder = sql::guarded([&]() -> common::Result<std::string> {
    Db db(*tx);
    const std::int64_t now = sql::unix_seconds(db.now());
    const std::int64_t expiry = now + seconds_of(timing_.time_to_live);
    sql::exec(db,
              "INSERT INTO wallet_locks (wallet_id, lock_id, owner, holder_process, expires_at, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(wallet_id) DO NOTHING",
              lease.wallet_id, lease.lock_id, lease.owner, lease.holder, expiry, now);
    auto row = sql::query_one(
        db, "SELECT lock_id, owner, holder_process, expires_at FROM wallet_locks WHERE wallet_id = ?1",
        [](sql::Row& r) { return Row{r.text(), r.text(), r.text(), r.integer()}; }, lease.wallet_id);
    if (!row) return std::string();
    const bool lapsed = row->expires_at < now;
    row->ended = !row->holder.empty() && !common::process_running(row->holder);
    if (row->lock_id == lease.lock_id || (!lapsed && !row->ended)) return std::move(row->lock_id);
    sql::exec(db,
              "UPDATE wallet_locks SET lock_id = ?1, owner = ?2, holder_process = ?3, expires_at = ?4, "
              "updated_at = ?5 WHERE wallet_id = ?6 AND lock_id = ?7",
              lease.lock_id, lease.owner, lease.holder, expiry, now, lease.wallet_id, row->lock_id);
    taken = std::move(*row);
    return lease.lock_id;
  });
  if (!holder) return holder;
  if (auto committed = tx->commit(); !committed) return common::fail(committed.error());
  if (taken) {
    store_.log().printf("[WARN] merchant wallet lease: wallet {}: lease {} of {} taken over: {}", lease.wallet_id,
                        taken->lock_id, taken->owner,
                        taken->ended ? fmt::format("its process {} has ended", taken->holder)
                                     : std::string("it lapsed without renewal"));
  }
  return holder;
}

// Deletes only the row that still carries this lease's id. A failure is logged: the row then
// keeps the wallet from other workflows until it lapses.
void WalletLocks::release(Db db, const Lease& lease) {
  auto released = sql::guarded([&]() -> common::Status {
    sql::exec(db, "DELETE FROM wallet_locks WHERE wallet_id = ?1 AND lock_id = ?2", lease.wallet_id, lease.lock_id);
    return {};
  });
  if (!released) {
    db.log().printf("[WARN] merchant wallet lease: wallet {}: lease {} was not released, so it holds the wallet until "
                    "it lapses: {}",
                    lease.wallet_id, lease.lock_id, released.error());
  }
}

std::uint64_t WalletLocks::renew(const Lease& lease) {
  std::lock_guard lock(mutex_);
  const auto due = clock_.steady_now() + timing_.renewal_period;
  const std::uint64_t key = next_key_++;
  renewals_.emplace(key, Renewal{lease, due});
  if (sleeping_until_ && due < *sleeping_until_) wake_.request_stop();
  has_work_.notify_one();
  return key;
}

void WalletLocks::forget(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  renewals_.erase(key);
}

// Sleeps until the earliest renewal is due, renews every lease that is due (each then due a period
// later), and waits without a timer while no lease is held.
void WalletLocks::run_renewals() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (renewals_.empty()) {
      has_work_.wait(lock, [&] { return stopping_ || !renewals_.empty(); });
      continue;
    }
    const auto earliest =
        std::ranges::min_element(renewals_, {}, [](const auto& entry) { return entry.second.due; })->second.due;
    const auto now = clock_.steady_now();
    if (earliest > now) {
      wake_ = std::stop_source();
      const std::stop_token wake = wake_.get_token();
      sleeping_until_ = earliest;
      lock.unlock();
      clock_.sleep(earliest - now, wake);
      lock.lock();
      sleeping_until_.reset();
      continue;
    }
    std::vector<Lease> due;
    for (auto& [key, renewal] : renewals_) {
      if (renewal.due > now) continue;
      due.push_back(renewal.lease);
      renewal.due = now + timing_.renewal_period;
    }
    lock.unlock();
    for (const Lease& lease : due) renew_now(lease);
    lock.lock();
  }
}

// Touches only the row that still carries this lease's id: a lease taken over or released is left
// alone. A failure is logged: the lease lapses unless a later renewal succeeds.
void WalletLocks::renew_now(const Lease& lease) {
  Db db(store_);
  const std::int64_t now = sql::unix_seconds(db.now());
  auto renewed = sql::guarded([&]() -> common::Status {
    sql::exec(db,
              "UPDATE wallet_locks SET expires_at = ?1, updated_at = ?2 WHERE wallet_id = ?3 AND lock_id = ?4",
              now + seconds_of(timing_.time_to_live), now, lease.wallet_id, lease.lock_id);
    return {};
  });
  if (!renewed) {
    db.log().printf("[WARN] merchant wallet lease: wallet {}: lease {} was not renewed: {}", lease.wallet_id,
                    lease.lock_id, renewed.error());
  }
}

}  // namespace tarvel::merchant
