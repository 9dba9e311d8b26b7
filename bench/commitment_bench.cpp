/*
 * Times the lattice amount commitments layer by layer: deriving the matrix, committing under it,
 * building and checking zero and balance openings, a CRS cache lookup and a bare module-LWE
 * commitment. Benchmarks that use bench_crs() share one CRS for the whole process, while the
 * from-seed ones hand the library a seed and kContext inside the timed call. Commitments and
 * openings that a benchmark only consumes are made before its loop, so they stay out of its
 * figure.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/crs_cache.h"
#include "murokcore/lattice/openings.h"
#include "murokcore/proofs/module_lwe.h"

namespace {

using namespace murok::lattice;

Seed seed_of(std::uint8_t fill) {
  Seed s;
  s.fill(fill);
  return s;
}

const common::Bytes kContext = {'b', 'e', 'n', 'c', 'h'};

// Built on the first call and then kept. Its seed and context are the ones the from-seed
// benchmarks pass, so an opening built under this CRS can also be given to the verifier that takes
// seed_of(1) and kContext.
const AmountCrs& bench_crs() {
  static const AmountCrs crs = AmountCrs::derive(seed_of(1), kContext);
  return crs;
}

// The digest and the 7680-draw matrix (which a CRS derives on first use).
void BM_AmountCrsDerive(benchmark::State& state) {
  // The call to matrix_ntt() forces the matrix to be derived; without it the loop would time
  // little more than the digest.
  for (auto _ : state) benchmark::DoNotOptimize(AmountCrs::derive(seed_of(1), kContext).matrix_ntt());
}
BENCHMARK(BM_AmountCrsDerive)->Unit(benchmark::kMillisecond);

// A hidden-amount commitment under a derived (cached) matrix.
void BM_CommitV6MatrixCached(benchmark::State& state) {
  const AmountCrs& crs = bench_crs();
  const Seed blinding = seed_of(2);
  // Raised before each commitment, so the amounts run 1, 2, 3 and so on while role, index and
  // blinding stay fixed.
  std::uint64_t amount = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(mlwe_commit_amount_v6_with_blinding_seed(crs, kRoleOutput, 0, ++amount, blinding));
}
BENCHMARK(BM_CommitV6MatrixCached)->Unit(benchmark::kMicrosecond);

// The same commitment from seed and context, deriving the matrix each time.
void BM_CommitV6FromSeed(benchmark::State& state) {
  const Seed blinding = seed_of(2);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        mlwe_commit_amount_v6_with_blinding_seed(kRoleOutput, 0, 5, seed_of(1), kContext, blinding));
}
BENCHMARK(BM_CommitV6FromSeed)->Unit(benchmark::kMillisecond);

void BM_ZeroOpeningBuild(benchmark::State& state) {
  // The amount is 0 because the opening built from this witness and error is a zero opening.
  const CommittedAmount c = mlwe_commit_amount_v5(bench_crs(), kRolePublicBasis, 0, 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        mlwe_build_zero_opening_v5(bench_crs(), c.commitment.commitment, c.opening.witness, c.opening.error));
}
BENCHMARK(BM_ZeroOpeningBuild)->Unit(benchmark::kMicrosecond);

void BM_ZeroOpeningVerify(benchmark::State& state) {
  const CommittedAmount c = mlwe_commit_amount_v5(bench_crs(), kRolePublicBasis, 0, 0);
  const auto opening =
      mlwe_build_zero_opening_v5(bench_crs(), c.commitment.commitment, c.opening.witness, c.opening.error);
  for (auto _ : state)
    benchmark::DoNotOptimize(mlwe_verify_zero_opening_v5(bench_crs(), c.commitment.commitment, *opening,
                                                         kHalfModulusBound, kHalfModulusBound));
}
BENCHMARK(BM_ZeroOpeningVerify)->Unit(benchmark::kMicrosecond);

// A forged opening (wrong challenge tag) refused by the (seed, context) verifier: the cheap checks
// run before the matrix is derived, so a refusal costs microseconds, not a derivation.
void BM_ZeroOpeningRefusalFromSeed(benchmark::State& state) {
  const CommittedAmount c = mlwe_commit_amount_v5(bench_crs(), kRolePublicBasis, 0, 0);
  auto opening = mlwe_build_zero_opening_v5(bench_crs(), c.commitment.commitment, c.opening.witness, c.opening.error);
  // Flipping the lowest bit gives a tag that differs from the right one whatever its value, and
  // leaves the rest of the opening as it was built.
  opening->challenge_tag ^= 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(mlwe_verify_zero_opening_v5(c.commitment.commitment, *opening, seed_of(1), kContext,
                                                         kHalfModulusBound, kHalfModulusBound));
}
BENCHMARK(BM_ZeroOpeningRefusalFromSeed)->Unit(benchmark::kMicrosecond);

// Two inputs, one output and a fee.
struct Transfer {
  // Position i in a commitment list and in its opening list belong to the same amount. The builder
  // is given the openings and the verifier the commitments, so the two orders must agree.
  std::vector<MlweAmountCommitmentV5> inputs, outputs;
  std::vector<MlweAmountWitnessV5> input_openings, output_openings;
  CommittedAmount fee;
};

Transfer make_transfer() {
  Transfer t;
  const Seed blinding = seed_of(3);
  // Commits one amount and files both halves in step. All commitments share one blinding seed, but
  // no two share both role and index: the inputs take 0 and 1, and the output and the fee each
  // take 0 in a role of their own.
  auto add = [&](std::uint8_t role, std::uint32_t index, std::uint64_t amount, auto& commitments, auto& openings) {
    CommittedAmount c = mlwe_commit_amount_v6_with_blinding_seed(bench_crs(), role, index, amount, blinding);
    commitments.push_back(c.commitment);
    openings.push_back(std::move(c.opening));
  };
  // The amounts must balance: 7 + 3 in, 9 out and, below, a fee of 1.
  add(kRoleInput, 0, 7, t.inputs, t.input_openings);
  add(kRoleInput, 1, 3, t.inputs, t.input_openings);
  add(kRoleOutput, 0, 9, t.outputs, t.output_openings);
  t.fee = mlwe_commit_amount_v6_with_blinding_seed(bench_crs(), kRoleFee, 0, 1, blinding);
  return t;
}

void BM_BalanceOpeningBuild(benchmark::State& state) {
  const Transfer t = make_transfer();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        mlwe_build_balance_opening_v5(bench_crs(), t.input_openings, t.output_openings, t.fee.opening));
}
BENCHMARK(BM_BalanceOpeningBuild)->Unit(benchmark::kMicrosecond);

void BM_BalanceOpeningVerify(benchmark::State& state) {
  const Transfer t = make_transfer();
  const auto opening = mlwe_build_balance_opening_v5(bench_crs(), t.input_openings, t.output_openings, t.fee.opening);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        mlwe_verify_balance_opening_v5(bench_crs(), t.inputs, t.outputs, t.fee.commitment, *opening));
}
BENCHMARK(BM_BalanceOpeningVerify)->Unit(benchmark::kMicrosecond);

void BM_CrsCacheHit(benchmark::State& state) {
  (void)get_or_expand_amount_crs_cache_v19(seed_of(4), kContext);
  // The call before the loop has filled the entry for seed_of(4), a seed no other benchmark here
  // uses, so these calls measure the lookup and not the expansion.
  for (auto _ : state) benchmark::DoNotOptimize(get_or_expand_amount_crs_cache_v19(seed_of(4), kContext));
}
BENCHMARK(BM_CrsCacheHit)->Unit(benchmark::kMicrosecond);

void BM_ModuleLweCommitNtt(benchmark::State& state) {
  // Expanded once, ahead of the loop, from its own seed and tag rather than taken from
  // bench_crs(), so only the commitment itself is timed.
  const PolyMat<2, 2> a = expand_mat_ntt_with_dst(common::as_bytes("bench"), seed_of(5));
  PolyVec<2> s, e;
  s[0].coeffs[0] = 1;
  e[1].coeffs[7] = 2;
  for (auto _ : state) benchmark::DoNotOptimize(murok::proofs::module_lwe_commit_ntt(a, s, e));
}
BENCHMARK(BM_ModuleLweCommitNtt)->Unit(benchmark::kMicrosecond);

}  // namespace
