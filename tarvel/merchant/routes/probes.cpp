/*
 * Answers the liveness and readiness probes and writes the wallet-lite gauges. Both handlers pass
 * the same method check first, which writes the refusal itself. Liveness then needs just the
 * service's clock, while readiness and the gauge writer each ask the node for its block count and
 * report a failed call as data. No state is kept here between calls: what lasts is in the service
 * and its store.
 */
#include "tarvel/merchant/routes/probes.h"

#include <array>
#include <chrono>
#include <string_view>

#include "common/json_object.h"
#include "common/timestamp.h"
#include "tarvel/merchant/chainview/seed_registry.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/routes/health.h"
#include "tarvel/merchant/store/metrics.h"

namespace tarvel::merchant {
namespace {

using common::JsonObject;

constexpr std::string_view kSentinelMarker = "TARVEL_CR5T18_SENTINEL_METRICS_READY=1";

constexpr std::array<std::string_view, 7> kWalletLiteSwitches = {
    "tarvel_wallet_lite_enabled",
    "tarvel_wallet_vault_onboarding_enabled",
    "tarvel_companion_download_portal_enabled",
    "tarvel_local_vault_2fa_enabled",
    "tarvel_dashboard_no_seed_custody",
    "tarvel_windows_companion_deploy_fix_ready",
    "tarvel_local_2fa_qr_svg_ready",
};

// True means the 405 is already written, so the caller must return at once or it would answer the
// same exchange twice.
bool refuse_all_but_get(common::http::Exchange& exchange) {
  if (exchange.request().method == "GET") return false;
  write_err(exchange, 405, "method not allowed");
  return true;
}

}  // namespace

void handle_livez(Service& service, common::http::Exchange& exchange) {
  if (refuse_all_but_get(exchange)) return;
  write_json(exchange, 200,
             JsonObject{{"marker", kSentinelMarker},
                        {"ok", true},
                        {"service", "tarvel-dashboard"},
                        {"time", common::format_rfc3339(service.now().utc())}});
}

void handle_readyz(Service& service, common::http::Exchange& exchange) {
  if (refuse_all_but_get(exchange)) return;
  const auto height = service.rpc().get_block_count();
  if (!height) {
    // The status is the same as on success, so a monitor has to read "ok" or "rpc" to notice that
    // the node is down.
    write_json(exchange, 200,
               JsonObject{{"error", height.error().message()}, {"marker", kSentinelMarker}, {"ok", false}, {"rpc", false}});
    return;
  }
  write_json(exchange, 200,
             JsonObject{{"block_count", *height},
                        {"marker", kSentinelMarker},
                        {"ok", true},
                        {"rpc", true},
                        {"target_spacing_seconds", kTargetSpacingSeconds}});
}

void record_wallet_lite_metrics(const Service& service, std::stop_token stop) {
  Store& store = service.store();
  for (const std::string_view name : kWalletLiteSwitches) record_metric(store, name, 1);
  record_metric(store, "tarvel_target_spacing_seconds", static_cast<double>(kTargetSpacingSeconds));
  record_metric(store, "tarvel_seed_registry_entries",
                static_cast<double>(current_seed_registry_entries(service).size()));
  record_metric(store, "tarvel_sentinel_metrics_ready", 1);
  // The stop token goes into the node call, the one step here that is handed it; the readiness
  // handler passes none.
  if (const auto height = service.rpc().get_block_count(std::move(stop))) {
    record_metric(store, "tarvel_block_height", static_cast<double>(*height));
    record_metric(store, "tarvel_rpc_ready", 1);
  } else {
    record_metric(store, "tarvel_rpc_ready", 0);
  }
  // A zero time means no pass is recorded yet. Without this check the gauge would show an age
  // counted from the zero time.
  if (const common::Time last_pass = service.snapshot_runtime().last_pass_at; !last_pass.is_zero()) {
    const auto age = service.now().unix_nanoseconds() - last_pass.unix_nanoseconds();
    // Converting before dividing keeps fractions of a second: 1,500,000,000 ns gives 1.5.
    record_metric(store, "tarvel_runtime_last_pass_age_seconds", static_cast<double>(age) / 1e9);
  }
}

}  // namespace tarvel::merchant
