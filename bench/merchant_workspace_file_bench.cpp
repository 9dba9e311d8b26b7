// The cost of a workspace export file on one core, beside one bare PBKDF2-HMAC-SHA256 of the
// 210,000 rounds each file costs (about 100 ms on the reference machine). Target: building a file
// (export) and opening one (import) each within 1.3 times the bare derivation of the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "tarvel/merchant/accounts/workspace_file.h"
#include "tarvel/merchant/credentials.h"

namespace {

using namespace tarvel::merchant;

constexpr std::string_view kKey = "tvl_key_0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPassword = "file password";
const Merchant kShop{.id = "mrc_0123456789abcdef01234567", .name = "Acme Shop"};
const std::vector<WalletRecord> kWallets = {
    {.id = "wal_1", .label = "Till", .address = "tvl1first", .kind = "non_custodial"},
    {.id = "wal_2", .label = "Office", .address = "tvl1second", .kind = "payment_intent"},
};

WorkspaceExportFile build() {
  auto file = build_workspace_export_file(kKey, &kShop, kWallets, kPassword, "bench", common::Time::from_unix(0));
  if (!file) std::abort();
  return std::move(*file);
}

void BM_Pbkdf2Bare210k(benchmark::State& state) {
  const common::Bytes salt(16, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pbkdf2_sha256(common::as_bytes(kPassword), salt, kWorkspaceExportIterations, 32));
  }
}
BENCHMARK(BM_Pbkdf2Bare210k)->Unit(benchmark::kMillisecond);

void BM_WorkspaceExportFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build());
}
BENCHMARK(BM_WorkspaceExportFile)->Unit(benchmark::kMillisecond);

void BM_WorkspaceImportFile(benchmark::State& state) {
  const WorkspaceExportFile file = build();
  for (auto _ : state) {
    auto opened = decrypt_workspace_export_file(&file, kPassword);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_WorkspaceImportFile)->Unit(benchmark::kMillisecond);

}  // namespace
