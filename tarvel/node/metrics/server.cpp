/*
 * Answers HTTP requests for the figures through one handler that keeps a reference to the caller's
 * cells. It renders them anew on each matching request, so a reply shows the values at that moment
 * and nothing is cached.
 */
#include "tarvel/node/metrics/server.h"

namespace tarvel::metrics {

common::Result<std::unique_ptr<common::http::Server>> start_server(const std::string& listen, const Cells& cells,
                                                                   common::Clock& clock) {
  common::http::ServerOptions options;
  options.listen = listen;
  return common::http::Server::start(
      std::move(options),
      [&cells](common::http::Exchange& exchange) {
        common::http::Response response;
        // The comparison is exact and case-sensitive, so "/metrics/" falls through to the 404
        // branch.
        if (exchange.request().path == "/metrics") {
          response.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
          response.body = cells.exposition();
        } else {
          response.status = 404;
          response.headers.set("Content-Type", "text/plain; charset=utf-8");
          response.headers.set("X-Content-Type-Options", "nosniff");
          response.body = "404 page not found\n";
        }
        (void)exchange.respond(std::move(response));  // a failed answer ends the connection; nothing to add
      },
      clock);
}

}  // namespace tarvel::metrics
