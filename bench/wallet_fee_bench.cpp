// The preparation planner at its worst size: 24 spendable outputs and up to 8 inputs per merge,
// with a fake send builder (no proofs), so what is measured is the planner's own work: candidate
// targets, the combination search, the wallet reads and the node's fee estimates on loopback.
// Target: under 50 ms per plan.

#include <benchmark/benchmark.h>

#include <chrono>

#include "tarvel/wallet/fee/fee_test_support.h"
#include "tarvel/wallet/fee/preparation.h"
#include "tarvel/wallet/fee/preparation_targets.h"

namespace {

using namespace tarvel::wallet;
using namespace std::chrono_literals;
using tarvel::wallet::testing::estimate_result;
using tarvel::wallet::testing::ScriptedNode;
using tarvel::wallet::testing::WalletFixture;

constexpr std::uint64_t kCoin = 100'000'000;

// 24 distinct amounts from 40 to 109.5 TVL, so equal sums are rare and pruning has little to cut.
std::vector<std::uint64_t> spread_amounts() {
  std::vector<std::uint64_t> amounts;
  for (std::uint64_t i = 0; i < 24; ++i) amounts.push_back(40 * kCoin + i * 302'000'000);
  return amounts;
}

// Builds that never touch the wallet: every transfer weighs 4096; `refuse` fails them all.
WalletBuilds fake_builds(bool refuse) {
  WalletBuilds builds;
  builds.build = [refuse](const tarvel::rpcclient::Client&, const WalletRef&, const TransferOrder& order) {
    if (refuse) return SendBuildResult{common::fail("refused"), std::nullopt};
    auto tx = tarvel::wallet::testing::tx_of_weight(4096);
    tx.fee = order.fee;
    return SendBuildResult{tx, tarvel::muroknative::tx_id(tx)};
  };
  builds.release = [](const WalletRef&, const Hash32&) -> common::Status { return {}; };
  return builds;
}

void plan_with(benchmark::State& state, bool refuse) {
  ScriptedNode node;
  node.answer_results("estimatefee", {estimate_result(4096)});
  const tarvel::rpcclient::Client client(node.url(), "", 5s);
  WalletFixture wallet(spread_amounts());
  const WalletBuilds builds = fake_builds(refuse);
  for (auto _ : state) {
    auto planned = plan_auto_preparation_rpc(&client, wallet.ref(), 700 * kCoin, 0, 8, 0, 1.1, builds);
    if (planned.has_value() == refuse) state.SkipWithError("unexpected planner outcome");
    benchmark::DoNotOptimize(planned);
  }
}

// Every candidate size of every target is searched and refused: the combination search's worst case.
void BM_PreparationPlannerEveryBuildRefused(benchmark::State& state) { plan_with(state, true); }
BENCHMARK(BM_PreparationPlannerEveryBuildRefused)->Unit(benchmark::kMillisecond);

// Every target yields a plan: two builds each, two fee estimates per build.
void BM_PreparationPlannerEveryBuildConverges(benchmark::State& state) { plan_with(state, false); }
BENCHMARK(BM_PreparationPlannerEveryBuildConverges)->Unit(benchmark::kMillisecond);

// The search alone for one target that only eight of the 24 outputs reach.
void BM_PreparationChooseEightOfTwentyFour(benchmark::State& state) {
  std::vector<OwnedOutput> outputs;
  const auto amounts = spread_amounts();
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    OwnedOutput o;
    o.gidx = i + 1;
    o.amount = amounts[i];
    outputs.push_back(std::move(o));
  }
  const std::uint64_t eight_largest = [&] {
    std::uint64_t sum = 0;
    for (std::size_t i = 16; i < 24; ++i) sum += amounts[i];
    return sum;
  }();
  for (auto _ : state) {
    auto chosen = choose_targeted_preparation_outputs(outputs, eight_largest, 8, 0);
    if (chosen.size() != 8) state.SkipWithError("expected eight outputs");
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_PreparationChooseEightOfTwentyFour)->Unit(benchmark::kMillisecond);

}  // namespace
