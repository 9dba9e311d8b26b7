/*
 * Measures the lattice building blocks: the number-theoretic transform and its inverse, polynomial
 * products computed in several ways, and the expansion of seeds into polynomials and matrices.
 * Operands come from seeded generators, so each run works on the same data. The in-place
 * transforms get a new copy of their operand on each pass, and that copy is part of the measured
 * time.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "murokcore/lattice/core.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/lattice/sampling.h"

namespace {

using namespace murok::lattice;

// Coefficients are drawn uniformly from 0 to kQMinus1. The domain is only a tag set on the result:
// no transform is run, so a polynomial tagged kNttDomain is simply random slot values.
Poly random_poly(std::uint64_t seed, std::uint8_t domain = kCoeffDomain) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> coeff(0, kQMinus1);
  Poly p;
  for (auto& c : p.coeffs) c = coeff(rng);
  p.domain = domain;
  return p;
}

void BM_NttForward(benchmark::State& state) {
  const Poly a = random_poly(1);
  for (auto _ : state) {
    // The transform overwrites its argument, so without this copy the second pass would receive an
    // already transformed polynomial.
    Poly p = a;
    benchmark::DoNotOptimize(ntt(p));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_NttForward);

void BM_NttInverse(benchmark::State& state) {
  const Poly a = random_poly(2, kNttDomain);
  for (auto _ : state) {
    Poly p = a;
    benchmark::DoNotOptimize(invntt(p));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_NttInverse);

void BM_NttSlotProduct(benchmark::State& state) {
  // Both operands are tagged as transformed, since the slot-wise product works on transform
  // values.
  const Poly a = random_poly(3, kNttDomain), b = random_poly(4, kNttDomain);
  Poly out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(poly_mul_ntt(out, a, b));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NttSlotProduct);

// Two forward transforms, the slot-wise product and one inverse, as one call.
void BM_NttFullMultiplication(benchmark::State& state) {
  const Poly a = random_poly(5), b = random_poly(6);
  Poly out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(poly_mul_negacyclic_ntt(out, a, b));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NttFullMultiplication);

// The same through the public steps: ntt, ntt, poly_mul_ntt, invntt.
void BM_NttMultiplicationStepwise(benchmark::State& state) {
  // Seeds 5 and 6 match the single-call benchmark above, so the two figures compare the same
  // multiplication.
  const Poly a = random_poly(5), b = random_poly(6);
  for (auto _ : state) {
    Poly x = a, y = b;
    ntt(x);
    ntt(y);
    // The product is written over its first operand, so no third polynomial is needed.
    poly_mul_ntt(x, x, y);
    benchmark::DoNotOptimize(invntt(x));
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_NttMultiplicationStepwise);

void BM_SchoolbookProduct(benchmark::State& state) {
  const Poly a = random_poly(7), b = random_poly(8);
  for (auto _ : state) benchmark::DoNotOptimize(schoolbook_mul_ct_canonical(a, b));
}
BENCHMARK(BM_SchoolbookProduct);

const Seed kSeed = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_SampleUniformModQ(benchmark::State& state) {
  const std::uint8_t digest[32] = {9};
  std::uint32_t index = 0;
  for (auto _ : state) {
    std::uint8_t idx[4];
    // The changing index gives each call a different input, so the figure covers many samples
    // instead of one repeated draw.
    common::store_le32(idx, index++);
    benchmark::DoNotOptimize(sample_uniform_mod_q_from_blake3_xof("mlwe.amount.matrix.coeff", {digest, idx}));
  }
}
BENCHMARK(BM_SampleUniformModQ);

void BM_ExpandPolyNtt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(expand_poly_ntt_with_dst(common::as_bytes(kMatADst), kSeed, 1, 2));
}
BENCHMARK(BM_ExpandPolyNtt);

void BM_ExpandMatrix5x6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(expand_mat_ntt_with_dst(kSeed));
}
BENCHMARK(BM_ExpandMatrix5x6);

void BM_SampleCbdEta2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sample_cbd_eta2_poly(kSeed, 3));
}
BENCHMARK(BM_SampleCbdEta2);

void BM_SampleMasking(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sample_masking_poly_uniform_with_dst(kSeed, 3, common::as_bytes("mask")));
}
BENCHMARK(BM_SampleMasking);

}  // namespace
