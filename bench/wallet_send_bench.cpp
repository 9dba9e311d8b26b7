// The ring wallet's send path: drawing decoys, choosing the input, the scored multi-input search at
// its worst, a coinbase mint, the trial decryption of a note that is not ours, and a transfer
// build's own work with the proof generation replayed (the prover is measured in
// transfer_proof_bench.cpp).

#include <benchmark/benchmark.h>

#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/builder/coinbase_mint.h"
#include "tarvel/wallet/builder/selection.h"
#include "tarvel/wallet/builder/tx_builder.h"
#include "tarvel/wallet/scanner/scanner.h"

namespace {

using namespace tarvel::wallet;
using tarvel::decoy::DecoyRef;

constexpr std::uint64_t kTvl = 100'000'000;

void BM_StaticDecoys63Of10000(benchmark::State& state) {
  std::vector<DecoyRef> candidates;
  for (std::uint64_t g = 0; g < 10'000; ++g) candidates.push_back({.gidx = g, .height = g / 4});
  tarvel::decoy::StaticSelector selector(candidates);
  const std::uint64_t own = 77;
  for (auto _ : state) benchmark::DoNotOptimize(selector.select_decoys(63, std::span(&own, 1)));
}
BENCHMARK(BM_StaticDecoys63Of10000)->Unit(benchmark::kMicrosecond);

void BM_SingleOutputChoice10000(benchmark::State& state) {
  std::vector<OwnedOutput> outputs;
  for (std::uint64_t g = 0; g < 10'000; ++g) outputs.push_back(testing::v3_output(g, (g % 997 + 1) * kTvl));
  for (auto _ : state) benchmark::DoNotOptimize(pick_single_spendable_output(outputs, 5 * kTvl));
}
BENCHMARK(BM_SingleOutputChoice10000)->Unit(benchmark::kMicrosecond);

// Every set of up to 5 of the 48 outputs covers a need of 1, so nothing is pruned: 1.9 million sets.
void BM_ScoredSearchWorstCase(benchmark::State& state) {
  std::vector<OwnedOutput> descending;
  for (std::uint64_t g = 0; g < 48; ++g) descending.push_back(testing::v3_output(g, (100 - g) * kTvl));
  for (auto _ : state) benchmark::DoNotOptimize(find_scored_best_combination(descending, 1, 1, 5, 48));
}
BENCHMARK(BM_ScoredSearchWorstCase)->Unit(benchmark::kMillisecond);

void BM_CoinbaseMint(benchmark::State& state) {
  (void)tarvel::murokffi::global_init();
  const auto miner = testing::wallet_keys(3);
  for (auto _ : state) {
    auto artifact = build_coinbase_mint_artifact_v3(5'000'000'000, miner.public_key, 0, 1, 0);
    if (!artifact) state.SkipWithError(artifact.error().message().c_str());
    benchmark::DoNotOptimize(artifact);
  }
}
BENCHMARK(BM_CoinbaseMint)->Unit(benchmark::kMillisecond);

void BM_TrialDecryptionOfAForeignNote(benchmark::State& state) {
  (void)tarvel::murokffi::global_init();
  auto artifact = build_coinbase_mint_artifact_v3(1000, testing::wallet_keys(3).public_key, 0, 1, 0);
  const auto output = tarvel::muroknative::parse_murok_artifact_summary(*artifact)->outputs.at(0);
  const Scanner other{.mlkem_private_key = testing::wallet_keys(4).private_seed};
  for (auto _ : state) benchmark::DoNotOptimize(other.scan_murok_v3_output(output, 1, 0, Hash32{}, false));
}
BENCHMARK(BM_TrialDecryptionOfAForeignNote)->Unit(benchmark::kMicrosecond);

// A whole build but for the prover: selection, ring, two fresh witnesses and their derivations,
// 65 lookups, the request, the runtime set-up, and the local verification of a real artifact
// (argument 1). The prover's answer is generated once and replayed.
void BM_TransferBuildOwnWork(benchmark::State& state) {
  (void)tarvel::murokffi::global_init();
  const auto sender = testing::wallet_keys(11), receiver = testing::wallet_keys(12), stranger = testing::wallet_keys(13);
  testing::MemoryStore store;
  testing::MemoryResolver resolver;
  std::vector<DecoyRef> candidates;
  constexpr std::uint64_t kOwn = 70;
  for (std::uint64_t g = 0; g <= kOwn; ++g) {
    auto artifact = build_coinbase_mint_artifact_v3(g == kOwn ? 10 * kTvl : 1000 + g,
                                                    g == kOwn ? sender.public_key : stranger.public_key, 0, 1, 0);
    resolver.outputs[g] = tarvel::muroknative::parse_murok_artifact_summary(*artifact)->outputs.at(0);
    if (g != kOwn) candidates.push_back({.gidx = g, .height = g + 1});
  }
  const Scanner scanner{.mlkem_private_key = sender.private_seed};
  store.put(*scanner.scan_murok_v3_output(resolver.outputs[kOwn], kOwn, 0, Hash32{}, false));
  tarvel::decoy::StaticSelector selector(candidates);
  TxBuilder builder{.output_store = &store, .decoy_selector = &selector, .resolver = &resolver};
  SendRequest request;
  request.recipients.push_back({.amount = 6 * kTvl, .mlkem_public_key = receiver.public_key});
  request.change_address = "tvlr1sender";
  request.change_builder = [&](std::string_view, std::uint64_t amount, int) -> common::Result<Recipient> {
    return Recipient{.amount = amount, .mlkem_public_key = sender.public_key};
  };

  common::Bytes generated;
  const auto prover = builder.library.transfer_proof_gen;
  builder.library.transfer_proof_gen = [&](common::ByteSpan r) {
    auto response = prover(r);
    generated = response.bytes;
    return response;
  };
  if (auto first = builder.create_privacy_tx(&request); !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  builder.library.transfer_proof_gen = [&](common::ByteSpan) { return tarvel::murokffi::Response{generated, {}}; };
  // Argument 0 leaves out the library's verification of the finished artifact as well, to show the
  // builder's own share.
  if (state.range(0) == 0) {
    builder.library.verify_tx_v3 = [](tarvel::murokconsensus::CommitmentResolver*, tarvel::murokconsensus::ConsensusLimits,
                                      const MurokNativeTxV1&) { return common::Status{}; };
  }
  for (auto _ : state) {
    (void)store.release_own_claim(kOwn);
    auto tx = builder.create_privacy_tx(&request);
    if (!tx) state.SkipWithError(tx.error().message().c_str());
    benchmark::DoNotOptimize(tx);
  }
}
BENCHMARK(BM_TransferBuildOwnWork)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
