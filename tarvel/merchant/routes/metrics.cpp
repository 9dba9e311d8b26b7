/*
 * Answers a scrape in a fixed order: the store's gauges are refreshed first, then the optional
 * recorder runs, then the handler writes its own gauges, so its values win over what the recorder
 * wrote under the same names. The body is built from one snapshot taken after all these writes.
 * The method check comes before them, so a refused request changes no gauge.
 */
#include "tarvel/merchant/routes/metrics.h"

#include <fmt/format.h>

#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/store/metrics.h"

namespace tarvel::merchant {

std::vector<std::string> sorted_metric_lines(const std::map<std::string, double>& gauges) {
  // std::map orders std::string keys by unsigned bytes, which is the order wanted.
  std::vector<std::string> lines;
  lines.reserve(gauges.size());
  for (const auto& [name, value] : gauges) lines.push_back(fmt::format("{} {:.0f}", name, value));
  return lines;
}

void handle_metrics(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "GET") {
    write_err(exchange, 405, "method not allowed");
    return;
  }
  Store& store = service.store();
  refresh_commercial_metrics(store);
  if (const auto& recorder = service.metrics_recorder()) recorder(exchange.stop_token());
  // When the counts cannot be taken the scrape still goes on; this gauge is just not written.
  if (auto counts = debug_counts(store)) {
    record_metric(store, "tarvel_transfers_total", static_cast<double>(counts->at("transfers")));
  }
  // A zero time means no pass has been recorded yet.
  if (const RuntimeState runtime = service.snapshot_runtime(); !runtime.last_pass_at.is_zero()) {
    record_metric(store, "tarvel_runtime_last_pass_timestamp",
                  static_cast<double>(runtime.last_pass_at.unix_seconds()));
  }
  record_metric(store, "tarvel_schema_unique_indexes_missing",
                static_cast<double>(store.missing_unique_indexes().size()));

  std::string body;
  for (const std::string& line : sorted_metric_lines(metrics_snapshot(store))) body += line + "\n";
  common::http::Response response{.status = 200, .body = std::move(body)};
  response.headers.set("Content-Type", kMetricsContentType);
  (void)exchange.respond(std::move(response));
}

}  // namespace tarvel::merchant
