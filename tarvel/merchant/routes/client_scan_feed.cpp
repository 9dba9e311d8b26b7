/*
 * Relays one fixed window of the chain's outputs from the node as JSON. The handler rounds the
 * requested start down to a window boundary, asks the node for its sync hint and then for the
 * window, and gathers both in a ScanWindow, from which write_json makes the body. The hint may
 * fail; the window may not.
 */
#include "tarvel/merchant/routes/client_scan_feed.h"

#include <string>
#include <vector>

#include "common/form_input.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/service/node_deadline.h"

namespace tarvel::merchant {
namespace {

// For start=5000 this holds requested_start 5000 and aligned_start 4096, so 904 indexes of the
// window come before the one asked for.
struct ScanWindow {
  std::uint64_t requested_start = 0;
  std::uint64_t aligned_start = 0;
  std::string best_blockhash;
  rpcclient::OutputsRangeResult range;
};

// "start" and "limit" repeat what the node returned, while "aligned_start" and "fixed_window_size"
// are this service's own figures.
void write_json(common::JsonWriter& w, const ScanWindow& s) {
  w.begin_object()
      .field("address_bound", false)
      .field("aligned_start", s.aligned_start)
      .field("authorization_scope", "public encrypted notes only; client decrypts locally")
      .field("best_blockhash", s.best_blockhash)
      .field("fixed_window_size", kScanWindow)
      .field("limit", s.range.limit)
      .field("mode", "public_fixed_window_encrypted_output_feed")
      .field("outputs", s.range.outputs)
      .field("requested_start", s.requested_start)
      .field("scan_public_window_marker", "TARVEL_SCAN_PUBLIC_WINDOW_FEED_CR5F=1")
      .field("server_secret_storage", "none")
      .field("start", s.range.start)
      .field("tip_height", s.range.tip_height)
      .field("total_outs", s.range.total_outs)
      .field("wallet_bound", false)
      .field("wallet_scanning_privacy_model", "fixed-window feed; no wallet_id, no address, no wallet_auth_token")
      .end_object();
}

}  // namespace

std::uint64_t requested_scan_start(std::string_view query) {
  // An absent start becomes an empty string, which fails to parse and ends as 0 like any other
  // unreadable value.
  const std::string start = common::query_value(query, "start").value_or("");
  return common::parse_uint(common::trim_space(start), 10, 64).value_or(0);
}

void handle_client_scan_outputs(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "GET") return write_method_not_allowed(exchange);
  ScanWindow window;
  window.requested_start = requested_scan_start(exchange.request().query);
  window.aligned_start = aligned_scan_start(window.requested_start);
  // Made before the first call, so time spent on the hint is taken from what the window has left.
  const NodeDeadline deadline(service, exchange.stop_token());
  rpcclient::SyncHint hint;
  // A failure is passed over without an answer; best_blockhash then keeps its empty default.
  if (service.rpc().call_into("getwalletsynchint", std::vector<int>{}, hint, deadline.token())) {
    window.best_blockhash = std::move(hint.best_blockhash);
  }
  auto range = service.rpc().get_outputs_range(window.aligned_start, kScanWindow, deadline.token());
  if (!range) return write_err(exchange, 502, range.error().message());
  window.range = std::move(*range);
  write_json(exchange, 200, window);
}

}  // namespace tarvel::merchant
