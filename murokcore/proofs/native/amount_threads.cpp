/*
 * Keeps one process-wide atomic thread count and runs the steps for a transfer's amounts through
 * the shared parallel scan.
 */
#include "murokcore/proofs/native/amount_threads.h"

#include <atomic>
#include <vector>

#include "common/parallel_scan.h"

namespace murok::proofs::native {
namespace {

std::atomic<unsigned> threads_setting{1};

}  // namespace

unsigned proof_threads() { return threads_setting.load(std::memory_order_relaxed); }

MurokErrorCode set_proof_threads(std::int32_t threads) {
  if (threads < 1 || threads > std::int32_t(kMaxProofThreads)) return MUROK_MP_ERR_DOMAIN;
  threads_setting.store(unsigned(threads), std::memory_order_relaxed);
  return MUROK_OK;
}

MurokErrorCode for_each_amount(std::size_t count, const std::function<MurokErrorCode(std::size_t)>& step) {
  // Step i writes only codes[i], so the threads need no lock here, and the code of the lowest
  // failing index can be looked up after the scan.
  std::vector<MurokErrorCode> codes(count, MUROK_OK);
  const auto failed = common::lowest_failing_index(count, proof_threads(), [&](std::size_t i) {
    codes[i] = step(i);
    return codes[i] == MUROK_OK;
  });
  return failed ? codes[*failed] : MUROK_OK;
}

}  // namespace murok::proofs::native
