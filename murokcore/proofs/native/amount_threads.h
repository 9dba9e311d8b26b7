#pragma once
// How many threads one transfer's hidden-amount range proof may use: the amounts of a transfer
// (each input, each output, the fee) are proved and checked independently of each other, so with
// more than one thread they are worked on at once. A process-wide setting, changed by
// murok_set_proof_threads; the default, 1, keeps all work on the calling thread, so a host that
// manages its own threads is never surprised (threads once started are kept, idle, for the life of
// the process: common/parallel_scan.h). Results are identical whatever the setting: each
// amount's proof depends only on its own inputs, and a refusal is that of the first amount in order
// that fails.
//
// Threading: the setting is atomic; for_each_amount returns only after every amount it started
// has finished.

#include <cstddef>
#include <functional>

#include "murokcore/error/status.h"

namespace murok::proofs::native {

inline constexpr unsigned kMaxProofThreads = 64;

// The setting, 1 to kMaxProofThreads.
[[nodiscard]] unsigned proof_threads();
// MUROK_MP_ERR_DOMAIN (nothing changed) for a count outside 1 to kMaxProofThreads.
[[nodiscard]] MurokErrorCode set_proof_threads(std::int32_t threads);

// Runs `step(i)` for every amount i in [0, count) on up to proof_threads() threads, the caller's
// among them (fewer when called from a check of a host's parallel scan, whose threads share its
// allowance: common::scan_thread_allowance), and returns MUROK_OK when every step did, else the code of the lowest i that failed
// (amounts after it may be left undone). `step` must be safe to call from several threads at once.
[[nodiscard]] MurokErrorCode for_each_amount(std::size_t count, const std::function<MurokErrorCode(std::size_t)>& step);

}  // namespace murok::proofs::native
