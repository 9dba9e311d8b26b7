// The dashboard's raw transaction submit at its largest: a 64 MiB body (a JSON object holding the
// hex of a 32 MiB transaction) decoded into the transaction. Target: under 1 s, with a peak of
// allocated memory under 3 times the body, the body itself included.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/allocation_meter.h"
#include "common/hex.h"
#include "tarvel/node/dashboard/dashboard_input.h"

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
    const auto peak = bench::peak_over_body(state, body, [&](std::string request_body) {
      auto tx = dashboard::decode_submit_body(std::move(request_body));
      if (!tx) {
        state.SkipWithError(tx.error().message().c_str());
        return false;
      }
      benchmark::DoNotOptimize(tx->tx_out.data());
      return true;
    });
    if (!peak) break;
    peak_over_body = *peak;
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(body.size()));
  // The peak during the decode, the body included, as a multiple of the body (target: under 3).
  state.counters["peak_memory_x_body"] = peak_over_body;
}
BENCHMARK(BM_DashboardDecodeLargestSubmit)->Unit(benchmark::kMillisecond);

}  // namespace
