// A block's private transfers verified and connected with real proofs, as block acceptance does:
// one transfer on one thread against four on one and on four threads (args: transfers, threads),
// and a transfer whose proof the memory pool verified on admission, connected with the same
// verifier. Each iteration connects to a fresh chain state holding the transfers' rings.
// The node also lets the library check one transfer's amounts on the verifier's threads: measured
// with the library's threads set as the node sets them. Targets: four transfers on four threads
// within 1.5 times one transfer on one thread; a pool-verified transfer connected within 10 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/temp_dir_test_support.h"
#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokconsensus/generated_transfer_test_support.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/state/store/db.h"

namespace {

using namespace tarvel;
namespace mc = tarvel::murokconsensus;

constexpr std::size_t kMostTransfers = 4;
constexpr std::uint32_t kHeight = 2;

// Four transfers spending four different notes, generated once.
const std::vector<muroknative::MurokNativeTxV1>& transfers() {
  static const std::vector<muroknative::MurokNativeTxV1> txs = [] {
    std::vector<muroknative::MurokNativeTxV1> made;
    for (std::uint64_t seed = 1; seed <= kMostTransfers; ++seed) {
      made.push_back(mc::testing::generate({150000, 98500}, 0xb10c0 + seed).tx);
    }
    return made;
  }();
  return txs;
}

// A chain state whose output set holds every ring member of `txs`.
class RingsOnChain {
 public:
  explicit RingsOnChain(std::span<const muroknative::MurokNativeTxV1> txs) {
    muroknative::MurokNativeTxV1 outputs;
    outputs.version = 3;
    for (const auto& tx : txs) {
      auto summary = muroknative::parse_murok_artifact_summary(tx.range_proof);
      if (!summary) std::abort();
      for (const auto& member : summary->ring_commitment_hashes.at(0)) outputs.vout.emplace_back().commitment = member;
    }
    if (!state_.connect_block(1, std::span(&outputs, 1), muroknative::Hash32{0x01})) std::abort();
    if (!state_.outputs().ensure_commitment_index()) std::abort();
  }
  chainstate::MurokNativeChainState& state() { return state_; }

 private:
  common::testing::TempDir dir_;
  // The store a node runs by default: RocksDB, its log synced on every commit.
  store::DB db_ = std::move(store::open_with_backend(dir_.path(), "lsm", 0, "safe").value());
  chainstate::MurokNativeChainState state_{db_};
};

common::Status connect(RingsOnChain& chain, std::span<const muroknative::MurokNativeTxV1> block,
                       mc::MurokConsensusBackend& verifier) {
  return chain.state().connect_block_verified_with_policy(kHeight, block, verifier, 0, muroknative::Hash32{0x02}, {},
                                                          {kHeight, true, false});
}

void connect_block_of_transfers(benchmark::State& state, unsigned proof_threads) {
  const auto block = std::span(transfers()).first(std::size_t(state.range(0)));
  if (!murokffi::set_proof_threads(proof_threads)) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<RingsOnChain>(block);
    mc::MurokConsensusBackend verifier(mc::MurokConsensusLibrary::linked());  // nothing verified yet
    verifier.set_verify_threads(unsigned(state.range(1)));
    if (!verifier.ensure()) std::abort();
    state.ResumeTiming();
    if (!connect(*chain, block, verifier)) state.SkipWithError("refused");
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
  if (!murokffi::set_proof_threads(1)) std::abort();
}

void BM_ConnectBlockOfTransfers(benchmark::State& state) { connect_block_of_transfers(state, 1); }
BENCHMARK(BM_ConnectBlockOfTransfers)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({4, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// As the node runs it: the library may use as many threads for one transfer's amounts as the
// block verifier has, and a block's transfers share them.
void BM_ConnectBlockOfTransfersWithProofThreads(benchmark::State& state) {
  connect_block_of_transfers(state, unsigned(state.range(1)));
}
BENCHMARK(BM_ConnectBlockOfTransfersWithProofThreads)
    ->Args({1, 4})
    ->Args({4, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ConnectPoolVerifiedTransfer(benchmark::State& state) {
  const auto block = std::span(transfers()).first(1);
  mc::MurokConsensusBackend verifier(mc::MurokConsensusLibrary::linked());
  auto summary = muroknative::parse_murok_artifact_summary(block[0].range_proof);
  if (!summary || !verifier.verify_artifact(block[0].range_proof, *summary)) std::abort();  // the pool's check
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<RingsOnChain>(block);
    state.ResumeTiming();
    if (!connect(*chain, block, verifier)) state.SkipWithError("refused");
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectPoolVerifiedTransfer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
