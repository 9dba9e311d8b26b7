/*
 * Times primitives::sha256d on an 80-byte zero buffer, keeping each result from being optimized
 * away.
 */
#include <benchmark/benchmark.h>

#include "primitives/digest.h"

namespace {

void BM_Sha256d_80(benchmark::State& state) {
  std::uint8_t header[80] = {};
  for (auto _ : state) benchmark::DoNotOptimize(primitives::sha256d(header));
}
BENCHMARK(BM_Sha256d_80);

}  // namespace
