#pragma once
// The node's JSON-RPC server: JSON-RPC 2.0 over HTTP POST on every path of its own listener, for
// the ring wallet, the operator commands, the dashboard and the merchant service.
//
// Two modes, fixed at construction:
//   - with a token, every request must present it ("Authorization: Bearer <token>", the scheme in
//     any letter case, or "X-RPC-Token: <token>"), and every method of the table is answered;
//   - without one the server is read-only: requests need no token, methods marked token-only (and
//     names that are no method) are answered -32601 "method not available (read-only RPC)", and it
//     starts only on a loopback address unless allow_public_read_only is set. Such a server also
//     answers 403 to a request whose Host header names no loopback address and to one that carries
//     an Origin header, so that web pages (DNS rebinding included) cannot read it through a browser.
//
// HTTP answers: 405 for a method other than POST, 403 as above, 400 for a body that cannot be read,
// all with empty bodies; 401 for a missing or wrong token, with the error object -32001
// "unauthorized" (id null), so that a client reports why it was refused. Everything else is
// answered 200 with one response object, errors included (see wire.h for the codes).
//
// Threading: each connection is served on a task of its own, so handlers of the method table run
// concurrently; the server's own state is read-only after start().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/json_view.h"
#include "tarvel/node/rpc/wire.h"

namespace tarvel::rpc {

// A method's answer: the result as JSON text, or the error object.
using MethodResult = std::expected<std::string, RpcError>;
// Called with the request's "params" (null when absent), on the request's task.
using MethodHandler = std::function<MethodResult(common::json_view::Value params)>;

enum class Access {
  both,        // answered by every server
  token_only,  // a read-only server refuses it
};

struct Method {
  Access access = Access::both;
  MethodHandler handler;
};

// Method names are compared byte for byte.
using MethodTable = std::map<std::string, Method, std::less<>>;

// The methods that need nothing of the node: "importv19migrationcredit" (token only), withdrawn.
void add_withdrawn_methods(MethodTable& methods);

struct ServerConfig {
  std::string addr{};   // "host:port", kept untrimmed for listening
  std::string token{};  // trimmed; empty makes the server read-only
  // Lets a read-only server start on an address that is not loopback, and lifts its Host and
  // Origin checks.
  bool allow_public_read_only = false;
};

class Server {
 public:
  Server(ServerConfig config, MethodTable methods);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool read_only() const { return token_.empty(); }

  // Checks the address and the mode, listens, and serves in the background; returns once the
  // listener is open. Errors: "rpc addr empty", "refusing to start read-only RPC on non-loopback
  // address (set --rpc-token or --rpc-public-readonly to enable)", the listen error unchanged.
  // REQUIRES: called once; `clock` outlives the server.
  common::Status start(common::Clock& clock = common::real_clock());
  // The bound port (the real one when port 0 was asked for). REQUIRES: started.
  std::uint16_t port() const;
  // Stops serving and waits for the requests in flight. Idempotent.
  void stop();

  // Answers one HTTP request; the listener's handler, public so that tests and fuzzing can drive
  // it without one.
  void handle(common::http::Exchange& exchange) const;

 private:
  bool auth_ok(const common::http::Request& request) const;
  bool origin_allowed(const common::http::Request& request) const;
  std::string dispatch(std::string_view body) const;

  std::string addr_;
  std::string token_;
  bool allow_public_read_only_;
  MethodTable methods_;
  std::unique_ptr<common::http::Server> http_;
};

}  // namespace tarvel::rpc
