/*
 * Measures Dilithium2 key generation, signing, verification and recovery of the public key from
 * the secret key. Signing and verification share one fixed key pair and one fixed message set,
 * both prepared before the timed loop, so runs are comparable.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "primitives/dilithium2.h"
#include "primitives/digest.h"

namespace {

namespace d2 = primitives::dilithium2;

// Signing time depends on the number of rejection rounds, which varies with the message; the
// benchmarks cycle through many 32-byte messages so the figure is an average.
constexpr std::size_t kMessages = 256;

// Each message is the SHA-256 of a little-endian counter from 0 to 255, so the set is the same in
// every run.
std::vector<primitives::Hash256> messages() {
  std::vector<primitives::Hash256> out;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    std::uint8_t counter[4];
    common::store_le32(counter, i);
    out.push_back(primitives::sha256(counter));
  }
  return out;
}

d2::KeyPair bench_keypair() {
  std::array<std::uint8_t, d2::kSeedBytes> seed{};
  seed[0] = 1;
  return d2::keypair_from_seed(seed);
}

void BM_Dilithium2KeyGen(benchmark::State& state) {
  std::array<std::uint8_t, d2::kSeedBytes> seed{};
  for (auto _ : state) {
    // Gives each pass another seed. The byte wraps from 255 to 0, so the seeds repeat after 256
    // passes.
    ++seed[0];
    benchmark::DoNotOptimize(d2::keypair_from_seed(seed));
  }
}
BENCHMARK(BM_Dilithium2KeyGen)->Unit(benchmark::kMicrosecond);

void BM_Dilithium2Sign(benchmark::State& state) {
  const d2::KeyPair pair = bench_keypair();
  const auto msgs = messages();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d2::sign(pair.secret_key.span(), msgs[i++ % kMessages]));
  }
}
BENCHMARK(BM_Dilithium2Sign)->Unit(benchmark::kMicrosecond);

void BM_Dilithium2Verify(benchmark::State& state) {
  const d2::KeyPair pair = bench_keypair();
  const auto msgs = messages();
  std::vector<d2::Signature> signatures;
  // Signing happens here, outside the timed loop, and keeps signatures in message order.
  for (const auto& m : msgs) signatures.push_back(*d2::sign(pair.secret_key.span(), m));
  std::size_t i = 0;
  for (auto _ : state) {
    // One index picks both message and signature, since a signature verifies only against its own
    // message.
    const std::size_t k = i++ % kMessages;
    if (!d2::verify(pair.public_key, msgs[k], signatures[k])) state.SkipWithError("signature did not verify");
  }
}
BENCHMARK(BM_Dilithium2Verify)->Unit(benchmark::kMicrosecond);

void BM_Dilithium2PublicKeyFromSecret(benchmark::State& state) {
  const d2::KeyPair pair = bench_keypair();
  for (auto _ : state) benchmark::DoNotOptimize(d2::public_key_from_secret(pair.secret_key.span()));
}
BENCHMARK(BM_Dilithium2PublicKeyFromSecret)->Unit(benchmark::kMicrosecond);

}  // namespace
