// The browser wallet companion: its status report over kept-alive loopback connections from 8
// client threads (target, on 2 cores: at least 5,000 requests/s with a 99th percentile under
// 5 ms), the reading of the largest scan request, 32 MiB holding 10,000 output records, into
// its record (target: under 0.5 s, with a peak of allocated memory under 3 times the body, the
// body itself included), and the scan and the transfer quote of 1,000 records minted to other
// wallets on one core (targets: at least 2,000 records/s for the scan, a quote taking at most
// 1.5 times as long).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/allocation_meter.h"
#include "common/net.h"
#include "tarvel/companion/minted_outputs_test_support.h"
#include "tarvel/companion/requests.h"
#include "tarvel/companion/scan_report.h"
#include "tarvel/companion/server.h"
#include "tarvel/companion/transfer_quote.h"

namespace {

namespace companion = tarvel::companion;
using Clock = std::chrono::steady_clock;

// Starts the server on the first call, on a port the system picks (port 0). The pointer is
// released and never deleted, so the server keeps running until the process ends and repeated runs
// of a benchmark reach the same one.
companion::Companion& running_companion() {
  static companion::Companion* running = [] {
    auto started = companion::Companion::start({.listen = "127.0.0.1:0"});
    if (!started) {
      std::fprintf(stderr, "companion bench: %s\n", started.error().message().c_str());
      std::abort();
    }
    return started->release();
  }();
  return *running;
}

// One kept-alive connection asking for the status report again and again; each answer is read to
// the end of its body before the next request goes out.
class HealthClient {
 public:
  explicit HealthClient(std::uint16_t port) : conn_(common::net::dial("127.0.0.1", port, std::chrono::seconds(10)).value()) {}

  // Sends one request and takes exactly one answer out of carry_: it reads up to the blank line,
  // learns the body's length from the headers, then reads until the whole body is there. False
  // means a failed write or read, a status other than 200, or no Content-Length among the headers.
  bool fetch() {
    static constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!conn_->write_all(common::as_bytes(kRequest))) return false;
    std::size_t end;
    while ((end = carry_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return false;
    }
    const std::size_t length_at = carry_.find("Content-Length: ");
    // The status code starts at offset 9, just after "HTTP/1.1 ". A match beyond end would lie in
    // the body, so it does not count as a header.
    if (length_at == std::string::npos || length_at > end || carry_.compare(9, 3, "200") != 0) return false;
    // 4 is the length of the blank-line marker and 16 that of "Content-Length: "; stoul stops at
    // the first character that is not a digit. With end at 80 and a length of 20, the answer takes
    // 104 bytes.
    const std::size_t total = end + 4 + std::stoul(carry_.substr(length_at + 16));
    while (carry_.size() < total) {
      if (!read_more()) return false;
    }
    // Bytes past this answer stay in carry_ for the next call.
    carry_.erase(0, total);
    return true;
  }

 private:
  bool read_more() {
    char chunk[16 * 1024];
    auto n = conn_->read_some({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
    if (!n) return false;
    carry_.append(chunk, *n);
    return true;
  }

  std::unique_ptr<common::net::Conn> conn_;
  std::string carry_;
};

void BM_CompanionHealthKeepAlive(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 500;
  const std::uint16_t port = running_companion().port();
  std::vector<HealthClient> clients;
  // The connections are opened before the timing loop and reused by each iteration, so dialling is
  // not part of any latency. Client t is used by thread t alone, which is why it needs no lock.
  for (int t = 0; t < kThreads; ++t) clients.emplace_back(port);
  std::vector<double> latencies_ms;
  double seconds = 0;
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_thread(kThreads);
    const auto start = Clock::now();
    {
      // The jthreads join when this scope closes, so the elapsed time below covers the slowest
      // thread, and per_thread is read only after its writers have finished.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          per_thread[t].reserve(kRequestsPerThread);
          for (int i = 0; i < kRequestsPerThread; ++i) {
            const auto sent = Clock::now();
            // A thread that fails stops early and leaves fewer than 500 latencies, which is how
            // the failure is noticed after the join.
            if (!clients[t].fetch()) return;
            per_thread[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          }
        });
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    for (const auto& latencies : per_thread) {
      failed = failed || latencies.size() != kRequestsPerThread;
      latencies_ms.insert(latencies_ms.end(), latencies.begin(), latencies.end());
    }
    if (failed) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  if (failed || latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["requests_per_s"] = double(latencies_ms.size()) / seconds;
  // For the 4000 requests of one iteration this is index 3960 of the sorted latencies, with 39
  // after it. The index stays below the size for any list that is not empty, which the early
  // return ensures.
  state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
}
BENCHMARK(BM_CompanionHealthKeepAlive)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10,000 records whose notes fill the body to just under the 32 MiB cap.
std::string largest_scan_request() {
  constexpr std::size_t kRecords = 10'000;
  const std::string head = R"({"network":"mainnet","wallet_id":"w","address":"","mnemonic":"ban ban ban","outputs":[)";
  const std::string tail = R"(],"total_outs":10000,"tip_height":5000})";
  const std::string hex32(64, 'a');
  const auto record = [&](std::size_t i, std::size_t note_digits) {
    return R"({"gidx":)" + std::to_string(i) + R"(,"height":)" + std::to_string(i / 2) + R"(,"txid":")" + hex32 +
           R"(","vout":1,"one_time_pub":")" + hex32 + R"(","commitment":")" + hex32 + R"(","ecdh_info":")" +
           std::string(note_digits, 'c') + "\"}";
  };
  const std::size_t per_record = (companion::kRequestBodyCap - head.size() - tail.size()) / kRecords;
  // Sizes the note so that every record fits its share of the cap. The record measured here has
  // index 10,000, longer in digits than any real one, and the 1 is for the comma. At 32 MiB a
  // share is 3355 bytes, of which 288 are not the note, leaving 3066 digits; the mask rounds down
  // to an even count, so that the hex digits pair up into bytes.
  const std::size_t note_digits = (per_record - record(kRecords, 0).size() - 1) & ~std::size_t(1);
  std::string body = head;
  body.reserve(companion::kRequestBodyCap);
  for (std::size_t i = 0; i < kRecords; ++i) {
    if (i > 0) body += ',';
    body += record(i, note_digits);
  }
  body += tail;
  // Catches a change to the record format that makes the estimate above too small.
  if (body.size() > companion::kRequestBodyCap) std::abort();
  return body;
}

void BM_CompanionBindLargestScanRequest(benchmark::State& state) {
  const std::string body = largest_scan_request();
  double peak_over_body = 0;
  for (auto _ : state) {
    // The step owns the copied body, so body and decoded request are alive together while
    // decoding, and the peak counts both. The number of outputs is checked too, so a request bound
    // only in part ends the run.
    const auto peak = bench::peak_over_body(state, body, [&](std::string request_body) {
      companion::ClientScanRequest request;
      if (auto read = companion::decode_client_json(request_body, request); !read || request.outputs.size() != 10'000) {
        state.SkipWithError("the request did not bind");
        return false;
      }
      benchmark::DoNotOptimize(request.outputs.data());
      return true;
    });
    if (!peak) break;
    // The counter shows the last iteration's ratio, not an average.
    peak_over_body = *peak;
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(body.size()));
  state.counters["peak_memory_x_body"] = peak_over_body;
}
BENCHMARK(BM_CompanionBindLargestScanRequest)->Unit(benchmark::kMillisecond);

// The fixed wallet's words over 1,000 foreign records, 62 of them enough for a ring's floor.
companion::ClientTransferRequest foreign_transfer_request() {
  companion::ClientTransferRequest request;
  request.scan.mnemonic = common::SecretString(companion::testing::kWalletWords);
  request.scan.outputs = companion::testing::ring_members(1000, 0);
  // Matches the number of records made on the line above.
  request.scan.total_outs = 1000;
  request.amount = companion::testing::kTvl;
  return request;
}

// Only the scan part of the request is used. The quote benchmark starts from the same fixture, so
// the two times can be compared directly.
void BM_CompanionScanForeignRecords(benchmark::State& state) {
  const companion::ClientTransferRequest request = foreign_transfer_request();
  for (auto _ : state) {
    auto report = companion::scan_report(request.scan);
    if (!report) {
      state.SkipWithError(report.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(report->size());
  }
  // This kind of counter multiplies the 1000 records by the iterations and divides by the time: at
  // half a second per scan it shows 2000.
  state.counters["records_per_s"] =
      benchmark::Counter(double(request.scan.outputs.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CompanionScanForeignRecords)->Unit(benchmark::kMillisecond);

void BM_CompanionQuoteForeignRecords(benchmark::State& state) {
  const companion::ClientTransferRequest request = foreign_transfer_request();
  for (auto _ : state) {
    // Takes the whole request, amount included, where the scan benchmark passes only request.scan.
    auto quote = companion::transfer_quote(request);
    if (!quote) {
      state.SkipWithError(quote.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(quote->size());
  }
  state.counters["records_per_s"] =
      benchmark::Counter(double(request.scan.outputs.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CompanionQuoteForeignRecords)->Unit(benchmark::kMillisecond);

}  // namespace
