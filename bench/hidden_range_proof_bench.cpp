/*
 * Measures building and verifying a hidden range proof for a whole transfer, and the same for a
 * single hidden amount. All inputs are fixed constants, and both verifiers read one shared bundle
 * that is proved on first use. A failure in the bundle's construction or in a verification aborts
 * the program.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "murokcore/proofs/native/hidden_range_prover.h"
#include "murokcore/proofs/native/hidden_range_verifier.h"

namespace {

using namespace murok;
using namespace murok::proofs::native;

lattice::Seed filled(std::uint8_t v) {
  lattice::Seed s;
  s.fill(v);
  return s;
}

const lattice::Seed kAssetId = filled(0x11);
const lattice::Seed kBlindingSeed = filled(0x22);
const common::Bytes kContext(32, 0x33);
// The transfer shape of the library: one input, two outputs and a fee.
const std::vector<std::uint64_t> kInputs{1'000'000};
// The amounts balance with the fee: 600,000 + 399,000 + 1,000 = 1,000,000, the single input.
const std::vector<std::uint64_t> kOutputs{600'000, 399'000};
constexpr std::uint64_t kFee = 1'000;

HiddenRangeProofBundle prove() {
  Expected<HiddenRangeProofBundle> b = build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(
      kInputs, kOutputs, kFee, kAssetId, kContext, kBlindingSeed);
  if (!b) std::abort();
  return std::move(*b);
}

// The static is built on the first call and reused. The verify benchmarks call this before their
// loops, so proving is not in their figures.
const HiddenRangeProofBundle& transfer() {
  static const HiddenRangeProofBundle b = prove();
  return b;
}

void BM_HiddenRangeProve_1in2out(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prove());
}
BENCHMARK(BM_HiddenRangeProve_1in2out)->Unit(benchmark::kMillisecond);

void BM_HiddenRangeVerify_1in2out(benchmark::State& state) {
  const HiddenRangeProofBundle& t = transfer();
  for (auto _ : state)
    if (verify_native_range_ipa_mlwe_hidden_proof_v5(t.statement, t.proof, kContext) != MUROK_OK) std::abort();
}
BENCHMARK(BM_HiddenRangeVerify_1in2out)->Unit(benchmark::kMillisecond);

// Proves the amount of the first output alone, with the same asset, context and blinding seed as
// the full transfer.
void BM_HiddenAmountProve(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        build_mlwe_hidden_amount_proof_with_blinding_seed(lattice::kRoleOutput, 0, 600'000, kAssetId, kContext, kBlindingSeed));
}
BENCHMARK(BM_HiddenAmountProve)->Unit(benchmark::kMillisecond);

void BM_HiddenAmountVerify(benchmark::State& state) {
  const HiddenRangeProofBundle& t = transfer();
  // The statement lists the input's commitment first, so with one input, output 0 is checked
  // against commitments[1].
  for (auto _ : state)
    if (verify_mlwe_hidden_amount_proof(t.proof.output_proofs[0], lattice::kRoleOutput, 0, t.statement.commitments[1],
                                        kAssetId, kContext) != MUROK_OK)
      std::abort();
}
BENCHMARK(BM_HiddenAmountVerify)->Unit(benchmark::kMillisecond);

}  // namespace
