#pragma once
// Serving a gateway over HTTP(S): "/api/mesh" answers {"magic": ..., "nodes": [...]} as JSON, the
// WebSocket path ("/ws" by default) carries node sessions, and every other path answers a short
// plain-text banner. The HTTP server bounds each request's header and idle time before a
// WebSocket takeover; a taken-over session has no time-out of its own.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_server.h"
#include "tarvel/relay/gateway.h"

namespace tarvel::relay {

inline constexpr std::string_view kDefaultWebSocketPath = "/ws";
inline constexpr std::string_view kMeshPath = "/api/mesh";

struct GatewayListenOptions {
  std::string listen_address;  // "host:port"; port 0 picks a free one
  std::string ws_path;         // empty: "/ws"; must differ from "/" and "/api/mesh"
  std::string cert_file;       // HTTPS when both files are named
  std::string key_file;
};

// The HTTP handler of a gateway: the three routes above.
common::http::Handler gateway_routes(Gateway& gateway, std::string ws_path);

// A gateway being served. Stopping ends every node session and joins everything.
class GatewayServer {
 public:
  // Errors: "relay: ws path must differ from / and /api/mesh", the listener's errors. REQUIRES:
  // `gateway` and `clock` outlive the server.
  static common::Result<std::unique_ptr<GatewayServer>> start(Gateway& gateway, const GatewayListenOptions& options,
                                                              common::Clock& clock = common::real_clock());
  // The same on a listener the caller opened already (with TLS when it serves TLS); `ws_path` as in
  // GatewayListenOptions.
  static common::Result<std::unique_ptr<GatewayServer>> start(Gateway& gateway,
                                                              std::unique_ptr<common::net::Listener> listener,
                                                              std::string ws_path,
                                                              common::Clock& clock = common::real_clock());

  std::uint16_t port() const { return server_->port(); }
  std::string address() const { return server_->address(); }
  void stop() { server_->stop(); }

 private:
  explicit GatewayServer(std::unique_ptr<common::http::Server> server) : server_(std::move(server)) {}
  std::unique_ptr<common::http::Server> server_;
};

// Serves until `stop` is requested, then stops and returns; a failure to listen is returned.
common::Status run_gateway(std::stop_token stop, Gateway& gateway, const GatewayListenOptions& options,
                           common::Clock& clock = common::real_clock());

}  // namespace tarvel::relay
