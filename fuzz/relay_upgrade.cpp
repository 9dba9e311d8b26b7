// HTTP requests through the server's request reader into the gateway's WebSocket upgrade, then
// frames: the server answers every request it reads, an upgrade succeeds only for a request that
// asks for one with a key, and its answer is the 101 with that key's accept value.

#include <string>

#include "common/http_server.h"
#include "common/memory_conn_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::size_t piece = 1 + input.u8();
  const auto bytes = input.rest();
  auto conn = std::make_unique<common::testing::MemoryConn>(common::Bytes(bytes.begin(), bytes.end()), piece);
  auto* memory = conn.get();
  common::http::ServerOptions options;
  options.max_header_bytes = 4096;
  common::http::serve_connection(std::move(conn), [&](common::http::Exchange& exchange) {
    const auto& request = exchange.request();
    if (request.path != "/ws") {
      auto body = exchange.read_body(512);
      FUZZ_CHECK(!body || body->size() <= 512);
      (void)exchange.respond({body ? 200u : 413u, {}, body ? *body : std::string()});
      return;
    }
    auto ws = tarvel::relay::accept_websocket(exchange);
    if (!ws) {
      (void)exchange.respond({400, {}, ws.error().message()});
      return;
    }
    FUZZ_CHECK(tarvel::relay::header_contains(request.headers, "Connection", "upgrade"));
    FUZZ_CHECK(tarvel::relay::header_contains(request.headers, "Upgrade", "WEBSOCKET"));
    const std::string key(request.headers.get("Sec-WebSocket-Key").value_or(""));
    FUZZ_CHECK(!key.empty());
    // The connection is the WebSocket's now; its written bytes end with the answer.
    const common::Bytes written = memory->written();
    const std::string expected = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + tarvel::relay::compute_accept(key) + "\r\n\r\n";
    FUZZ_CHECK(std::string(written.begin(), written.end()).ends_with(expected));
    while ((*ws)->read_binary(tarvel::relay::kMaxWebSocketPayload)) {
    }
  }, options);
  return 0;
}
