/*
 * Measures the ring digest, the log fold and the full membership proof, with verification both
 * with and without the ring. The fixtures and their proofs are built once, on first use, and
 * shared by the benchmarks. Proofs are stored in fixture order, so the same position in both lists
 * refers to the same ring.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "murokcore/proofs/native/log_fold.h"
#include "murokcore/proofs/native/log_membership.h"
#include "murokcore/proofs/native/log_membership_prover.h"
#include "murokcore/proofs/native/log_membership_test_support.h"
#include "murokcore/proofs/native/polyvec_digest.h"

namespace {

using namespace murok::proofs::native;
using testing::MembershipFixture;

// Eight random rings, so that the construction's figure averages over the attempts it takes.
const std::vector<MembershipFixture>& fixtures() {
  // The generator's seed is fixed, so the eight rings are the same in every run.
  static const std::vector<MembershipFixture> all = [] {
    std::mt19937_64 rng(7);
    std::vector<MembershipFixture> v;
    for (int i = 0; i < 8; ++i) v.push_back(testing::random_fixture(rng));
    return v;
  }();
  return all;
}

const std::vector<LogMembershipV3>& proofs() {
  static const std::vector<LogMembershipV3> all = [] {
    std::vector<LogMembershipV3> v;
    // The first call proves all eight fixtures, which the verify benchmarks trigger before their
    // loops start.
    for (const MembershipFixture& f : fixtures()) v.push_back(*f.prove());
    return v;
  }();
  return all;
}

void BM_RingRoot64(benchmark::State& state) {
  const MembershipFixture& f = fixtures().front();
  for (auto _ : state) benchmark::DoNotOptimize(digest_polyvec_list(kRingLeavesLabel, f.ring));
}
BENCHMARK(BM_RingRoot64)->Unit(benchmark::kMicrosecond);

void BM_LogFoldProve(benchmark::State& state) {
  // Uses one ring with its root and binding already computed, so only the fold is timed.
  const MembershipFixture& f = fixtures().front();
  for (auto _ : state) benchmark::DoNotOptimize(prove_log_fold_v3(f.ring_view(), f.claim.ring_root, f.claim.binding));
}
BENCHMARK(BM_LogFoldProve)->Unit(benchmark::kMicrosecond);

void BM_LogMembershipProve(benchmark::State& state) {
  std::size_t i = 0;
  // Goes round the eight fixtures, so the ninth pass uses the first one again.
  for (auto _ : state) benchmark::DoNotOptimize(fixtures()[i++ % fixtures().size()].prove());
}
BENCHMARK(BM_LogMembershipProve)->Unit(benchmark::kMicrosecond);

void BM_LogMembershipVerify(benchmark::State& state) {
  const LogMembershipV3& m = proofs().front();
  for (auto _ : state) benchmark::DoNotOptimize(verify_log_membership_v3(m.statement, m.proof, kMembershipBoundParams));
}
BENCHMARK(BM_LogMembershipVerify)->Unit(benchmark::kMicrosecond);

void BM_LogMembershipVerifyWithRing(benchmark::State& state) {
  const LogMembershipV3& m = proofs().front();
  // The ring must come from the first fixture because the proof above was made from it.
  const Ring ring = fixtures().front().ring_view();
  for (auto _ : state)
    benchmark::DoNotOptimize(verify_log_membership_v3_with_ring(ring, m.statement, m.proof, kMembershipBoundParams));
}
BENCHMARK(BM_LogMembershipVerifyWithRing)->Unit(benchmark::kMicrosecond);

}  // namespace
