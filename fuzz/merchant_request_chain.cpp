// Raw requests (request lines, paths, header fields and bodies, several on one connection) through
// the merchant listener as it serves them: the rate limiter, the host and origin gate, the body
// limit and every route, over a store whose fake clock moves a minute on per input (so the limits
// never shut later inputs out) and a node that is down.
// Checks: the connection's output is a run of answers, each beginning with a status line whose
// status is one the server, the chain or a route gives.

#include <string>

#include "common/http_memory_test_support.h"
#include "fuzz/fuzz.h"
#include "fuzz/merchant_listener_support.h"
#include "tarvel/merchant/routes/routes.h"

namespace {

using namespace tarvel::merchant;

tarvel::fuzz::ListenerUnderTest& listener() {
  static tarvel::fuzz::ListenerUnderTest* shared = [] {
    auto* l = new tarvel::fuzz::ListenerUnderTest(Config{.rpc_url = "http://127.0.0.1:1", .allowed_hosts = "shop.example"});
    l->handler = service_handler(*l->service);
    return l;
  }();
  return *shared;
}

bool known_status(std::string_view code) {
  for (const std::string_view known : {"100", "200", "204", "301", "303", "400", "401", "403", "404", "405", "413", "429",
                                       "431", "500", "501"}) {
    if (code == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::ListenerUnderTest& served = listener();
  served.next_input();
  const std::string written =
      common::testing::serve_in_memory(served.handler, tarvel::fuzz::FuzzInput::text({data, size}));

  // Every answer begins with a status line; the bodies between them are JSON or empty here, so a
  // status line found at the start of a line after a blank one begins the next answer.
  std::size_t at = 0;
  while (at < written.size()) {
    FUZZ_CHECK(written.compare(at, 9, "HTTP/1.1 ") == 0 || written.compare(at, 9, "HTTP/1.0 ") == 0);
    FUZZ_CHECK(known_status(std::string_view(written).substr(at + 9, 3)));
    const std::size_t next = written.find("\nHTTP/1.", at + 1);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return 0;
}
