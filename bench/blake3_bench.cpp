/*
 * Times BLAKE3 in two shapes: one-shot hashing of 64 bytes to 1 MiB, reported as bytes per second,
 * and eight-byte reads from the extendable output, reported as reads per second.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "primitives/blake3.h"

namespace {

void BM_Blake3Hash(benchmark::State& state) {
  const std::vector<std::uint8_t> input(std::size_t(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(primitives::blake3(input));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Hash)->Arg(64)->Arg(1024)->Arg(1 << 20);

// The samplers' pattern: hash a short framed input, then read the output eight bytes at a time.
void BM_Blake3XofShortReads(benchmark::State& state) {
  const std::vector<std::uint8_t> input(96, 0x5a);
  const auto reads = state.range(0);
  std::uint8_t word[8];
  for (auto _ : state) {
    // The input is hashed anew in each iteration, so with one read its cost falls on a single
    // item, while with 256 it is spread over 2048 bytes of output.
    primitives::Blake3Reader reader = primitives::Blake3().update(input).reader();
    for (std::int64_t i = 0; i < reads; ++i) {
      reader.read(word);
      benchmark::DoNotOptimize(word);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * reads);
}
BENCHMARK(BM_Blake3XofShortReads)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
