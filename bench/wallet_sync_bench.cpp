// The wallet sync pass over 10,000 outputs that belong to another wallet (the common case: every
// output on the chain is trial-decrypted and almost none is ours), from memory and over a node's
// JSON-RPC interface on loopback. Targets: 5,000 outputs/s from memory, 2,000/s over RPC.
// And what finding the wallet's own spends adds: the key image of one output from its spend secret,
// and a pass that finds nothing new for a wallet of 10,000 unspent outputs, whose key images it
// asks of the node 1,000 at a time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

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
#include "tarvel/wallet/scanner/scanner.h"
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

// A node on loopback serving the output methods over a chain of a genesis block (a tip: the range
// answer reports its height) and `outputs` copies of `output`, 100 to a block.
class ServedChain {
 public:
  ServedChain(const params::ChainParams& params, const muroknative::TxOutMurokNative& output, std::uint64_t outputs)
      : db_(store::testing::open_test_store(store_dir_.path())) {
    auto opened = chain::Chain::open(db_, params);
    if (!opened || !(*opened)->store_block(wire::genesis_block(params, params.genesis_nonce))) return;
    chain_ = std::move(*opened);
    for (std::uint64_t block = 0; block < outputs / 100; ++block) {
      muroknative::MurokNativeTxV1 tx;
      tx.version = 3;
      tx.vout.assign(100, output);
      tx.lock_time = std::uint32_t(block);  // distinct transaction ids
      if (!chain_->ring_state().connect_block(std::uint32_t(block + 1), std::span(&tx, 1),
                                              muroknative::Hash32{std::uint8_t(block), 0xB1})) {
        return;
      }
    }
    rpc::MethodTable methods;
    rpc::add_output_methods(methods, {.chain = chain_.get()});
    server_ =
        std::make_unique<rpc::Server>(rpc::ServerConfig{.addr = "127.0.0.1:0", .token = "tok"}, std::move(methods));
    if (!server_->start()) return;
    client_ = std::make_unique<rpcclient::Client>("http://127.0.0.1:" + std::to_string(server_->port()), "tok", 10s);
  }
  ~ServedChain() {
    if (server_) server_->stop();
  }
  // Null when the chain or its server could not be set up.
  const rpcclient::Client* client() const { return client_.get(); }

 private:
  common::testing::TempDir store_dir_;
  store::DB db_;
  std::unique_ptr<chain::Chain> chain_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpcclient::Client> client_;
};

void BM_WalletSyncForeignOutputsOverRpc(benchmark::State& state) {
  const params::ChainParams params = chain::testing::easy_params();
  const ServedChain node(params, foreign_output(params), kOutputs);
  if (node.client() == nullptr) {
    state.SkipWithError("node not set up");
    return;
  }
  run_sync(state, params,
           [&](const std::filesystem::path& dir) { return wallet::sync_ring_wallet_from_rpc(node.client(), dir, {}); });
}
BENCHMARK(BM_WalletSyncForeignOutputsOverRpc)->Unit(benchmark::kMillisecond)->UseRealTime();

// An output minted to the wallet of entropy 0x11, as its scanner finds it.
std::optional<wallet::OwnedOutput> own_output(const params::ChainParams& params) {
  auto config = wallet::create_ring_wallet_config_from_entropy(&params, common::Bytes(32, 0x11));
  if (!config) return std::nullopt;
  auto key = wallet::wallet_mlkem_private_key(*config);
  auto mint = wallet::build_ring_coinbase_mint_tx(params, config->address, 1);
  if (!key || !mint) return std::nullopt;
  wallet::Scanner scanner;
  scanner.mlkem_private_key.assign(key->begin(), key->end());
  return scanner.scan_murok_v3_output(mint->vout.at(0), 0, 0, {}, false);
}

void BM_OutputKeyImage(benchmark::State& state) {
  const auto owned = own_output(*params::active(params::empty_env()));
  if (!owned) {
    state.SkipWithError("no output");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(wallet::murok_output_key_image(owned->murok_spend_secret));
}
BENCHMARK(BM_OutputKeyImage)->Unit(benchmark::kMicrosecond);

// A sync with nothing new to scan for a wallet of 10,000 unspent outputs: the key images of all of
// them asked of the node, none spent.
void BM_WalletSpentPassOverRpc(benchmark::State& state) {
  const params::ChainParams params = chain::testing::easy_params();
  const ServedChain node(params, {}, 0);
  common::testing::TempDir dir;
  if (node.client() == nullptr ||
      !wallet::create_ring_wallet_from_entropy(dir.path(), &params, common::Bytes(32, 0x11))) {
    state.SkipWithError("node or wallet not set up");
    return;
  }
  std::vector<wallet::OwnedOutput> rows(kOutputs);
  for (std::uint64_t gidx = 0; gidx < kOutputs; ++gidx) {
    rows[gidx].gidx = gidx;
    rows[gidx].amount = 1;
    rows[gidx].key_image = {0x4B, std::uint8_t(gidx), std::uint8_t(gidx >> 8)};
    rows[gidx].key_image.resize(32);
  }
  if (!wallet::open_ring_sqlite(dir.path())->store->put_discovered(rows)) {
    state.SkipWithError("outputs not stored");
    return;
  }
  for (auto _ : state) {
    const wallet::SyncOutcome outcome = wallet::sync_ring_wallet_from_rpc(node.client(), dir.path(), {});
    if (!outcome.status) state.SkipWithError(outcome.status.error().message().c_str());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kOutputs));
}
BENCHMARK(BM_WalletSpentPassOverRpc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
