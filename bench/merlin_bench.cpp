/*
 * Times a Merlin transcript as a whole short protocol run and as its two basic operations,
 * appending and drawing a challenge. The whole run starts afresh in each iteration, while the
 * other two keep one transcript going and report bytes per second for the size given as argument.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "primitives/merlin.h"

namespace {

// A proof-shaped transcript: open, append a few 32-byte digests and a counter, draw a challenge.
void BM_MerlinTranscript(benchmark::State& state) {
  const std::vector<std::uint8_t> digest(32, 0x5a);
  std::uint8_t challenge[32];
  for (auto _ : state) {
    // Built inside the loop, so its setup is part of the cost and no state carries over between
    // iterations.
    primitives::MerlinTranscript transcript("bench protocol");
    for (int i = 0; i < 4; ++i) transcript.append_message("digest", digest);
    transcript.append_u64("round", 1);
    transcript.challenge_bytes("challenge", challenge);
    benchmark::DoNotOptimize(challenge);
  }
}
BENCHMARK(BM_MerlinTranscript);

void BM_MerlinAppendMessage(benchmark::State& state) {
  const std::vector<std::uint8_t> message(std::size_t(state.range(0)), 0x5a);
  primitives::MerlinTranscript transcript("bench protocol");
  for (auto _ : state) transcript.append_message("message", message);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MerlinAppendMessage)->Arg(32)->Arg(4096);

// Each draw also advances the transcript, so successive iterations produce different bytes from
// one continuing state.
void BM_MerlinChallenge(benchmark::State& state) {
  primitives::MerlinTranscript transcript("bench protocol");
  std::vector<std::uint8_t> out(std::size_t(state.range(0)));
  for (auto _ : state) {
    transcript.challenge_bytes("challenge", out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MerlinChallenge)->Arg(32)->Arg(1024);

}  // namespace
