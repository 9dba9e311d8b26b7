// HTTP requests through the server's request reader into the JSON-RPC server: every answer is one
// of the HTTP refusals with an empty body, or status 200 with one response object ("jsonrpc" "2.0",
// an id, and exactly one of "result" and "error" with a known code), and a request the server
// decodes gets its id back.

#include <string>

#include "common/http_server.h"
#include "common/json_view.h"
#include "common/memory_conn_test_support.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/rpc/server.h"

namespace {

namespace http = common::http;
namespace json_view = common::json_view;
using namespace tarvel::rpc;

bool known_code(std::int64_t code) {
  for (std::int64_t known : {kParseError, kInvalidRequest, kMethodNotFound, kInvalidParams, kMethodWithdrawn, kUnauthorized}) {
    if (code == known) return true;
  }
  return false;
}

void check_response_object(std::string_view body) {
  FUZZ_CHECK(body.ends_with("\n"));
  auto value = json_view::parse(body);
  FUZZ_CHECK(value.has_value() && value->kind == json_view::Kind::object);
  // Members in order: "jsonrpc", "id", then "result" (which may be null) or "error".
  const auto members = json_view::members(*value);
  FUZZ_CHECK(members.size() == 3);
  FUZZ_CHECK(members[0].first == "jsonrpc" && members[0].second.text == "\"2.0\"");
  FUZZ_CHECK(members[1].first == "id");
  FUZZ_CHECK(members[2].first == "result" || members[2].first == "error");
  if (members[2].first == "error") {
    RpcError error;
    FUZZ_CHECK(json_view::decode(members[2].second, error).has_value());
    FUZZ_CHECK(known_code(error.code));
  }
}

// Passes everything to the server's exchange and checks what the server answers.
class CheckingExchange final : public http::Exchange {
 public:
  explicit CheckingExchange(http::Exchange& inner) : inner_(inner) {}
  const http::Request& request() const override { return inner_.request(); }
  common::Result<std::string> read_body(std::size_t limit) override {
    auto body = inner_.read_body(limit);
    if (body) body_ = *body;
    return body;
  }
  common::Result<std::string> read_body_prefix(std::size_t limit) override { return inner_.read_body_prefix(limit); }
  common::Status respond(http::Response response) override {
    if (response.status == 200) {
      check_response_object(response.body);
      if (auto request = decode_request(body_); request && request->jsonrpc == "2.0") {
        // The id comes back as it was sent, compacted.
        common::JsonWriter id;
        id.raw(request->id.text);
        FUZZ_CHECK(response.body.find("\"id\":" + id.finish().value()) != std::string::npos);
      }
    } else if (response.status == 401) {
      // A refused token is explained, so clients can say why they were turned away.
      check_response_object(response.body);
    } else {
      FUZZ_CHECK(response.body.empty());
      FUZZ_CHECK(response.status == 400 || response.status == 403 || response.status == 405);
    }
    return inner_.respond(std::move(response));
  }
  common::Result<std::unique_ptr<common::net::Conn>> take_over() override { return inner_.take_over(); }
  std::stop_token stop_token() const override { return inner_.stop_token(); }

 private:
  http::Exchange& inner_;
  std::string body_;
};

MethodTable methods() {
  MethodTable table;
  table["echo"] = {Access::both, [](json_view::Value params) -> MethodResult { return std::string(params.text); }};
  table["fail"] = {Access::token_only, [](json_view::Value) -> MethodResult {
                     return std::unexpected(RpcError{kInvalidParams, "missing params <&>"});
                   }};
  add_withdrawn_methods(table);
  return table;
}

}  // namespace

// Input: one byte of mode (bit 0: read-only server), one byte of read size, then the HTTP stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Server token_server({.addr = "127.0.0.1:0", .token = "tok"}, methods());
  static const Server read_only({.addr = "127.0.0.1:0"}, methods());
  tarvel::fuzz::FuzzInput input(data, size);
  const Server& server = (input.u8() & 1) != 0 ? read_only : token_server;
  const std::size_t piece = 1 + input.u8();
  const auto bytes = input.rest();
  auto conn = std::make_unique<common::testing::MemoryConn>(common::Bytes(bytes.begin(), bytes.end()), piece, false);
  http::ServerOptions options;
  options.max_header_bytes = 4096;
  http::serve_connection(std::move(conn), [&](http::Exchange& exchange) {
    CheckingExchange checking(exchange);
    server.handle(checking);
  }, options);
  return 0;
}
