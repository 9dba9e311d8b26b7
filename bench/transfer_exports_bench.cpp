// A private transfer through the C interface as the node and the wallet call it, with the consensus
// configuration bound: generation from a wallet-shaped request (murok_transfer_proof_gen) and
// verification of its artifact (murok_verify_transfer_tx). Arguments: the number of outputs of the
// one input (2, the wallet's shape, and 9, the most whose artifact fits the chain's 8 MiB cap), the
// proof threads (murok_set_proof_threads) and the number of distinct transfers the iterations go
// round: more than the library keeps amount matrices for, as a node sees them, or one transfer
// repeated, which the library's matrix cache serves.
// Targets for 2 outputs: verification within 50 ms on one thread and 30 ms on four, generation
// within 500 ms on one thread and 250 ms on four.
// Counters: "artifact_bytes", the size of an artifact; "page_faults", the page faults of a call (memory
// the kernel mapped afresh for it), to compare with the C host's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "bench/distinct_transfers.h"
#include "murokcore/lattice/amount_commitment.h"

namespace {

using murok_test::Bytes;

static_assert(murok_bench::kDistinctTransfers > murok::lattice::kRecentAmountMatrices);

using murok_bench::BoundTransfers;

// The transfers of `outputs` receivers, generated once.
const BoundTransfers& transfers_of(std::size_t outputs) {
  static std::map<std::size_t, BoundTransfers> made;
  if (auto it = made.find(outputs); it != made.end()) return it->second;
  return made.emplace(outputs, murok_bench::bound_transfers(murok_bench::kDistinctTransfers, outputs)).first->second;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Times one export over the first `transfers` requests of the benchmark's output count, in turn.
template <auto Export>
void run_export(benchmark::State& state, std::vector<Bytes> BoundTransfers::*requests) {
  const BoundTransfers& t = transfers_of(std::size_t(state.range(0)));
  // Other benchmarks of the same run bind their own configuration: this one is bound again first.
  murok_bench::bind_configuration(t.config);
  const std::vector<Bytes>& inputs = t.*requests;
  const std::size_t transfers = std::size_t(state.range(2));
  if (murok_set_proof_threads(std::int32_t(state.range(1))) != MUROK_OK) std::abort();
  std::size_t next = 0;
  const long faults = minor_faults();
  for (auto _ : state) {
    const Bytes& input = inputs[next++ % transfers];
    MurokByteBuffer out{};
    if (Export(input.data(), input.size(), &out) != MUROK_OK) std::abort();
    murok_free_byte_buffer(&out);
  }
  state.counters["artifact_bytes"] = double(t.artifact_bytes);
  state.counters["page_faults"] =
      benchmark::Counter(double(minor_faults() - faults), benchmark::Counter::kAvgIterations);
  if (murok_set_proof_threads(1) != MUROK_OK) std::abort();
}

// Both output counts on one thread, the wallet's shape on four as well, each going round distinct
// transfers; the wallet's shape on one thread also repeating one transfer.
void shapes(benchmark::internal::Benchmark* b) {
  const auto distinct = std::int64_t(murok_bench::kDistinctTransfers);
  b->Args({2, 1, distinct})->Args({2, 1, 1})->Args({2, 4, distinct})->Args({9, 1, distinct})->UseRealTime();
}

void BM_TransferExportGenerate(benchmark::State& state) {
  run_export<murok_transfer_proof_gen>(state, &BoundTransfers::requests);
}
BENCHMARK(BM_TransferExportGenerate)->Apply(shapes)->Unit(benchmark::kMillisecond);

void BM_TransferExportVerify(benchmark::State& state) {
  run_export<murok_verify_transfer_tx>(state, &BoundTransfers::verify_requests);
}
BENCHMARK(BM_TransferExportVerify)->Apply(shapes)->Unit(benchmark::kMillisecond);

}  // namespace
