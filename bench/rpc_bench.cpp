// The node's JSON-RPC transport: small requests over kept-alive loopback connections from several
// client threads, and the decoding of the largest submission body (64 MiB of hex in one request).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "common/hex.h"
#include "common/http_client.h"
#include "common/json_view.h"
#include "tarvel/node/rpc/server.h"

namespace {

using namespace tarvel::rpc;

// One server for every thread of the benchmark, answering "getblockcount" with a fixed height
// (the transport, authentication and dispatch are what is measured; the chain read is not here).
Server& block_count_server() {
  static Server* server = [] {
    MethodTable methods;
    methods["getblockcount"] = {Access::both, [](common::json_view::Value) -> MethodResult { return "123456"; }};
    auto* s = new Server({.addr = "127.0.0.1:0", .token = "bench-token"}, std::move(methods));
    if (auto started = s->start(); !started) {
      std::fprintf(stderr, "rpc bench: %s\n", started.error().message().c_str());
      std::abort();
    }
    return s;
  }();
  return *server;
}

void BM_RpcGetBlockCountKeepAlive(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(block_count_server().port()) + "/";
  common::http::Client client;  // one kept-alive connection per thread
  common::http::ClientRequest request{
      .method = common::http::Method::post,
      .url = url,
      .body = R"({"id":1,"jsonrpc":"2.0","method":"getblockcount","params":[]})"};
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer bench-token");
  for (auto _ : state) {
    auto response = client.send(request);
    if (!response || response->body != "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":123456}\n") {
      state.SkipWithError("bad answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcGetBlockCountKeepAlive)->Threads(8)->UseRealTime();

// Bytes the allocator holds right now (small blocks and mapped ones).
std::size_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The request body of a submission of 32 MiB of transaction bytes: 64 MiB of hex and the envelope.
void BM_RpcDecodeLargestSubmission(benchmark::State& state) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"sendrawmuroknativetransaction","params":[")";
  const std::string tail = R"("]})";
  std::string body = head;
  body.reserve(kMaxRequestBodyBytes);
  const std::size_t hex_digits = (kMaxRequestBodyBytes - head.size() - tail.size()) & ~std::size_t(1);
  for (std::size_t i = 0; i < hex_digits; ++i) body.push_back("0123456789abcdef"[(i * 7) % 16]);
  body += tail;

  double peak_over_body = 0;
  for (auto _ : state) {
    const std::size_t before = allocated_bytes();
    auto request = decode_request(body);
    if (!request) {
      state.SkipWithError(request.error().message().c_str());
      break;
    }
    // The hex is read where it lies in the body: an unescaped ASCII string needs no copy.
    std::string scratch;
    const auto params = common::json_view::elements(request->params);
    auto raw = common::from_hex(common::json_view::string_view_of(params.at(0), scratch));
    if (!raw) {
      state.SkipWithError("bad hex");
      break;
    }
    peak_over_body = double(allocated_bytes() - before) / double(body.size());
    benchmark::DoNotOptimize(raw->data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(body.size()));
  // Memory held by the decoded request, parameter and bytes, as a multiple of the body (which
  // the server holds besides).
  state.counters["extra_memory_x_body"] = peak_over_body;
}
BENCHMARK(BM_RpcDecodeLargestSubmission)->Unit(benchmark::kMillisecond);

}  // namespace
