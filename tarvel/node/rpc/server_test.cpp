/*
 * Runs the server behind real loopback HTTP and compares status codes and answer bodies byte for
 * byte. A small table of test methods takes the place of the node's, `start` brings a server up on
 * a free port, and `post` sends it one request. The tests then walk tables of cases in both modes:
 * what HTTP refuses, what JSON-RPC answers, the body size limit, and which addresses `start()` of
 * the server accepts. Whether a token is passed decides the mode, so many cases come in pairs.
 */
#include "tarvel/node/rpc/server.h"

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/net.h"
#include "common/patience_test_support.h"

namespace tarvel::rpc {
namespace {

namespace http = common::http;
namespace json_view = common::json_view;

// Methods that show what reaches a handler: "echo" answers its params as they came, "fail" its
// error, "size" the length of its first string parameter.
MethodTable test_methods() {
  MethodTable methods;
  // Returns the raw text of params, so the expected answers also show how the server rewrites
  // JSON. Absent params come back as null.
  methods["echo"] = {Access::both, [](json_view::Value params) -> MethodResult { return std::string(params.text); }};
  methods["fail"] = {Access::both, [](json_view::Value) -> MethodResult {
                       return std::unexpected(RpcError{kInvalidParams, "unknown <block>"});
                     }};
  // The decode status is dropped because only the answer is compared: params that yield no string
  // give 0 instead of indexing an empty vector.
  methods["size"] = {Access::both, [](json_view::Value params) -> MethodResult {
                       std::vector<std::string> strings;
                       (void)json_view::decode(params, strings);
                       return std::to_string(strings.empty() ? 0 : strings[0].size());
                     }};
  // Adds the token-only method, so that the two modes can be seen to answer the same name
  // differently.
  add_withdrawn_methods(methods);
  return methods;
}

// Holds the server by pointer because Server cannot be copied. `url` stays empty when the start
// failed.
struct Running {
  std::unique_ptr<Server> server;
  std::string url;
};

// Asks for port 0 by default and reads the bound port back, so tests never compete for a fixed
// one. The odd path in the URL shows that the path plays no part in routing. A failure is reported
// with EXPECT, since ASSERT cannot be used in a function that returns a value; the caller goes on
// with an empty URL.
Running start(std::string token, std::string addr = "127.0.0.1:0") {
  Running running{std::make_unique<Server>(ServerConfig{.addr = std::move(addr), .token = std::move(token)}, test_methods()), ""};
  auto started = running.server->start();
  EXPECT_TRUE(started) << started.error().message();
  if (started) running.url = "http://127.0.0.1:" + std::to_string(running.server->port()) + "/any/path";
  return running;
}

// Sends one request through a client shared by all calls. A transport failure is recorded as a
// test failure and yields a default response, so the caller's comparisons still run.
http::ClientResponse post(const std::string& url, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {},
                          http::Method method = http::Method::post) {
  // Generous: a 64 MiB body on a loaded machine is slow, and no test here is about the client's patience.
  static http::Client client({.timeout = std::chrono::minutes(5), .max_body_bytes = 1 << 20});
  http::ClientRequest request{.method = method, .url = url, .body = body};
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  auto response = client.send(request);
  EXPECT_TRUE(response) << response.error().message();
  return response ? *response : http::ClientResponse{};
}

constexpr std::string_view kEcho = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})";
// Answers end in a newline, which is part of the compared body.
constexpr std::string_view kEchoAnswer = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[1]}\n";
// The id is null even though kEcho carries id 1: a refused request does not get its id back.
constexpr std::string_view kUnauthorizedAnswer =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"unauthorized\"}}\n";

TEST(RpcServer, HttpRefusalsComeWithEmptyBodiesButAMissingTokenIsExplained) {
  // The padding is trimmed away at construction, so clients present plain "tok".
  auto token_server = start(" tok\n");
  // Blanks alone trim to an empty token, which selects read-only mode.
  auto read_only = start("  ");
  ASSERT_FALSE(token_server.server->read_only());
  ASSERT_TRUE(read_only.server->read_only());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const Running* server;
    Headers headers;
    unsigned status;
    http::Method method = http::Method::post;
  } cases[] = {
      {&token_server, {{"Authorization", "Bearer tok"}}, 405, http::Method::get},
      {&read_only, {}, 405, http::Method::get},
      {&token_server, {}, 401},
      {&token_server, {{"Authorization", "BEARER  tok "}}, 200},
      {&token_server, {{"Authorization", "bEaReR tok"}}, 200},
      {&token_server, {{"Authorization", "Bearer to"}}, 401},
      {&token_server, {{"Authorization", "Bearer tokk"}}, 401},
      {&token_server, {{"Authorization", "Basic tok"}}, 401},
      {&token_server, {{"Authorization", "Basic tok"}, {"X-RPC-Token", "tok"}}, 200},
      {&token_server, {{"Authorization", "Bearer "}, {"X-RPC-Token", " tok "}}, 200},  // the scheme alone falls back
      {&token_server, {{"Authorization", "Bearer wrong"}, {"X-RPC-Token", "tok"}}, 401},
      {&token_server, {{"X-RPC-Token", "tok"}, {"Origin", "http://page.example"}}, 200},
      {&read_only, {}, 200},
      {&read_only, {{"Authorization", "Bearer anything"}}, 200},
      // A read-only server answers local callers only, and no web page.
      {&read_only, {{"Origin", "http://127.0.0.1"}}, 403},
      {&read_only, {{"Host", "rebound.example:28555"}}, 403},
      {&read_only, {{"Host", "localhost"}}, 200},
      {&read_only, {{"Host", "LOCALHOST"}}, 403},
      {&read_only, {{"Host", "[::1]:28555"}}, 200},
      {&read_only, {{"Host", "127.0.0.9"}}, 200},
  };
  for (const auto& c : cases) {
    const auto response = post(c.server->url, kEcho, c.headers, c.method);
    // Names the first header only, so the two "Basic tok" cases share a label and are told apart
    // by their expected status.
    const std::string label = (c.server == &read_only ? "read-only " : "token ") +
                              (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
    EXPECT_EQ(response.status, c.status) << label;
    // The body follows from the status: 200 carries the echo, 401 the error object, and 403 and
    // 405 nothing.
    const std::string_view body = c.status == 200   ? kEchoAnswer
                                  : c.status == 401 ? kUnauthorizedAnswer
                                                    : "";
    EXPECT_EQ(response.body, body) << label;
  }
}

TEST(RpcServer, RequestsAndErrorsAreAnsweredWithStatus200) {
  auto token_server = start("tok");
  auto read_only = start("");
  // A batch, a truncated object, an empty body and a numeric "jsonrpc" are parse errors with a
  // null id. Once the object decodes, a wrong or absent version is an invalid request that keeps
  // its id, with spaces removed but number text such as 2.50 intact. Field names match in any
  // letter case, method names do not. The R"j( form is needed where a message contains )", which
  // would end a plain raw string early.
  const struct {
    const Running* server;
    std::string_view body;
    std::string_view answer;
  } cases[] = {
      {&token_server, "[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {&token_server, R"([{"jsonrpc":"2.0","id":1,"method":"echo"}])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {&token_server, R"({"jsonrpc":"2.0","id":1,"method":"echo")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {&token_server, "", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {&token_server, R"({"jsonrpc":2.0,"id":1,"method":"echo"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {&token_server, R"({"jsonrpc":"2.0 ","id":"a<b","method":"echo"})", R"({"jsonrpc":"2.0","id":"a\u003cb","error":{"code":-32600,"message":"invalid request"}})"},
      {&token_server, R"({"id":{ "k" : [1, 2.50] },"method":"echo"})", R"({"jsonrpc":"2.0","id":{"k":[1,2.50]},"error":{"code":-32600,"message":"invalid request"}})"},
      {&token_server, R"({"jsonrpc":"2.0","method":"echo","params":{"a":"&"}})", R"({"jsonrpc":"2.0","id":null,"result":{"a":"\u0026"}})"},
      {&token_server, R"({"JSONRPC":"2.0","id":-0.5e3,"Method":"echo"})", R"({"jsonrpc":"2.0","id":-0.5e3,"result":null})"},
      {&token_server, R"({"jsonrpc":"2.0","id":3,"method":"Echo"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
      {&token_server, R"({"jsonrpc":"2.0","id":3,"method":"fail"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown \u003cblock\u003e"}})"},
      {&token_server, R"({"jsonrpc":"2.0","id":4,"method":"importv19migrationcredit","params":"ignored"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32010,"message":"pre-V19 migration credit import removed in CR5 clean latest-canonical-only runtime; full-clean chains only accept fresh V19 canonical outputs"}})"},
      {&read_only, R"({"jsonrpc":"2.0","id":4,"method":"importv19migrationcredit"})", R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not available (read-only RPC)"}})j"},
      {&read_only, R"({"jsonrpc":"2.0","id":5,"method":"sendrawmuroknativetransaction","params":["00"]})", R"j({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not available (read-only RPC)"}})j"},
      {&read_only, R"({"jsonrpc":"2.0","id":6,"method":"ECHO"})", R"j({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not available (read-only RPC)"}})j"},
      {&read_only, R"({"jsonrpc":"2.0","id":7,"method":"echo","params":[true]})", R"({"jsonrpc":"2.0","id":7,"result":[true]})"},
  };
  for (const auto& c : cases) {
    http::ClientRequest request{.method = http::Method::post, .url = c.server->url, .body = c.body};
    // Sent to both servers; the read-only one needs no token and answers regardless.
    request.headers.add("X-RPC-Token", "tok");
    http::Client client({.timeout = common::testing::kPatience});
    auto response = client.send(request);
    // Has to be ASSERT, because the lines below dereference the response.
    ASSERT_TRUE(response) << c.body;
    EXPECT_EQ(response->status, 200u) << c.body;
    // The table leaves out the trailing newline, so it is added here.
    EXPECT_EQ(response->body, std::string(c.answer) + "\n") << c.body;
  }
}

TEST(RpcServer, DecodesBodiesUpTo64MiB) {
  auto server = start("tok");
  const std::string head = R"({"jsonrpc":"2.0","id":9,"method":"size","params":[")";
  const std::string tail = R"("]})";
  // Fills the string so that the whole body lands exactly on the limit: head is 51 bytes and tail
  // 3, which leaves 67,108,810 letters.
  std::string body = head + std::string(kMaxRequestBodyBytes - head.size() - tail.size(), 'a') + tail;
  // Pins the limit as a literal, 64 * 1024 * 1024, so that a changed constant fails here instead
  // of moving the test along with it.
  ASSERT_EQ(body.size(), 67'108'864u);
  const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer tok"}};
  // The handler's count equals the filler length, which shows that the string arrived whole.
  EXPECT_EQ(post(server.url, body, token).body,
            R"({"jsonrpc":"2.0","id":9,"result":)" + std::to_string(body.size() - head.size() - tail.size()) + "}\n");
  // One more letter inside the string keeps the JSON well formed, so size is the only ground for
  // refusal. The answer has a null id, not 9.
  body.insert(head.size(), "a");
  EXPECT_EQ(post(server.url, body, token).body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"request body too large for node RPC "
            "raw_tx_hex submit; marker=TARVEL_NODE_RPC_BODY_LIMIT_64M_CA=1\"}}\n");
}

TEST(RpcServer, StartChecksTheAddressAndTheMode) {
  const std::string refusal =
      "refusing to start read-only RPC on non-loopback address (set --rpc-token or --rpc-public-readonly to enable)";
  const struct {
    std::string addr;
    std::string token;
    std::string error;  // empty: starts
  } cases[] = {
      {" \t", "tok", "rpc addr empty"},
      {"", "", "rpc addr empty"},
      {"0.0.0.0:0", "", refusal},
      {":0", "", refusal},
      {"LOCALHOST:0", "", refusal},
      {"127.0.0.2:0", "", ""},
      {"[::1]:0", "", ""},
      {"localhost:0", "", ""},
  };
  for (const auto& c : cases) {
    // An empty method table will do, since starting does not depend on it.
    Server server({.addr = c.addr, .token = c.token}, {});
    auto started = server.start();
    EXPECT_EQ(started ? "" : started.error().message(), c.error) << c.addr;
  }

  // `taken` must stay alive until the second start has failed, as it is what holds the port.
  auto taken = start("tok");
  Server second({.addr = "127.0.0.1:" + std::to_string(taken.server->port()), .token = "tok"}, {});
  auto in_use = second.start();
  ASSERT_FALSE(in_use);
  // Only the prefix is compared, because the port differs from run to run.
  EXPECT_TRUE(in_use.error().message().starts_with("listen tcp 127.0.0.1:")) << in_use.error().message();
}

}  // namespace
}  // namespace tarvel::rpc
