#pragma once
// The merchant service's "/metrics" page: every gauge of the store as a plain-text sample line
// (the Prometheus text format 0.0.4, samples only), refreshed on every scrape. The route asks for
// no authentication; the API's rate limiter and gates still apply in front of it.

#include <map>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The answer's Content-Type.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// "name value" per gauge in ascending byte order of the name, the value rounded to an integer as
// printf's "%.0f" rounds (12.7 -> 13, 12.5 -> 12, -0.4 -> -0).
std::vector<std::string> sorted_metric_lines(const std::map<std::string, double>& gauges);

// Serves a scrape: GET only (any other method, HEAD included: 405 {"error": "method not allowed"}).
// Refreshes the store's gauges, runs the service's metrics recorder, writes "tarvel_transfers_total"
// (when the counts can be taken), "tarvel_runtime_last_pass_timestamp" (once a background pass has
// run) and "tarvel_schema_unique_indexes_missing" (the unique rules the store could not build),
// then answers 200 with a line per gauge, each ending in a line feed.
void handle_metrics(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
