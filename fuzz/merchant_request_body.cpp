// A request body through the merchant listener's body limit, framed by a Content-Length or in
// chunks of a size the input picks (with an "Expect: 100-continue" when the input asks), to a
// handler that reads it as the service's handlers do, asking for more than the limit, and decodes
// it with the JSON reader they use.
// Checks: the handler is given exactly the bytes sent, and answers them.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/http_memory_test_support.h"
#include "common/json_view.h"
#include "fuzz/fuzz.h"
#include "fuzz/merchant_listener_support.h"
#include "tarvel/merchant/http/request_chain.h"

namespace {

using namespace tarvel::merchant;

// The listener with one route, which reads the body and keeps what it was given in `seen`.
struct BodyRoute {
  tarvel::fuzz::ListenerUnderTest listener{Config{}};
  std::string seen;

  BodyRoute() {
    common::http::Mux routes;
    routes.handle("/body", [this](common::http::Exchange& exchange) {
      auto body = exchange.read_body(4 * kMaxRequestBody);
      if (!body) return;
      (void)common::json_view::read_first(*body);
      seen = std::move(*body);
      (void)exchange.respond({.status = 200});
    });
    listener.handler = request_chain(*listener.service, std::move(routes));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel::fuzz::FuzzInput;
  static BodyRoute served;
  served.listener.next_input();
  served.seen.clear();
  FuzzInput input(data, size);
  const bool chunked = input.flag();
  const bool expect_continue = input.flag();
  const std::size_t chunk = std::max<std::size_t>(input.u16(), 1);
  const std::string_view body = FuzzInput::text(input.rest());

  std::string request = "POST /body HTTP/1.1\r\nHost: shop.example\r\n";
  if (expect_continue) request += "Expect: 100-continue\r\n";
  if (chunked) {
    request += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::string_view piece = body.substr(at, chunk);
      request += fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
    }
    request += "0\r\n\r\n";
  } else {
    request += fmt::format("Content-Length: {}\r\n\r\n", body.size()) + std::string(body);
  }
  const std::string written = common::testing::serve_in_memory(served.listener.handler, request);
  FUZZ_CHECK(served.seen == body);
  FUZZ_CHECK(written.find("HTTP/1.1 200 ") != std::string::npos);
  return 0;
}
