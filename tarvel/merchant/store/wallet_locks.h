#pragma once
// The wallet workflow lease: one piece of work on a wallet at a time, across the tasks of a process
// and across every process that opens the database file. The lease is a row of `wallet_locks`
// (wallet, lease id, owner "pid:<pid>:<job id>", expiry); a call takes it when no row exists or the
// row has lapsed (its `expires_at` is before now, so a row expiring this second is still held),
// renews it while the work runs, and deletes it when the work ends, however it ends. Each call
// that obtains the lease journals itself in `wallet_jobs`: "running", then "done", "failed" or
// "panic". Nothing reads the journal back; a process that dies holding a lease leaves its row and a
// "running" job, and the lease passes to the next caller once it has lapsed.
//
// The lease is not re-entrant: every call makes a fresh lease id, so a call for a wallet whose
// lease is held (by another process, another task, or the holding workflow itself) waits like any
// contender and fails with the busy error at its deadline.
//
// Threading: any thread may call; the call blocks until the workflow has ended. The renewal runs on
// a thread of its own beside the workflow and is stopped and joined before the lease is released.
// Every wait is on the store's clock, so a FakeClock drives the intervals in tests.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// Runs `workflow` holding the lease on `wallet_id`:
// - a blank wallet id runs it at once with an empty job id, writing nothing; an exception it throws
//   reaches the caller;
// - otherwise the lease is tried at once and then every `retry_pause` until `deadline`; on giving up
//   the error is "wallet <id> is busy with active workflow lock <holder's lease id>" (empty when no
//   holder could be read) and no job row is written. An error beginning or committing an attempt is
//   returned at once;
// - once held, a job row ("send" when `kind` is blank, `kind` as given otherwise) is written, the
//   workflow runs, and its result is returned as it came. A workflow that throws gives job state
//   "panic" and the error "wallet workflow panic: <what()>"; its exception goes no further.
// Failures to write the job row, its end state, a renewal or the release are not reported.
[[nodiscard]] WorkflowResult with_wallet_workflow_lock(Store& store, std::string_view wallet_id, std::string_view kind,
                                                       std::string_view transfer_id, const WalletWorkflow& workflow,
                                                       const WalletLockTiming& timing = {});

}  // namespace tarvel::merchant
