#include "tarvel/relay/gateway_server.h"

#include <condition_variable>
#include <mutex>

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

}  // namespace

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
  std::string ws_path = options.ws_path.empty() ? std::string(kDefaultWebSocketPath) : options.ws_path;
  if (ws_path == "/" || ws_path == kMeshPath) return common::fail("relay: ws path must differ from / and /api/mesh");
  common::http::ServerOptions server_options;
  server_options.listen = options.listen_address;
  if (!options.cert_file.empty() && !options.key_file.empty()) {
    server_options.tls = common::net::TlsServerFiles{options.cert_file, options.key_file};
  }
  server_options.header_timeout = kHeaderTimeout;
  server_options.idle_timeout = kIdleTimeout;
  auto server = common::http::Server::start(std::move(server_options), gateway_routes(gateway, std::move(ws_path)), clock);
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(*server)));
}

common::Status run_gateway(std::stop_token stop, Gateway& gateway, const GatewayListenOptions& options,
                           common::Clock& clock) {
  auto server = GatewayServer::start(gateway, options, clock);
  if (!server) return std::unexpected(server.error());
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait(lock, stop, [] { return false; });
  (*server)->stop();
  return {};
}

}  // namespace tarvel::relay
