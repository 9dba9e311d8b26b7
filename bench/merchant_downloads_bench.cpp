// The public companion downloads' costs: the downloads contract over a 100 MB Windows companion once
// its digest is known (target: at most 5 ms after its first request), and the Windows companion ZIP
// of two 20 MB files, built (target: at most 1.5 s) and reused from the last request (target: at
// most 20 ms to its first byte; measured here to its last, in memory).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bench/merchant_bench_support.h"
#include "common/http_memory_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/downloads/companion_downloads.h"
#include "tarvel/merchant/downloads/companion_zip.h"
#include "tarvel/merchant/downloads/download_file.h"
#include "tarvel/merchant/routes/download_endpoints.h"
#include "tarvel/merchant/routes/wallet_lite_contracts.h"

namespace {

using namespace tarvel;
using namespace tarvel::merchant;

constexpr merchant::bench::Setup kSetup{"merchant downloads bench"};

// `megabytes` MB of machine code: this program's own bytes over and over, as compressible as a
// companion build is.
void write_executable_like(const std::filesystem::path& path, std::size_t megabytes) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string code{std::istreambuf_iterator<char>(self), std::istreambuf_iterator<char>()};
  if (code.empty()) kSetup.give_up("read", "/proc/self/exe");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  for (std::size_t left = megabytes << 20; left > 0;) {
    const std::size_t n = std::min(left, code.size());
    file.write(code.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// A digest or an archive is kept only for files that have not changed in the second before it was
// taken (a change within one clock tick may not show in the file's times), so the files settle first.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

struct Companions {
  common::testing::TempDir dir;
  common::testing::TempDir store;
  std::unique_ptr<Service> service;

  Companions(std::size_t exe_megabytes, std::size_t dll_megabytes) {
    write_executable_like(dir.path() / "windows-amd64/tarvel_windows_amd64_companion.exe", exe_megabytes);
    write_executable_like(dir.path() / "windows-amd64/murokcore.dll", dll_megabytes);
    settle();
    service = kSetup.service_over(store.path(), Config{});
    const std::string folder = dir.path().string();
    service->set_env([folder](const std::string& name) -> std::optional<std::string> {
      return name == kCompanionDownloadDirVariable ? std::optional(folder) : std::nullopt;
    });
  }
};

void BM_DownloadsContractWith100MBCompanion(benchmark::State& state) {
  Companions companions(100, 1);
  Service& service = *companions.service;
  const common::http::Handler handler = [&service](common::http::Exchange& exchange) {
    handle_wallet_lite_downloads(service, exchange);
  };
  constexpr std::string_view kRequest = "GET /api/v1/wallet-lite/downloads HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string first = common::testing::serve_in_memory(handler, kRequest);  // hashes both companions
  if (first.find("\"size_bytes\": 104857600") == std::string::npos) kSetup.give_up("first contract", first.substr(0, 300));
  const std::size_t hashed = service.feature_state<FileDigestCache>().files_hashed();
  for (auto _ : state) {
    const std::string answer = common::testing::serve_in_memory(handler, kRequest);
    benchmark::DoNotOptimize(answer);
  }
  if (service.feature_state<FileDigestCache>().files_hashed() != hashed)
    kSetup.give_up("digests", "the companions were hashed again");
}
BENCHMARK(BM_DownloadsContractWith100MBCompanion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompanionZipOfTwo20MBFilesBuilt(benchmark::State& state) {
  Companions companions(20, 20);
  const auto exe = DownloadFile::open(companions.dir.path() / "windows-amd64/tarvel_windows_amd64_companion.exe");
  const auto dll = DownloadFile::open(companions.dir.path() / "windows-amd64/murokcore.dll");
  if (!exe || !dll) kSetup.give_up("open", "companion files");
  const std::string readme = companion_zip_readme("https://pay.example");
  std::size_t size = 0;
  for (auto _ : state) {
    CompanionZipCache cache;  // nothing kept: every round builds
    auto zip = cache.archive(*exe, *dll, readme, common::Time::from_unix(1'800'000'000));
    if (!zip) kSetup.give_up("archive", zip.error().message());
    size = zip->bytes->size();
  }
  state.counters["zip_MB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_CompanionZipOfTwo20MBFilesBuilt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CompanionZipOfTwo20MBFilesReused(benchmark::State& state) {
  Companions companions(20, 20);
  Service& service = *companions.service;
  const common::http::Handler handler = [&service](common::http::Exchange& exchange) {
    handle_public_companion_zip(service, exchange);
  };
  constexpr std::string_view kRequest =
      "GET /downloads/tarvel-wallet-companion/windows-amd64/tarvel_wallet_companion_windows_amd64.zip HTTP/1.1\r\n"
      "Host: x\r\n\r\n";
  const std::string first = common::testing::serve_in_memory(handler, kRequest);  // builds the archive
  if (!first.starts_with("HTTP/1.1 200")) kSetup.give_up("first zip", first.substr(0, 300));
  for (auto _ : state) {
    const std::string answer = common::testing::serve_in_memory(handler, kRequest);
    benchmark::DoNotOptimize(answer);
  }
  if (service.feature_state<CompanionZipCache>().archives_built() != 1)
    kSetup.give_up("zip", "the archive was built again");
}
BENCHMARK(BM_CompanionZipOfTwo20MBFilesReused)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
