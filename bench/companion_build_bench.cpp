// The companion's isolated builds: a child round trip through the process module, its input fed
// while both outputs drain, with `cat` standing in for the child (target: 1 MiB each way in at most
// 20 ms; 32 MiB each way completes), and one real in-process transfer build from 64 minted ring
// members and the fixed wallet's output, proof included, as a candidate child runs it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/process.h"
#include "tarvel/companion/client_build.h"
#include "tarvel/companion/minted_outputs_test_support.h"

namespace {

namespace companion = tarvel::companion;
namespace process = common::process;

void BM_CompanionChildRoundTrip(benchmark::State& state) {
  const std::string input(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    const process::Outcome outcome =
        process::run_command({.program = "/bin/cat", .input = input}, {.run = std::chrono::seconds(60)});
    if (outcome.error || outcome.output.size() != input.size()) {
      state.SkipWithError("round trip lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_CompanionChildRoundTrip)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_CompanionRealTransferBuild(benchmark::State& state) {
  namespace testing = companion::testing;
  companion::ClientTransferRequest request;
  request.scan.outputs = testing::distinct_ring_members(64, 100);
  request.scan.outputs.push_back(testing::placed(testing::minted().six, 10, 2));
  request.scan.mnemonic = common::SecretString(testing::kWalletWords);
  request.scan.total_outs = 1000;
  request.to_address = testing::minted().foreign_address;
  request.amount = testing::kTvl;
  for (auto _ : state) {
    auto built = companion::build_client_transfer(request);
    if (!built) {
      state.SkipWithError(built.error().error.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(built->raw_tx_hex);
  }
}
BENCHMARK(BM_CompanionRealTransferBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
