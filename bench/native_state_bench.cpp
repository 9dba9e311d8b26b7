// The Murok-native output set: ring-member look-ups by commitment hash (a point read through the
// built index, against the scan a store without the index needs) and a block's connect and
// disconnect. The store is the node's: lsm.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/dbkeys/keys.h"

namespace {

using tarvel::chainstate::Hash32;
using tarvel::muroknative::MurokNativeTxV1;

Hash32 numbered(std::uint64_t n, std::uint8_t tag) {
  Hash32 h{};
  common::store_be64(h.data(), n);
  h[31] = tag;
  return h;
}

// `txs` transactions with one key image and `outputs` outputs each; `first` numbers them apart.
std::vector<MurokNativeTxV1> native_block(std::uint64_t first, std::uint64_t txs, std::uint64_t outputs) {
  std::vector<MurokNativeTxV1> block;
  for (std::uint64_t t = 0; t < txs; ++t) {
    MurokNativeTxV1 tx;
    tx.version = 3;
    tx.vin.push_back({numbered(first + t, 0x4B), {}, {}});
    for (std::uint64_t o = 0; o < outputs; ++o) {
      const std::uint64_t n = (first + t) * outputs + o;
      tx.vout.push_back({numbered(n, 0x01), numbered(n, 0x02),
                         tarvel::muroknative::testing::output_note(std::uint32_t(n))});
    }
    tx.range_proof = common::Bytes(8);
    common::store_be64(tx.range_proof.data(), first + t);
    block.push_back(std::move(tx));
  }
  return block;
}

// A store holding `blocks` connected blocks of 16 one-output transactions.
struct Fixture {
  explicit Fixture(std::uint64_t blocks) {
    auto opened = tarvel::store::open_with_backend(dir.path(), "lsm", 64, "fast");
    if (!opened) std::abort();
    db = std::move(*opened);
    for (std::uint64_t b = 0; b < blocks; ++b) {
      if (!state.connect_block(std::uint32_t(b), native_block(b * 16, 16, 1), numbered(b, 0xB0))) std::abort();
    }
  }
  common::testing::TempDir dir;
  tarvel::store::DB db;
  tarvel::chainstate::MurokNativeChainState state{db};
};

void BM_NativeCommitmentMissIndexed(benchmark::State& state) {
  Fixture f(std::uint64_t(state.range(0)) / 16);
  if (!f.state.outputs().ensure_commitment_index()) std::abort();
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.state.has_output_commitment_hash(numbered(n++, 0x77)));
}
BENCHMARK(BM_NativeCommitmentMissIndexed)->Arg(4096);

// What every miss cost before the index was authoritative: a decode of every stored output.
void BM_NativeCommitmentMissScan(benchmark::State& state) {
  Fixture f(std::uint64_t(state.range(0)) / 16);
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.state.has_output_commitment_hash(numbered(n++, 0x77)));
}
BENCHMARK(BM_NativeCommitmentMissScan)->Arg(4096)->Unit(benchmark::kMillisecond);

// A block of 16 transactions with 2 outputs each, connected and taken back.
void BM_NativeConnectDisconnect(benchmark::State& state) {
  Fixture f(64);
  const auto block = native_block(1'000'000, 16, 2);
  for (auto _ : state) {
    if (!f.state.connect_block(5000, block, numbered(5000, 0xB0))) std::abort();
    if (!f.state.disconnect_block(numbered(5000, 0xB0))) std::abort();
  }
}
BENCHMARK(BM_NativeConnectDisconnect)->Unit(benchmark::kMicrosecond);

}  // namespace
