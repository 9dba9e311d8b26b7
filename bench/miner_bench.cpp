// The miner's nonce search: headers hashed per second on one core, with the SHA-256 state of the
// header's first 64 bytes computed once per search.

#include <benchmark/benchmark.h>

#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/pow/nonce_search.h"

namespace {

using namespace tarvel;

// The last `count` nonces under a target no header meets, so every nonce is hashed and compared.
void BM_NonceSearch(benchmark::State& state) {
  constexpr std::uint32_t kCount = 1u << 20;
  params::ChainParams params;
  params.pow_limit_bits = 0x03000001;
  pow::HeaderV1 header;
  header.version = 1;
  header.prev_hash.fill(0x11);
  header.merkle_root.fill(0x22);
  header.time = 1'800'000'000;
  header.bits = 0x03000001;
  header.nonce = 0xFFFFFFFF - kCount + 1;
  for (auto _ : state) benchmark::DoNotOptimize(pow::search_nonce(header, params));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kCount);
}
BENCHMARK(BM_NonceSearch)->Unit(benchmark::kMillisecond);

// The same headers through the one-at-a-time hash, for comparison.
void BM_HeaderHashWhole(benchmark::State& state) {
  pow::HeaderV1 header;
  header.bits = 0x03000001;
  for (auto _ : state) {
    ++header.nonce;
    benchmark::DoNotOptimize(header.hash_le());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_HeaderHashWhole);

}  // namespace
