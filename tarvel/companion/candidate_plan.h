#pragma once
// Which owned output a transfer spends, tried in crash-isolated children. The one-shot build child
// decrypts the page's outputs, checks that one output can pay the transfer, plans at most 8 spend
// candidates, diagnoses the first 2 without the prover and then runs up to 6 of them, each in a
// candidate child with a limit of 240 s, until one yields a signed transaction. The fourth crash,
// a candidate time-out, a verifier rejection, a plan run out and the 855 s deadline (checked only
// before a child starts) each end the run with one text carrying the counts of what was tried.
// Also the diagnostics record a failed candidate child adds to its answer, and its summary.
//
// Runs on the calling thread; candidate children run one after another.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "tarvel/companion/build_children.h"
#include "tarvel/companion/client_build.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/requests.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::companion {

inline constexpr std::chrono::seconds kCandidateDeadline{855};

// At most `limit` of `sorted`, in trial order: positions 0, n−1, n/2, n/4, 3n/4, n/8, 7n/8, then
// 1, 2, ... in turn, skipping an index already planned.
std::vector<wallet::OwnedOutput> select_transfer_candidate_plan(std::span<const wallet::OwnedOutput> sorted,
                                                                std::size_t limit);

// "none" without an error, else by the first matching text: "murok_verify_transfer_tx_rc_minus_4_domain",
// "murok_verify_transfer_tx_failed", "duplicate_murok_ring_member", "candidate_timeout",
// "native_crash", "candidate_build_error".
std::string_view transfer_error_class(const common::Error* error);

// The first 12 bytes of SHA-256 as 24 lower-case hex digits; "" for no bytes.
std::string diag_hash_hex(common::ByteSpan bytes);

// The diagnostics record of a failed candidate build of `request`.
Answer transfer_candidate_diagnostics(const common::Error& error, const ClientTransferRequest& request);

// "verifier_diag{...}" of the record's parts, or "". Ring counts show only for a record read back
// from a child (`from_child`).
std::string candidate_diag_summary(const Answer* record, bool from_child);

bool candidate_verifier_reject(const Answer& record);
bool candidate_timed_out(const Answer& record);

// What one candidate child gave: its answer with the runner's keys, its standard error and the
// run's error.
struct CandidateRun {
  Answer record;
  std::string errors;
  std::optional<common::Error> run_error;
};

// Runs the candidate child on `request` within `limit`.
CandidateRun run_candidate_subprocess(const BuildChildOptions& options, std::chrono::seconds limit,
                                      const ClientTransferRequest& request);

// The request as a child reads it. The text holds the words: wipe it after use.
std::string transfer_request_json(const ClientTransferRequest& request);

struct OrchestratedTransfer {
  BuiltTransfer built;
  std::uint64_t spent_gidx = 0;
};

struct OrchestrationTools {
  ClientBuildTools build{};  // for a request that names its output
  // One candidate child; run_candidate_subprocess with the production limit by default.
  std::function<CandidateRun(const ClientTransferRequest&)> run_candidate{};
  common::Clock* clock = &common::real_clock();
};

[[nodiscard]] common::Result<OrchestratedTransfer> build_with_candidate_isolation(
    const ClientTransferRequest& request, const OrchestrationTools& tools = {});

}  // namespace tarvel::companion
