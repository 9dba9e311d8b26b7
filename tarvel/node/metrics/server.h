#pragma once
// The metrics endpoint: the exposition of a Cells on the one exact path "/metrics" of its own
// listener (the node's default address is 127.0.0.1:19090), answered with status 200 whatever the
// method; every other path is not found (404). Served by the project's HTTP server with its
// header limit and its header and idle timeouts, so a silent client cannot hold a connection.

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_server.h"
#include "tarvel/node/metrics/metrics.h"

namespace tarvel::metrics {

// Listens on `listen` ("host:port"; port 0 picks one) and serves in the background until the
// returned server is stopped or destroyed. An address that cannot be bound (one in use, for
// instance) fails at once with the listener's error. REQUIRES: `cells` and `clock` outlive the server.
common::Result<std::unique_ptr<common::http::Server>> start_server(const std::string& listen, const Cells& cells,
                                                                   common::Clock& clock = common::real_clock());

}  // namespace tarvel::metrics
