/*
 * Builds two diagnostic JSON answers, one open to callers without credentials and one for a known
 * merchant. Each handler first settles whether the request may go on, then asks the node for its
 * block count, and only after that reads the service's runtime state, so a slow node call does not
 * make that state stale. The rest is constant text from two compile-time tables, copied in by a
 * shared helper; the merchant answer takes a contiguous slice of the second table, so the order of
 * its rows matters. The handlers keep no state of their own. They differ on a node failure: the
 * open one stops with a short answer, the merchant one still gives its full set of members.
 */
#include "tarvel/merchant/routes/health.h"

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "common/json_object.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/node/rpc/wire.h"

namespace tarvel::merchant {
namespace {

using namespace std::string_view_literals;
using common::JsonMember;
using common::JsonObject;

// These two limits are only reported here; no line in these handlers checks a transaction against
// them. The same numbers are written out in the "vweight_policy" text of handle_health and in the
// first two rows of kMarkers, so a change has to be made in all of those places.
constexpr std::uint64_t kSoftTxVweight = 8'000'000;
constexpr std::uint64_t kHardTxVweight = 25'000'000;
// Reported as it stands under "murok_v3_native_rawtx_weight_cap_bytes"; a marker in kMarkers
// repeats the figure as 4M.
constexpr std::uint64_t kMurokV3RawTxWeightCapBytes = 4'000'000;

// Pairs of member name and text, sent by handle_health alone. The sv suffix is needed on both
// halves: a plain literal would make the pair's second type const char*, and the array can deduce
// its element type only when all rows agree. A row added here raises the member count that the
// health test expects.
constexpr std::array kVersions = {
    std::pair{"cr5n_version"sv, "buildfix14cr5n-transfer-wire-commitment-binding-v2"sv},
    std::pair{"cr5o_version"sv, "buildfix14cr5o-native-proof-transcript-alignment-v1"sv},
    std::pair{"cr5p_version"sv, "buildfix14cr5p-chain-preserving-ring-member-index-v1"sv},
    std::pair{"cr5q_version"sv, "buildfix14cr5q-sin-temp-miner-idle-balance-30m-v1"sv},
    std::pair{"cr5r_version"sv, "buildfix14cr5r-transfer-submit-freeze-clear-form-v1"sv},
    std::pair{"cr5s_version"sv, "buildfix14cr5s-pending-reconcile-miner-diagnostics-v1"sv},
    std::pair{"cr5t_version"sv, "buildfix14cr5t-large-relay-storage-compact-us-cpu-v1"sv},
    std::pair{"cr5t1_version"sv, "buildfix14cr5t1-wallet-balance-attribution-dedupe-v1"sv},
    std::pair{"cr5t17_version"sv, "cr5t17a-miner-remote-tip-fallback-v1"sv},
    std::pair{"cr5t18_version"sv, "cr5t18-consumer-wallet-lite-v1"sv},
};

// The markers of the health answer; those from kPaymentFirst on, kPaymentCount of them, are also
// the runtime answer's.
constexpr std::array kMarkers = {
    std::pair{"max_tx_vweight_marker"sv, "TARVEL_VWEIGHT_SOFT_8M_HARD_25M=1"sv},
    std::pair{"soft_tx_vweight_marker"sv, "TARVEL_VWEIGHT_SOFT_CAP_8M=1"sv},
    std::pair{"node_rpc_large_rawtx_json_marker"sv, "TARVEL_NODE_RPC_LARGE_RAWTX_JSON_CA=1"sv},
    std::pair{"node_rpc_body_limit_marker"sv, rpc::kRequestBodyLimitMarker},
    std::pair{"murok_v3_native_rawtx_weight_cap_marker"sv, "TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1"sv},
    std::pair{"murok_v3_native_rawtx_weight_policy_marker"sv, "TARVEL_MEMPOOL_MUROK_V3_RAWTX_WEIGHT_POLICY_CB=1"sv},
    std::pair{"transfer_confirmation_latency_marker"sv, "TARVEL_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1"sv},
    std::pair{"fast_confirmation_feedback_marker"sv, "TARVEL_FAST_CONFIRMATION_FEEDBACK_CJ=1"sv},
    std::pair{"client_submit_pending_fee_freeze_marker"sv, "TARVEL_CLIENT_SUBMIT_PENDING_FEE_FREEZE_CJ=1"sv},
    std::pair{"mainnet_balance_freeze_sync_marker"sv, "TARVEL_MAINNET_BALANCE_FREEZE_SYNC_CK=1"sv},
    std::pair{"removed_crypto_trace_purge_marker"sv, "TARVEL_REMOVED_CRYPTO_TRACE_PURGE_CL=1"sv},
    std::pair{"client_transfer_policy_gate_marker"sv, "TARVEL_CLIENT_TRANSFER_POLICY_GATE_CM=1"sv},
    std::pair{"transfer_intent_preapproval_marker"sv, "TARVEL_TRANSFER_INTENT_PREAPPROVAL_CM=1"sv},
    std::pair{"payment_intent_address_pool_required_marker"sv, "TARVEL_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1"sv},
    std::pair{"payment_credit_global_output_unique_marker"sv, "TARVEL_PAYMENT_CREDIT_GLOBAL_OUTPUT_UNIQUE_CM=1"sv},
    std::pair{"scanner_amount_source_tag_marker"sv, "TARVEL_SCANNER_AMOUNT_SOURCE_TAG_CM=1"sv},
    std::pair{"client_confirmed_spent_gidx_exclusion_marker"sv, "TARVEL_CLIENT_CONFIRMED_SPENT_GIDX_EXCLUSION_CK=1"sv},
    std::pair{"cr5n_version_marker"sv, "TARVEL_BUILDCR5N_TRANSFER_CRS_COMMITMENT_BINDING=1"sv},
    std::pair{"cr5o_version_marker"sv, "TARVEL_BUILDCR5O_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT=1"sv},
    std::pair{"cr5p_version_marker"sv, "TARVEL_BUILDCR5P_CHAIN_PRESERVING_RING_MEMBER_INDEX=1"sv},
    std::pair{"cr5q_version_marker"sv, "TARVEL_BUILDCR5Q_SIN_TEMP_MINER_IDLE_BALANCE_30M=1"sv},
    std::pair{"dashboard_idle_balance_30m_marker"sv, "TARVEL_DASHBOARD_IDLE_BALANCE_30M_CR5Q=1"sv},
    std::pair{"cr5r_version_marker"sv, "TARVEL_BUILDCR5R_TRANSFER_SUBMIT_FREEZE_CLEAR_FORM=1"sv},
    std::pair{"transfer_submit_freeze_clear_form_marker"sv, "TARVEL_TRANSFER_SUBMIT_FREEZE_CLEAR_FORM_CR5R=1"sv},
    std::pair{"cr5s_version_marker"sv, "TARVEL_BUILDCR5S_PENDING_RECONCILE_MINER_DIAGNOSTICS=1"sv},
    std::pair{"pending_transfer_reconcile_marker"sv, "TARVEL_PENDING_TRANSFER_RECONCILE_CR5S=1"sv},
    std::pair{"mempool_miner_diagnostics_marker"sv, "TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1"sv},
    std::pair{"cr5t_version_marker"sv, "TARVEL_BUILDCR5T_LARGE_RELAY_STORAGE_COMPACT=1"sv},
    std::pair{"p2p_large_murok_relay_marker"sv, "TARVEL_P2P_LARGE_MUROK_RELAY_CR5T=1"sv},
    std::pair{"mempool_rebroadcast_rpc_marker"sv, "TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1"sv},
    std::pair{"mempool_capacity_policy_marker"sv, "TARVEL_MEMPOOL_CAPACITY_POLICY_CR5T=1"sv},
    std::pair{"compact_proof_storage_policy_marker"sv, "TARVEL_COMPACT_PROOF_STORAGE_POLICY_CR5T=1"sv},
    std::pair{"cr5t1_version_marker"sv, "TARVEL_BUILDCR5T1_WALLET_BALANCE_ATTRIBUTION_DEDUPE=1"sv},
    std::pair{"wallet_balance_attribution_marker"sv, "TARVEL_WALLET_BALANCE_ATTRIBUTION_DEDUPE_CR5T1=1"sv},
    std::pair{"wallet_supply_invariant_marker"sv, "TARVEL_WALLET_SUPPLY_INVARIANT_GUARD_CR5T1=1"sv},
    std::pair{"ring_member_canonical_commitment_index_marker"sv, "TARVEL_RING_MEMBER_CANONICAL_COMMITMENT_INDEX_CR5P=1"sv},
    std::pair{"native_proof_transcript_alignment_marker"sv, "TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1"sv},
    std::pair{"transfer_public_input_hash_marker"sv, "TARVEL_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_CR5O=1"sv},
    std::pair{"transfer_crs_commitment_binding_marker"sv, "TARVEL_TRANSFER_CRS_COMMITMENT_BINDING_CR5N=1"sv},
    std::pair{"consensus_crs_v19_only_marker"sv, "TARVEL_CONSENSUS_CRS_V19_ONLY_CR5N=1"sv},
    std::pair{"transfer_selected_gidx_wire_input_marker"sv, "TARVEL_TRANSFER_SELECTED_GIDX_WIRE_INPUT_CR5N=1"sv},
    std::pair{"vorn_miner_self_sync_marker"sv, "TARVEL_CR5T11_VORN_MINER_SELF_SYNC_SIGNED_HEARTBEAT=1"sv},
    std::pair{"vorn_miner_download_hub_marker"sv, "TARVEL_CR5T13_VORN_MINER_DOWNLOAD_HUB=1"sv},
    std::pair{"wallet_legacy_balance_compat_removed_marker"sv, "TARVEL_WALLET_LEGACY_BALANCE_COMPAT_REMOVED_CR5T15=1"sv},
    std::pair{"cr5t17_version_marker"sv, "TARVEL_CR5T17_MINER_HOTPLUG_FAILOVER=1"sv},
    std::pair{"miner_sync_safe_hotplug_marker"sv, "TARVEL_MINER_SYNC_SAFE_HOTPLUG_CR5T17=1"sv},
    std::pair{"miner_remote_tip_fallback_marker"sv, "TARVEL_MINER_REMOTE_TIP_FALLBACK_CR5T17A=1"sv},
    std::pair{"cr5t18_version_marker"sv, "TARVEL_CR5T18_CONSUMER_WALLET_LITE=1"sv},
    std::pair{"seed_relay_registry_marker"sv, "TARVEL_CR5T18_SEED_RELAY_REGISTRY=1"sv},
    std::pair{"sentinel_metrics_marker"sv, "TARVEL_CR5T18_SENTINEL_METRICS_READY=1"sv},
    std::pair{"public_node_onboarding_marker"sv, "TARVEL_CR5T18_PUBLIC_NODE_ONBOARDING=1"sv},
};
// Index of the slice's first row, counted from zero: six rows about size and weight limits come
// before it. With eleven rows the slice covers indexes 6 to 16. Inserting or removing a row above
// it means changing this number too.
constexpr std::size_t kPaymentFirst = 6;
constexpr std::size_t kPaymentCount = 11;
// Stops the build when the table and the slice drift apart. The total catches a row added or
// removed anywhere, and the two names catch a slice that starts or ends on the wrong row: 6 + 11 -
// 1 = 16 has to be the last transfer or payment marker.
static_assert(kMarkers.size() == 51 && kMarkers[kPaymentFirst].first == "transfer_confirmation_latency_marker" &&
              kMarkers[kPaymentFirst + kPaymentCount - 1].first == "client_confirmed_spent_gidx_exclusion_marker");

// Takes a span of fixed extent so that one template serves the whole tables (N = 10 and N = 51)
// and the slice (N = 11). N is deduced from the span type, which is why callers wrap an array in
// std::span themselves instead of passing it directly.
template <std::size_t N>
void add_texts(JsonObject& answer, std::span<const std::pair<std::string_view, std::string_view>, N> texts) {
  for (const auto& [key, text] : texts) answer.emplace(key, text);
}

// The members both answers share: the pass, the block spacing and the pass interval.
void add_runtime(JsonObject& answer, const Service& service) {
  // The snapshot is taken at this moment, so callers run add_runtime after their node call to
  // report a pass that finished in the meantime.
  answer.emplace("runtime", JsonMember::nested(service.snapshot_runtime()));
  answer.emplace("target_spacing_seconds", kTargetSpacingSeconds);
  // The cast drops fractions of a second rather than rounding: an interval of 2500 ms is reported
  // as 2, and one below a second as 0.
  answer.emplace("background_sync_interval_seconds",
                 std::chrono::duration_cast<std::chrono::seconds>(service.config().background_sync_interval).count());
}

}  // namespace

void handle_health(Service& service, common::http::Exchange& exchange) {
  // Checked before the node is asked, so a wrong method costs no node call and gives 405 even when
  // the node is down. HEAD is refused as well.
  if (exchange.request().method != "GET") {
    write_err(exchange, 405, "method not allowed");
    return;
  }
  const auto height = service.rpc().get_block_count();
  if (!height) {
    // The status stays 200 although the node failed, so a monitor has to read "ok" or "rpc" and
    // not the status code. Returning here leaves out the counts, the runtime state and the
    // constant tables.
    write_json(exchange, 200, JsonObject{{"ok", false}, {"rpc", false}, {"error", height.error().message()}});
    return;
  }
  // Nine members start the object; one for the counts, three from add_runtime, ten versions and 51
  // markers follow, 74 in all. The names have to stay distinct across these sources for that total
  // to hold. The hard limit appears under two names, "hard_tx_vweight" and "max_tx_vweight".
  JsonObject answer{
      {"ok", true},
      {"rpc", true},
      {"block_count", *height},
      {"soft_tx_vweight", kSoftTxVweight},
      {"hard_tx_vweight", kHardTxVweight},
      {"max_tx_vweight", kHardTxVweight},
      {"vweight_policy", "soft=8000000 warn; hard=25000000 reject; fee=actual-vweight-relay-floor"},
      {"node_rpc_body_limit_bytes", rpc::kMaxRequestBodyBytes},
      {"murok_v3_native_rawtx_weight_cap_bytes", kMurokV3RawTxWeightCapBytes},
  };
  auto counts = service.table_counts();
  // Failed counts become a literal null, so the member is present either way and "ok" stays true:
  // that flag speaks of the node, not of the store. The counts are moved out, so they must not be
  // used after this line.
  answer.emplace("counts", counts ? JsonMember::nested(std::move(*counts)) : JsonMember(common::RawJson{"null"}));
  add_runtime(answer, service);
  add_texts(answer, std::span(kVersions));
  add_texts(answer, std::span(kMarkers));
  write_json(exchange, 200, answer);
}

void handle_runtime(Service& service, common::http::Exchange& exchange) {
  // An empty result means the guard has already written the refusal, so the handler returns
  // without writing a second answer. Placed first, it also keeps a refused caller from causing a
  // node call.
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const auto height = service.rpc().get_block_count();
  // A failed call does not end this answer. A "block_count" of 0 can therefore mean failure, and
  // "rpc_ok" is what tells the two cases apart. The merchant id comes from the caller that the
  // guard identified, not from anything in the request read here.
  JsonObject answer{
      {"merchant_id", caller->merchant.id},
      {"rpc_ok", height.has_value()},
      {"block_count", height.value_or(0)},
  };
  add_runtime(answer, service);
  // The slice bounds are template arguments, which keeps the extent fixed at 11 as add_texts needs
  // and has them checked against the table while compiling. With three members above and three
  // from add_runtime, the answer has 17.
  add_texts(answer, std::span(kMarkers).subspan<kPaymentFirst, kPaymentCount>());
  write_json(exchange, 200, answer);
}

}  // namespace tarvel::merchant
