// The dashboard's raw transaction submit at its largest: a 64 MiB body (a JSON object holding the
// hex of a 32 MiB transaction) decoded into the transaction. Target: under 1 s, with a peak of
// allocated memory under 3 times the body, the body itself included.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/hex.h"
#include "tarvel/node/dashboard/dashboard_input.h"

namespace {

// Live and peak bytes handed out by operator new in this process, so that the decode's high-water
// mark is measured, not what is left after it.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(void* block) {
  if (block == nullptr) return;
  const std::size_t now = live_bytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  note_allocation(block);
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

namespace dashboard = tarvel::dashboard;

// 3,350 outputs with 10,000-byte scripts: 33.5 MB of transaction, 67.1 MB of hex, just under the limit.
std::string largest_submit_body() {
  tarvel::wire::TxV1 tx;
  tx.version = 1;
  tarvel::wire::TxIn in;
  in.previous_out_point.index = 0;
  tx.tx_in.push_back(in);
  for (int i = 0; i < 3350; ++i) tx.tx_out.push_back({i, common::Bytes(tarvel::wire::kMaxScriptBytes, std::uint8_t(i))});
  std::string body = R"({"raw_tx_hex":"0x)" + common::to_hex(tx.serialize(true)) + R"("})";
  if (body.size() > dashboard::kSubmitBodyLimit) std::abort();
  return body;
}

void BM_DashboardDecodeLargestSubmit(benchmark::State& state) {
  const std::string body = largest_submit_body();
  double peak_over_body = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string request_body = body;  // what the server hands over: the body it read
    const std::size_t before = live_bytes.load() - request_body.capacity() - 1;
    peak_bytes.store(live_bytes.load());
    state.ResumeTiming();
    auto tx = dashboard::decode_submit_body(std::move(request_body));
    if (!tx) {
      state.SkipWithError(tx.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(tx->tx_out.data());
    peak_over_body = double(peak_bytes.load() - before) / double(body.size());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(body.size()));
  // The peak during the decode, the body included, as a multiple of the body (target: under 3).
  state.counters["peak_memory_x_body"] = peak_over_body;
}
BENCHMARK(BM_DashboardDecodeLargestSubmit)->Unit(benchmark::kMillisecond);

}  // namespace
