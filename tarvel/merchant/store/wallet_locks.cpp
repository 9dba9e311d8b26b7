#include "tarvel/merchant/store/wallet_locks.h"

#include <unistd.h>

#include <exception>
#include <stop_token>
#include <thread>

#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/sql.h"

namespace tarvel::merchant {
namespace {

std::int64_t seconds_of(common::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

struct Lease {
  std::string wallet_id;
  std::string lock_id;
  std::string owner;
};

// One attempt: insert the row, take it over when lapsed, read who holds it; one write transaction.
// The holder's lease id, empty when it could not be read.
common::Result<std::string> attempt_lease(Store& store, const Lease& lease, std::int64_t ttl_seconds) {
  auto tx = store.begin();
  if (!tx) return common::fail(tx.error());
  Db db(*tx);
  const std::int64_t now = sql::unix_seconds(db.now());
  const std::int64_t expiry = now + ttl_seconds;
  sql::exec_ignoring(db,
                     "INSERT INTO wallet_locks (wallet_id, lock_id, owner, expires_at, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(wallet_id) DO NOTHING",
                     lease.wallet_id, lease.lock_id, lease.owner, expiry, now);
  sql::exec_ignoring(db,
                     "UPDATE wallet_locks SET lock_id = ?1, owner = ?2, expires_at = ?3, updated_at = ?4 "
                     "WHERE wallet_id = ?5 AND expires_at < ?4",
                     lease.lock_id, lease.owner, expiry, now, lease.wallet_id);
  auto holder = sql::guarded([&]() -> common::Result<std::string> {
    return sql::query_one(
               db, "SELECT lock_id FROM wallet_locks WHERE wallet_id = ?1", [](sql::Row& row) { return row.text(); },
               lease.wallet_id)
        .value_or("");
  });
  if (auto committed = tx->commit(); !committed) return common::fail(committed.error());
  return holder.value_or("");
}

// Takes the lease, polling until the deadline. Ok once held.
common::Status acquire(Store& store, const Lease& lease, const WalletLockTiming& timing) {
  common::Clock& clock = store.clock();
  const auto deadline = clock.steady_now() + timing.deadline;
  for (;;) {
    auto holder = attempt_lease(store, lease, seconds_of(timing.time_to_live));
    if (!holder) return common::fail(holder.error());
    if (*holder == lease.lock_id) return {};
    if (clock.steady_now() > deadline) {
      return common::fail("wallet {} is busy with active workflow lock {}", lease.wallet_id, *holder);
    }
    clock.sleep(timing.retry_pause);
  }
}

// Keeps the lease alive until stopped: every renewal period, expiry = now + time to live on the
// row that still carries this lease's id (a row taken over or deleted is left alone).
void renew_until_stopped(std::stop_token stop, Store& store, const Lease& lease, const WalletLockTiming& timing) {
  while (store.clock().sleep(timing.renewal_period, stop)) {
    Db db(store);
    const std::int64_t now = sql::unix_seconds(db.now());
    sql::exec_ignoring(db,
                       "UPDATE wallet_locks SET expires_at = ?1, updated_at = ?2 WHERE wallet_id = ?3 AND lock_id = ?4",
                       now + seconds_of(timing.time_to_live), now, lease.wallet_id, lease.lock_id);
  }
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

}  // namespace

WorkflowResult with_wallet_workflow_lock(Store& store, std::string_view wallet_id, std::string_view kind,
                                         std::string_view transfer_id, const WalletWorkflow& workflow,
                                         const WalletLockTiming& timing) {
  if (common::trim_space(wallet_id).empty()) return workflow("");

  const std::string job_id = new_id("wjob");
  const Lease lease{.wallet_id = std::string(wallet_id),
                    .lock_id = new_id("wlock"),
                    .owner = fmt::format("pid:{}:{}", ::getpid(), job_id)};
  if (auto held = acquire(store, lease, timing); !held) return WorkflowResult{.error = held.error()};

  {
    Db db(store);
    sql::exec_ignoring(db,
                       "INSERT INTO wallet_jobs (id, wallet_id, transfer_id, kind, state, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, 'running', ?5, ?5)",
                       job_id, lease.wallet_id, transfer_id, common::trim_space(kind).empty() ? "send" : kind,
                       db.now());
  }

  bool panicked = false;
  WorkflowResult result;
  {
    std::jthread renewal([&](std::stop_token stop) { renew_until_stopped(stop, store, lease, timing); });
    result = run_catching(workflow, job_id, panicked);
  }  // the renewal is stopped and joined here, before the release

  const char* state = panicked ? "panic" : result.error ? "failed" : "done";
  Db db(store);
  sql::exec_ignoring(db, "UPDATE wallet_jobs SET state = ?1, updated_at = ?2 WHERE id = ?3", state, db.now(), job_id);
  sql::exec_ignoring(db, "DELETE FROM wallet_locks WHERE wallet_id = ?1 AND lock_id = ?2", lease.wallet_id,
                     lease.lock_id);
  return result;
}

}  // namespace tarvel::merchant
