// Parsing and hashing costs of the chain's wire formats.
#include <benchmark/benchmark.h>

#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/pow/asert.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/wire/block.h"

namespace {

using tarvel::wire::TxV1;

// A typical spend: `inputs` inputs with a 107-byte script and a two-item witness, two outputs.
TxV1 sample_tx(int inputs, std::uint8_t tag) {
  TxV1 tx;
  tx.version = 1;
  for (int i = 0; i < inputs; ++i) {
    tarvel::wire::TxIn in;
    // The inputs spend outputs 0, 1, 2 and so on of one made-up transaction, so no two of them
    // name the same outpoint.
    in.previous_out_point.hash.fill(tag);
    in.previous_out_point.index = std::uint32_t(i);
    in.script_sig = common::Bytes(107, tag);
    in.sequence = 0xFFFFFFFF;
    in.witness = {common::Bytes(72, 1), common::Bytes(33, 2)};
    tx.tx_in.push_back(std::move(in));
  }
  tx.tx_out = {{1000, common::Bytes(25, 3)}, {2000, common::Bytes(22, 4)}};
  return tx;
}

void BM_ParseTxV1(benchmark::State& state) {
  const common::Bytes bytes = sample_tx(int(state.range(0)), 7).serialize(true);
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::wire::parse_tx_v1(bytes));
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseTxV1)->Arg(1)->Arg(16);

void BM_ParseBlockV1(benchmark::State& state) {
  tarvel::wire::BlockV1 block;
  // The tag is the position cut to eight bits, so it repeats after 256: in the 2000-transaction
  // block, transaction 256 has the same bytes as transaction 0. The header keeps its defaults,
  // since only parsing is timed.
  for (int i = 0; i < state.range(0); ++i) block.txs.push_back(sample_tx(2, std::uint8_t(i)));
  const common::Bytes bytes = block.serialize();
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::wire::parse_block_v1(bytes));
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseBlockV1)->Arg(100)->Arg(2000);

void BM_TxV1Id(benchmark::State& state) {
  const TxV1 tx = sample_tx(2, 7);
  for (auto _ : state) benchmark::DoNotOptimize(tx.txid());
}
BENCHMARK(BM_TxV1Id);

void BM_HeaderHash(benchmark::State& state) {
  tarvel::pow::HeaderV1 header;
  header.bits = 0x1E0FFFFF;
  for (auto _ : state) {
    // A new nonce each time means no two successive iterations hash the same header.
    ++header.nonce;
    benchmark::DoNotOptimize(header.hash_le());
  }
}
BENCHMARK(BM_HeaderHash);

void BM_MerkleRoot(benchmark::State& state) {
  std::vector<tarvel::hash::Hash> leaves(std::size_t(state.range(0)));
  // Leaf 256 equals leaf 0, because the fill byte wraps.
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i].fill(std::uint8_t(i));
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::merkle::root(leaves));
}
BENCHMARK(BM_MerkleRoot)->Arg(2000);

void BM_Asert(benchmark::State& state) {
  std::uint32_t time = 1'000'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvel::pow::asert({0x1D0FFFFF, 1'000'000, 100}, time, 101, {480, 2880, 0x1F00FFFF}));
    // Walks the time through 1,000,000 to 1,000,999 so that asert does not get the same arguments
    // twice running: the offset goes 0, 97, 194, up to 970, then wraps to 67. As 97 and 1000 share
    // no factor, all 1000 offsets come up before one repeats.
    time = 1'000'000 + (time + 97) % 1000;
  }
}
BENCHMARK(BM_Asert);

}  // namespace
