// The wallet sync pass over 10,000 outputs that belong to another wallet (the common case: every
// output on the chain is trial-decrypted and almost none is ours), from memory and over a node's
// JSON-RPC interface on loopback. Targets: 5,000 outputs/s from memory, 2,000/s over RPC.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpc/output_methods.h"
#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/protocol/wire/genesis.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/store/test_store.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/send/coinbase_tx.h"
#include "tarvel/wallet/sync/sync.h"

namespace {

using namespace tarvel;
using namespace std::chrono_literals;

constexpr std::uint64_t kOutputs = 10'000;

// One mint for a foreign wallet; its output stands for every output the pass decrypts in vain.
muroknative::TxOutMurokNative foreign_output(const params::ChainParams& params) {
  auto foreign = wallet::create_ring_wallet_config_from_entropy(&params, common::Bytes(32, 0x77));
  return std::move(wallet::build_ring_coinbase_mint_tx(params, foreign->address, 1)->vout.at(0));
}

class MemorySource final : public wallet::OutputSource {
 public:
  explicit MemorySource(muroknative::TxOutMurokNative output) : output_(std::move(output)) {}
  common::Result<std::uint64_t> get_out_count() override { return kOutputs; }
  common::Result<std::optional<wallet::OutputRecord>> get_output_record(std::uint64_t gidx) override {
    if (gidx >= kOutputs) return std::nullopt;
    return wallet::OutputRecord{gidx, gidx / 4 + 1, {std::uint8_t(gidx), std::uint8_t(gidx >> 8)}, 0, output_};
  }
  common::Result<wallet::OutputRange> get_outputs_range(std::uint64_t start, std::uint64_t limit) override {
    wallet::OutputRange range{{}, kOutputs};
    for (std::uint64_t gidx = start; gidx < kOutputs && range.records.size() < limit; ++gidx) {
      range.records.push_back(**get_output_record(gidx));
    }
    return range;
  }
  // The outputs are foreign, so the wallet has no key image to ask about.
  common::Result<std::vector<std::optional<wallet::KeyImageSpend>>> get_key_image_spends(
      std::span<const muroknative::Hash32> key_images) override {
    return std::vector<std::optional<wallet::KeyImageSpend>>(key_images.size());
  }

 private:
  muroknative::TxOutMurokNative output_;
};

// A fresh wallet, synced from gidx 0 on every iteration.
template <typename Sync>
void run_sync(benchmark::State& state, const params::ChainParams& params, Sync sync) {
  common::testing::TempDir dir;
  if (!wallet::create_ring_wallet_from_entropy(dir.path(), &params, common::Bytes(32, 0x11))) {
    state.SkipWithError("wallet not created");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)wallet::open_ring_sqlite(dir.path())->store->reset_from_height(0);
    state.ResumeTiming();
    const wallet::SyncOutcome outcome = sync(dir.path());
    if (!outcome.status) state.SkipWithError(outcome.status.error().message().c_str());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kOutputs));
}

void BM_WalletSyncForeignOutputsFromMemory(benchmark::State& state) {
  const params::ChainParams params = *params::active(params::empty_env());
  MemorySource source(foreign_output(params));
  run_sync(state, params, [&](const std::filesystem::path& dir) {
    return wallet::sync_ring_wallet_from_source(&source, dir, {});
  });
}
BENCHMARK(BM_WalletSyncForeignOutputsFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalletSyncForeignOutputsOverRpc(benchmark::State& state) {
  const params::ChainParams params = chain::testing::easy_params();
  common::testing::TempDir store_dir;
  store::DB db = store::testing::open_test_store(store_dir.path());
  auto chain = chain::Chain::open(db, params);
  // A tip: the range answer reports its height.
  if (!(*chain)->store_block(wire::genesis_block(params, params.genesis_nonce))) {
    state.SkipWithError("genesis not stored");
    return;
  }
  const muroknative::TxOutMurokNative output = foreign_output(params);
  for (std::uint64_t block = 0; block < kOutputs / 100; ++block) {
    muroknative::MurokNativeTxV1 tx;
    tx.version = 3;
    tx.vout.assign(100, output);
    tx.lock_time = std::uint32_t(block);  // distinct transaction ids
    if (!(*chain)->ring_state().connect_block(std::uint32_t(block + 1), std::span(&tx, 1),
                                              muroknative::Hash32{std::uint8_t(block), 0xB1})) {
      state.SkipWithError("outputs not connected");
      return;
    }
  }
  rpc::MethodTable methods;
  rpc::add_output_methods(methods, {.chain = chain->get()});
  rpc::Server server({.addr = "127.0.0.1:0", .token = "tok"}, std::move(methods));
  if (!server.start()) {
    state.SkipWithError("rpc server not started");
    return;
  }
  const rpcclient::Client client("http://127.0.0.1:" + std::to_string(server.port()), "tok", 10s);
  run_sync(state, params, [&](const std::filesystem::path& dir) {
    return wallet::sync_ring_wallet_from_rpc(&client, dir, {});
  });
  server.stop();
}
BENCHMARK(BM_WalletSyncForeignOutputsOverRpc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
