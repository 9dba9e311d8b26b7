/*
 * Puts a gateway behind an HTTP server and routes requests by exact path to the mesh listing, the
 * WebSocket takeover or a banner. Starting from options opens a listener and passes it to the
 * second start, which builds the handler and the server around it. The blocking entry point uses
 * the same start, then sleeps until its stop token fires and shuts the server down.
 */
#include "tarvel/relay/gateway_server.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/json_writer.h"

namespace tarvel::relay {
namespace {

constexpr common::Duration kHeaderTimeout = std::chrono::seconds(10);
constexpr common::Duration kIdleTimeout = std::chrono::seconds(60);

common::http::Response mesh_answer(const Gateway& gateway) {
  common::JsonWriter writer;
  writer.begin_object().field("magic", gateway.config().magic).field("nodes", gateway.mesh_snapshot()).end_object();
  common::http::Response answer{200, {}, writer.finish().value_or("")};
  answer.headers.set("Content-Type", "application/json");
  return answer;
}

common::http::Response banner(std::string_view ws_path) {
  common::http::Response answer{200, {}, fmt::format("tarvel relay gateway\nendpoints: {}, {}\n", ws_path, kMeshPath)};
  answer.headers.set("Content-Type", "text/plain; charset=utf-8");
  return answer;
}

// The WebSocket path: "/ws" when empty; it must not shadow the other routes.
common::Result<std::string> checked_ws_path(std::string_view ws_path) {
  std::string path = ws_path.empty() ? std::string(kDefaultWebSocketPath) : std::string(ws_path);
  // The mesh route is matched first, so a WebSocket at that path could never be reached, and "/"
  // is kept for the banner.
  if (path == "/" || path == kMeshPath) return common::fail("relay: ws path must differ from / and /api/mesh");
  return path;
}

}  // namespace

// The handler owns its copy of the path but only refers to the gateway, which must therefore
// outlive the server.
common::http::Handler gateway_routes(Gateway& gateway, std::string ws_path) {
  return [&gateway, ws_path = std::move(ws_path)](common::http::Exchange& exchange) {
    const std::string& path = exchange.request().path;
    if (path == kMeshPath) {
      (void)exchange.respond(mesh_answer(gateway));
    } else if (path == ws_path) {
      gateway.serve_websocket(exchange);
    } else {
      (void)exchange.respond(banner(ws_path));
    }
  };
}

common::Result<std::unique_ptr<GatewayServer>> GatewayServer::start(Gateway& gateway,
                                                                    const GatewayListenOptions& options,
                                                                    common::Clock& clock) {
  std::optional<common::net::TlsServerFiles> tls;
  if (!options.cert_file.empty() && !options.key_file.empty()) {
    tls = common::net::TlsServerFiles{options.cert_file, options.key_file};
  }
  // Checked before listening, so that a bad path opens no port. Only the error is used here; the
  // other start checks again, because callers can reach it directly, and there the empty path
  // becomes "/ws".
  if (auto checked = checked_ws_path(options.ws_path); !checked) return std::unexpected(checked.error());
  auto listener = common::net::Listener::listen(options.listen_address, tls ? &*tls : nullptr);
  if (!listener) return std::unexpected(listener.error());
  return start(gateway, std::move(*listener), options.ws_path, clock);
}

common::Result<std::unique_ptr<GatewayServer>> GatewayServer::start(Gateway& gateway,
                                                                    std::unique_ptr<common::net::Listener> listener,
                                                                    std::string ws_path, common::Clock& clock) {
  auto checked = checked_ws_path(ws_path);
  if (!checked) return std::unexpected(checked.error());
  common::http::ServerOptions server_options;
  server_options.header_timeout = kHeaderTimeout;
  server_options.idle_timeout = kIdleTimeout;
  auto server = common::http::Server::start(std::move(listener), std::move(server_options),
                                            gateway_routes(gateway, std::move(*checked)), clock);
  if (!server) return std::unexpected(server.error());
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(*server)));
}

common::Status run_gateway(std::stop_token stop, Gateway& gateway, const GatewayListenOptions& options,
                           common::Clock& clock) {
  auto server = GatewayServer::start(gateway, options, clock);
  if (!server) return std::unexpected(server.error());
  std::mutex mutex;
  // The plain condition variable has no wait that takes a stop token; this one does.
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up goes back to waiting and only a stop
  // request ends the wait. A token that was stopped earlier returns at once, and the server just
  // started is stopped again.
  stopped.wait(lock, stop, [] { return false; });
  (*server)->stop();
  return {};
}

}  // namespace tarvel::relay
