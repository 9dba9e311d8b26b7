/*
 * Times ML-KEM-768 key generation, encapsulation and decapsulation on fixed inputs, so that runs
 * do comparable work. Each benchmark prepares what its operation needs before the loop and times
 * that single call.
 */
#include <benchmark/benchmark.h>

#include <array>

#include "primitives/mlkem768.h"

namespace {

namespace kem = primitives::mlkem768;

// Fills the seed with its own indices (0, 1, 2 and so on), giving the same key pair in every
// benchmark.
std::array<std::uint8_t, kem::kSeedSize> bench_seed() {
  std::array<std::uint8_t, kem::kSeedSize> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(i);
  return seed;
}

void BM_MlKem768_KeyPairFromSeed(benchmark::State& state) {
  const auto seed = bench_seed();
  for (auto _ : state) benchmark::DoNotOptimize(kem::keypair_from_seed(seed));
}
BENCHMARK(BM_MlKem768_KeyPairFromSeed);

void BM_MlKem768_Encapsulate(benchmark::State& state) {
  const kem::KeyPair pair = kem::keypair_from_seed(bench_seed());
  const std::array<std::uint8_t, 32> m{};
  for (auto _ : state) benchmark::DoNotOptimize(kem::encapsulate_with(pair.encapsulation_key, m));
}
BENCHMARK(BM_MlKem768_Encapsulate);

// Decapsulation with the 2,400-byte key, and with the 64-byte seed (which regenerates the key).
void BM_MlKem768_Decapsulate(benchmark::State& state) {
  const auto seed = bench_seed();
  const kem::KeyPair pair = kem::keypair_from_seed(seed);
  const bool from_seed = state.range(0) != 0;
  // Argument 1 uses the pair's key as it is, and 0 expands the seed here, before timing starts.
  // Only the seed form therefore pays for expansion inside the loop.
  const common::SecretBytes dk = from_seed ? common::SecretBytes(pair.decapsulation_key.span())
                                           : kem::expand_decapsulation_key(seed);
  const auto encapsulation = kem::encapsulate_with(pair.encapsulation_key, std::array<std::uint8_t, 32>{});
  for (auto _ : state) benchmark::DoNotOptimize(kem::decapsulate(dk.span(), encapsulation->ciphertext));
  state.SetLabel(from_seed ? "seed key" : "expanded key");
}
BENCHMARK(BM_MlKem768_Decapsulate)->Arg(0)->Arg(1);

}  // namespace
