/*
 * Times four operations on a single transfer: proving it, verifying the proof, and encoding and
 * decoding the artifact that carries it. The fixture and its proof live in function-local statics,
 * so each is built once, on first use, and shared. The last three benchmarks fetch the proof
 * before their loops, which keeps the cost of proving out of their figures.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "murokcore/proofs/native/transfer_artifact_q28.h"
#include "murokcore/proofs/native/transfer_prover.h"
#include "murokcore/proofs/native/transfer_test_support.h"
#include "murokcore/proofs/native/transfer_verifier.h"

namespace {

using namespace murok;
using namespace murok::proofs::native;

// One input hidden in a random ring of 64, two outputs and a fee: the library's transfer shape.
const testing::TransferFixture& fixture() {
  static const testing::TransferFixture f = testing::make_transfer_fixture(3);
  return f;
}

const NativeTransferProofPairV6& pair() {
  // The lambda runs only on the first call; later calls return the same pair. A failed proof ends
  // the process, since the benchmarks below have nothing to measure without it.
  static const NativeTransferProofPairV6 p = [] {
    Expected<NativeTransferProofPairV6> built = fixture().prove();
    if (!built) std::abort();
    return std::move(*built);
  }();
  return p;
}

// The whole prover, its self-check (one full verification) included.
void BM_TransferProve_1in2out(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture().prove());
}
BENCHMARK(BM_TransferProve_1in2out)->Unit(benchmark::kMillisecond);

void BM_TransferVerify_1in2out(benchmark::State& state) {
  const NativeTransferProofPairV6& p = pair();
  // The ring is passed beside the proof and must come from the same fixture that proved it.
  for (auto _ : state)
    if (verify_native_transfer_proof_v6_with_ring(p.public_inputs, p.proof, fixture().ring(), kMembershipBoundParams) !=
        MUROK_OK)
      std::abort();
}
BENCHMARK(BM_TransferVerify_1in2out)->Unit(benchmark::kMillisecond);

void BM_TransferArtifactEncode_1in2out(benchmark::State& state) {
  const NativeTransferProofPairV6& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(encode_native_transfer_artifact_q28_v8(p.public_inputs, p.proof));
}
BENCHMARK(BM_TransferArtifactEncode_1in2out)->Unit(benchmark::kMillisecond);

void BM_TransferArtifactDecode_1in2out(benchmark::State& state) {
  const NativeTransferProofPairV6& p = pair();
  const common::Bytes artifact = encode_native_transfer_artifact_q28_v8(p.public_inputs, p.proof).value();
  // Reports the encoded size next to the decoding time.
  state.counters["bytes"] = static_cast<double>(artifact.size());
  for (auto _ : state) benchmark::DoNotOptimize(decode_native_transfer_artifact_q28_v8(artifact));
}
BENCHMARK(BM_TransferArtifactDecode_1in2out)->Unit(benchmark::kMillisecond);

}  // namespace
