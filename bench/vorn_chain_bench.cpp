// The public chain view's costs: a 120-block summary built from a fake node on loopback (123 node
// calls and the decoding of every block; target: at most 150 ms on 2 cores), and the miner download
// hub's manifest over four 50 MB packages once their digests are known (target: at most 5 ms after
// its first request).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bench/merchant_bench_support.h"
#include "common/http_memory_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/chainview/miner_downloads.h"
#include "tarvel/merchant/chainview/vorn_chain.h"
#include "tarvel/merchant/downloads/file_digests.h"
#include "tarvel/merchant/routes/chain_view_endpoints.h"
#include "tarvel/merchant/routes/vorn_test_support.h"

namespace {

using namespace tarvel;
using namespace tarvel::merchant;

constexpr merchant::bench::Setup kSetup{"vorn chain bench"};

// 121 blocks (heights 0 to 120), each past the genesis with its coinbase and two transfers.
std::vector<wire::BlockV1> busy_chain() {
  chain::testing::BlockFactory factory(chain::testing::easy_params());
  std::vector<wire::BlockV1> blocks{factory.genesis()};
  while (blocks.size() < 121) {
    const wire::BlockV1 parent = blocks.back();
    blocks.push_back(factory.child(
        parent, {.extra_txs = {chain::testing::transparent_tx(), chain::testing::transparent_tx()}}));
  }
  return blocks;
}

void BM_VornSummaryOf120Blocks(benchmark::State& state) {
  static const std::vector<wire::BlockV1> blocks = busy_chain();
  merchant::testing::FakeChainNode node(blocks);
  common::testing::TempDir folder;
  auto service = kSetup.service_over(folder.path(), Config{.rpc_url = node.url()});
  for (auto _ : state) {
    auto summary = build_vorn_chain_response(*service, 120);
    if (!summary || summary->blocks.size() != 120) {
      kSetup.give_up("summary", summary ? "short window" : summary.error().message());
    }
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_VornSummaryOf120Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinerHubManifestOfFour50MBPackages(benchmark::State& state) {
  common::testing::TempDir packages;
  const std::string block(1 << 20, 'p');
  for (const char* name : {"tarvel_surface_node_miner_windows_amd64_latest.zip",
                           "tarvel_surface_node_miner_linux_amd64_latest.tar.gz",
                           "tarvel_surface_node_miner_macos_arm64_latest.tar.gz",
                           "tarvel_surface_node_miner_macos_amd64_latest.tar.gz"}) {
    std::ofstream file(packages.path() / name, std::ios::binary);
    for (int i = 0; i < 50; ++i) file << block;
  }
  // A digest is kept only for a file that has not changed in the second before it was taken (a
  // change within one clock tick may not show in the file's times), so the packages settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  common::testing::TempDir folder;
  auto service = kSetup.service_over(folder.path(), Config{});
  const std::string dir = packages.path().string();
  service->set_env([dir](const std::string& name) -> std::optional<std::string> {
    return name == "TARVEL_SURFACE_MINER_DOWNLOAD_DIR" ? std::optional(dir) : std::nullopt;
  });
  const common::http::Handler handler = [&service](common::http::Exchange& exchange) {
    handle_vorn_surface_miner_downloads_manifest(*service, exchange);
  };
  constexpr std::string_view kRequest = "GET /api/v1/vorn-chain/miner-downloads HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string first = common::testing::serve_in_memory(handler, kRequest);  // hashes the packages
  if (first.find("\"sha256\"") == std::string::npos) kSetup.give_up("first manifest", first.substr(0, 200));
  for (auto _ : state) {
    const std::string answer = common::testing::serve_in_memory(handler, kRequest);
    benchmark::DoNotOptimize(answer);
  }
  if (service->feature_state<FileDigestCache>().files_hashed() != 4)
    kSetup.give_up("digests", "the packages were hashed again");
}
BENCHMARK(BM_MinerHubManifestOfFour50MBPackages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
