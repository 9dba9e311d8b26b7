#pragma once
// The wallet workflow lease: one unit of work on a wallet at a time, across the tasks of a process
// and across every process that opens the database file. The lease is a row of `wallet_locks`
// (wallet, lease id, owner "pid:<pid>:<job id>", the holder's process as common/process_identity.h
// names it, expiry); a call takes it when no row exists, when the row has lapsed (its `expires_at`
// is before now, so a row expiring this second is still held), or at once when the process that
// holds it has ended (WAL keeps every process of the database on one machine, so an ended process,
// or one of an earlier boot, can hold nothing). A row without a process (written before rows named
// one) keeps the lapse rule alone. A takeover is logged with one [WARN] line naming the lease, its
// owner and why. The lease is renewed while the work runs and deleted when the work ends, however
// it ends. Each call that obtains the lease journals itself in `wallet_jobs`: "running", then
// "done", "failed" or "panic". Nothing reads the journal back; a process that dies holding a lease
// leaves its row and a "running" job.
//
// The lease is not re-entrant: every call makes a fresh lease id, so a call for a wallet whose
// lease is held (by another process, another task, or the holding workflow itself) waits like any
// contender and fails with the busy error at its deadline.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// The intervals of the lease. The defaults are the service's; tests shorten them.
struct WalletLockTiming {
  common::Duration time_to_live = std::chrono::seconds(900);      // a lease lapses this long after its last renewal
  common::Duration deadline = std::chrono::seconds(45);           // a contender gives up this long after its call
  common::Duration retry_pause = std::chrono::milliseconds(250);  // between two attempts to take the lease
  common::Duration renewal_period = std::chrono::seconds(60);     // between two renewals while work runs
};

// Diagnostic details of a workflow, each value already JSON.
using WorkflowDetails = std::map<std::string, common::RawJson>;

// What a workflow hands back; the lease passes it on untouched.
struct WorkflowResult {
  std::optional<Transfer> transfer{};
  std::optional<WorkflowDetails> details{};
  std::optional<common::Error> error{};
};

// The work run under the lease; it receives the job id (empty when no lease was taken).
using WalletWorkflow = std::function<WorkflowResult(std::string_view job_id)>;

// The leases this process takes on one store, with the one thread that renews every lease held
// (a thread per call would cost more than the rest of the call). Every wait is on the store's
// clock, so a FakeClock drives the intervals in tests.
//
// Threading: any thread may call with_wallet_workflow_lock, concurrently; a call blocks until its
// workflow has ended. The renewal thread runs from construction to destruction, idle while no
// lease is held. REQUIRES: the store outlives this object.
class WalletLocks {
 public:
  explicit WalletLocks(Store& store, WalletLockTiming timing = {});
  // Stops and joins the renewal thread. REQUIRES: no call is running.
  ~WalletLocks();
  WalletLocks(const WalletLocks&) = delete;
  WalletLocks& operator=(const WalletLocks&) = delete;

  // Runs `workflow` holding the lease on `wallet_id`:
  // - a blank wallet id runs it at once with an empty job id, writing nothing; an exception it
  //   throws reaches the caller;
  // - otherwise the lease is tried at once and then every `retry_pause` until `deadline`; on giving
  //   up the error is "wallet <id> is busy with active workflow lock <holder's lease id>" (empty when
  //   no holder could be read) and no job row is written. An error beginning or committing an
  //   attempt is returned at once;
  // - once held, a job row ("send" when `kind` is blank, `kind` as given otherwise) is written, the
  //   workflow runs with the lease renewed every `renewal_period`, and its result is returned as it
  //   came. A workflow that throws gives job state "panic" and the error "wallet workflow panic:
  //   <what()>"; its exception goes no further.
  // Failures to write the job row or its end state are not reported (a journal); a failed renewal or
  // release is logged with a [WARN] line. An error of a statement of an attempt is returned at once.
  [[nodiscard]] WorkflowResult with_wallet_workflow_lock(std::string_view wallet_id, std::string_view kind,
                                                         std::string_view transfer_id, const WalletWorkflow& workflow);

  // Whether the calling thread is inside a workflow holding this object's lease on `wallet_id`.
  // Work that would ask for the lease again from inside its own workflow checks this and skips,
  // rather than wait for the deadline on a lease that only its own caller can release.
  bool held_by_this_thread(std::string_view wallet_id) const;

 private:
  struct Lease {
    std::string wallet_id;
    std::string lock_id;
    std::string owner;
    std::string holder;  // this process, named by common::this_process_identity
  };
  struct Renewal {
    Lease lease;
    common::Clock::SteadyTime due;
  };

  common::Status acquire(const Lease& lease);
  // One attempt: the id of the lease that holds the wallet afterwards.
  common::Result<std::string> attempt(const Lease& lease);
  void release(Db db, const Lease& lease);
  // Registers a held lease for renewal; its key for forget().
  std::uint64_t renew(const Lease& lease);
  // Stops renewing; a renewal already under way may still run, and then changes nothing once the
  // lease is released.
  void forget(std::uint64_t key);
  void run_renewals();
  void renew_now(const Lease& lease);

  Store& store_;
  common::Clock& clock_;
  const WalletLockTiming timing_;

  std::mutex mutex_;  // never held across a store call: the store's own lock may be held by callers
  std::condition_variable has_work_;
  std::map<std::uint64_t, Renewal> renewals_;                // guarded by mutex_
  std::uint64_t next_key_ = 0;                               // guarded by mutex_
  std::optional<common::Clock::SteadyTime> sleeping_until_;  // guarded by mutex_; set while the thread sleeps
  std::stop_source wake_;                                    // guarded by mutex_; ends the current sleep
  bool stopping_ = false;                                    // guarded by mutex_
  std::thread thread_;                                       // last: started once the rest is built
};

}  // namespace tarvel::merchant
