// Reading a proof artifact is the first thing the node does with every relayed private transaction,
// before any proof is verified, so its cost bounds what a flood of junk transactions can take.

#include <benchmark/benchmark.h>

#include "tarvel/protocol/addr/inspect.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/muroknative/verify_request.h"
#include "tarvel/protocol/params/env_guard.h"

namespace {

using namespace tarvel::muroknative;

// One input (64-member ring) and two outputs: the common transfer.
common::Bytes typical_artifact() {
  testing::ArtifactParts parts;
  parts.outputs = {testing::output_note(1), testing::output_note(2)};
  parts.header_bytes = testing::header({.output_count = 2});
  return parts.build();
}

void BM_ParseArtifactSummary(benchmark::State& state) {
  const auto artifact = typical_artifact();
  for (auto _ : state) benchmark::DoNotOptimize(parse_murok_artifact_summary(artifact));
  state.SetBytesProcessed(std::int64_t(state.iterations() * artifact.size()));
}
BENCHMARK(BM_ParseArtifactSummary);

void BM_PublicInputHash(benchmark::State& state) {
  const auto summary = *parse_murok_artifact_summary(typical_artifact());
  for (auto _ : state) benchmark::DoNotOptimize(murok_artifact_public_input_hash(summary));
}
BENCHMARK(BM_PublicInputHash);

void BM_InspectRingAddress(benchmark::State& state) {
  const auto params = *tarvel::params::active(tarvel::params::empty_env());
  const auto address = *tarvel::addr::encode_ring_address(&params, common::Bytes(1184, 0x5A));
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::addr::inspect_address(&params, address));
}
BENCHMARK(BM_InspectRingAddress);

// The worst text for the inspector: 1907 Base58 digits, the longest text the quadratic Base58
// attempt still reads.
void BM_InspectLongestBase58Text(benchmark::State& state) {
  const auto params = *tarvel::params::active(tarvel::params::empty_env());
  const std::string text(tarvel::addr::kRingAddressLength, 'z');
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::addr::inspect_address(&params, text));
}
BENCHMARK(BM_InspectLongestBase58Text)->Unit(benchmark::kMicrosecond);

}  // namespace
