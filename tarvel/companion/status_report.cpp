/*
 * Builds the status answer in two stages: a fixed part assembled once per process, and a copy of
 * it per call that receives the network and process number. fixed_members draws on named constants
 * of other modules, on the chain parameters from built_in_params and on the tables below. The
 * tables are split by how a value comes about: written out, plain true or false, or derived from
 * the key by marker_text. After the first call the shared part is only read. A new member goes
 * into exactly one place, and the count and the expected JSON of the test change with it.
 */
#include "tarvel/companion/status_report.h"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "tarvel/companion/limits.h"
#include "tarvel/node/rpc/wire.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::companion {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Limits that other programs of the system enforce and that pages learn from this report: the
// stack reserve written into the Windows executable's header, and the body limit of the merchant
// web API's client-signed transfer submission.
constexpr std::uint64_t kWindowsStackReserveBytes = 64ull * 1024 * 1024;

// The last row reuses kStatusVersion, so cr5t2_version and the report's version member stay equal,
// which the test checks; the other rows are literals of their own. The array size must match the
// rows: a surplus row doesn't compile, and a missing one leaves an empty pair that would be
// reported under an empty key.
constexpr std::array<Pair, 11> kVersions{{
    {"wallet_lite_version", "cr5t18-consumer-wallet-lite-v1"},
    {"cr5l_version", "buildfix14cr5l-transfer-verifier-rc-diagnostics-v1"},
    {"cr5m_version", "buildfix14cr5m-transfer-timeout-architecture-v1"},
    {"cr5n_version", "buildfix14cr5n-transfer-wire-commitment-binding-v2"},
    {"cr5o_version", "buildfix14cr5o-native-proof-transcript-alignment-v1"},
    {"cr5p_version", "buildfix14cr5p-chain-preserving-ring-member-index-v1"},
    {"cr5r_version", "buildfix14cr5r-transfer-submit-freeze-clear-form-v1"},
    {"cr5s_version", "buildfix14cr5s-pending-reconcile-miner-diagnostics-v1"},
    {"cr5t_version", "buildfix14cr5t-large-relay-storage-compact-us-cpu-v1"},
    {"cr5t1_version", "buildfix14cr5t1-wallet-balance-attribution-dedupe-v1"},
    {"cr5t2_version", kStatusVersion},
}};

// The numbers 8000000 and 25000000 in vweight_policy are typed in and don't follow kSoftTxVWeight
// and kHardTxVWeight, which supply the numeric members soft_tx_vweight and hard_tx_vweight. A
// change to either limit therefore needs this row edited too, and the similar text in
// transfer_quote.cpp with it.
constexpr std::array<Pair, 7> kStatements{{
    {"secret_boundary", "mnemonic accepted only by local loopback companion; VPS receives no mnemonic/scanner/spend key"},
    {"vweight_policy", "soft=8000000 warn; hard=25000000 reject; fee=actual-vweight-relay-floor"},
    {"root_cause_fixed", "windows_native_prover_stack_overflow_0xc00000fd_heap_ring_and_pe_stack"},
    {"root_cause_fixed_cg", "receiver_scan_stores_canonical_envelope_commitment_for_transfer_inputs"},
    {"root_cause_fixed_ch",
     "legacy_noncanonical_outputs_are_classified_and_excluded_without_mutating_chain_history"},
    {"root_cause_fixed_ck", "wallet_cards_preview_and_build_share_pending_and_confirmed_spent_gidx_exclusion"},
    {"root_cause_fixed_cj",
     "client_dashboard_polls_transfer_refresh_after_mempool_acceptance_and_reports_confirmation_latency"},
}};

// Each name becomes a member with the value true; nothing is probed at run time. Deleting a name
// drops the member instead of reporting false, and a page that reads the missing key gets
// undefined. The size 47 has to change with the list, as for kVersions.
constexpr std::array<std::string_view, 47> kTrue{
    "transfer_sign_compatible", "native_proof_transcript_alignment", "transfer_crs_commitment_binding",
    "transfer_timeout_architecture", "installer_watchdog_diagnostics", "extension_create_wallet_bridge",
    "local_transfer_v3_null_safe", "key_image_dedupe", "dynamic_fee_policy", "companion_crash_diagnostics",
    "confirm_address_masked", "build_transfer_subprocess", "balance_refresh_only", "native_proof_init_guard",
    "crs_bound_proof_status", "native_status_detail", "large_stack_transfer", "windows_pe_stack_reserve",
    "candidate_retry_expansion", "verifier_rc_diagnostics", "balance_split_visible", "build_transfer_fail_fast",
    "canonical_ring_decoy_filter", "ring_commitment_dedupe", "legacy_coinbase_spend_compat_removed",
    "clean_canonical_q28_mainnet", "global_8min_difficulty_retarget", "relay_feerate_floor", "build_fee_iterations",
    "artifact_limit_compact_fallback", "transfer_long_prover_timeout", "transfer_ephemeral_wallet",
    "transfer_immediate_failfast", "transfer_candidate_retry", "transfer_local_reset_sop",
    "transfer_native_crash_early_abort", "transfer_fast_diagnose", "transfer_adaptive_prover_timeout",
    "transfer_timeout_escalation", "transfer_windows_stack_worker", "transfer_heap_safe_native_prover",
    "client_transfer_submit_large_rawtx_json", "client_key_image_conflict_retry", "transfer_size_compaction",
    "recipient_transferable_commitment", "legacy_output_hygiene", "mainnet_pending_fee_freeze"};

// Reported as false rather than left out, so a page can tell a feature that is off from a key the
// companion doesn't know. Some names lie close to those above: legacy_coinbase_spend_compat is
// false while legacy_coinbase_spend_compat_removed is true. One name in both lists would claim two
// values for one member.
constexpr std::array<std::string_view, 4> kFalse{"single_unlock_reuse", "single_unlock_all_vaults",
                                                 "compact_transfer_fallback", "legacy_coinbase_spend_compat"};

// Markers whose feature text is their key without "_marker", in capitals.
constexpr std::array<std::string_view, 14> kStemMarkers{
    "cr5t19d_wallet_account_state_marker", "cr5t19d_masked_address_receive_qr_marker",
    "cr5t19d_transfer_preflight_ux_marker", "cr5t19i_new_wallet_multi_vault_marker",
    "cr5t19i_mnemonic_onetime_display_marker", "cr5t19i_wallet_balance_scan_marker",
    "cr5t19i_chain_records_query_marker", "cr5t19j_login_balance_without_companion_marker",
    "cr5t19j_companion_compatibility_matrix_marker", "cr5t19j_balance_state_classifier_marker",
    "cr5t19j_transfer_sign_compat_marker", "build_transfer_subprocess_marker",
    "legacy_coinbase_spend_compat_removed_marker", "artifact_limit_compact_fallback_marker"};

// Markers whose feature text is that stem, an underscore and the suffix of their group.
struct SuffixGroup {
  // In capitals and without a leading underscore: marker_text converts only the key and adds the
  // underscore itself.
  std::string_view suffix;
  // An initializer_list refers to its elements without owning them. The arrays behind these lists
  // live as long as the table that is brace-initialised with them; a group assigned a braced list
  // later would be left pointing at elements that are gone.
  std::initializer_list<std::string_view> keys;
};
// The group decides the text, so moving a key changes what pages read:
// v19_snapshot_manifest_marker under CN gives TARVEL_V19_SNAPSHOT_MANIFEST_CN=1, and under CO it
// would end in CO=1. The 38 groups hold 80 keys together.
const std::array<SuffixGroup, 38> kSuffixMarkers{{
    {"CR5R", {"transfer_submit_freeze_clear_form_marker"}},
    {"CR5S", {"pending_transfer_reconcile_marker"}},
    {"CR5T",
     {"p2p_large_murok_relay_marker", "mempool_rebroadcast_rpc_marker", "mempool_capacity_policy_marker",
      "compact_proof_storage_policy_marker"}},
    {"CR5T2", {"companion_download_static_route_marker"}},
    {"CR5P", {"ring_member_canonical_commitment_index_marker"}},
    {"CR5O", {"native_proof_transcript_alignment_marker"}},
    {"CR5N",
     {"transfer_crs_commitment_binding_marker", "consensus_crs_v19_only_marker",
      "transfer_spendtime_wire_commitment_rebind_marker", "transfer_selected_gidx_wire_input_marker"}},
    {"CR5M", {"transfer_timeout_architecture_marker"}},
    {"DIAGNOSTICS", {"installer_watchdog_marker"}},
    {"POLICY", {"dynamic_fee_marker"}},
    {"MASKED", {"confirm_address_marker"}},
    {"ONLY", {"balance_refresh_marker"}},
    {"GUARD", {"native_proof_init_marker"}},
    {"DETAIL", {"native_status_marker"}},
    {"TIMEOUTS", {"build_transfer_fail_fast_marker"}},
    {"MAINNET", {"clean_canonical_q28_marker"}},
    {"BT", {"transfer_immediate_failfast_marker"}},
    {"BU", {"transfer_candidate_retry_marker"}},
    {"BV", {"transfer_native_crash_early_abort_marker"}},
    {"BW", {"transfer_adaptive_prover_timeout_marker", "transfer_timeout_escalation_marker"}},
    {"BX", {"transfer_windows_stack_worker_marker"}},
    {"BY", {"transfer_heap_safe_native_prover_marker"}},
    {"BZ", {"client_transfer_submit_large_rawtx_json_marker"}},
    {"CA", {"node_rpc_large_rawtx_json_marker"}},
    {"CC", {"client_key_image_conflict_retry_marker"}},
    {"CD",
     {"transfer_size_compaction_marker", "merchant_ledger_no_rawtx_duplicate_marker",
      "proof_serialization_compaction_marker", "binary_ring_commitment_encoding_marker",
      "arity4_folding_prototype_marker", "bdlop_limb_packing_prototype_marker"}},
    {"CE",
     {"mainnet_compact_proof_profile_marker", "compact_proof_profile_activation_marker",
      "arity4_folding_profile_marker", "bdlop_limb_packing_profile_marker", "compact_proof_verifier_profile_marker",
      "proof_profile_mainnet_guard_marker"}},
    {"CF", {"recipient_note_witness_binding_marker", "receiver_decrypted_output_scan_diagnostics_marker"}},
    {"CH", {"legacy_output_hygiene_marker"}},
    {"CJ", {"fast_confirmation_feedback_marker", "client_submit_pending_fee_freeze_marker"}},
    {"CK",
     {"mainnet_balance_freeze_sync_marker", "client_confirmed_spent_gidx_exclusion_marker",
      "single_input_quote_guard_marker"}},
    {"CL", {"removed_crypto_trace_purge_marker"}},
    {"CM",
     {"client_transfer_policy_gate_marker", "transfer_intent_preapproval_marker",
      "payment_intent_address_pool_required_marker", "payment_credit_global_output_unique_marker",
      "scanner_amount_source_tag_marker"}},
    {"CN",
     {"v19_only_runtime_marker", "v19_state_migration_cutover_marker", "v18_v15_runtime_removed_marker",
      "v19_snapshot_manifest_marker", "v19_new_tx_only_marker", "v19_input_witness_seed_binding_marker"}},
    {"CO",
     {"v19_state_migration_spendable_importer_marker", "pre_v19_archive_balance_marker",
      "v19_migrated_wallet_marker", "pre_v19_direct_spend_disabled_marker"}},
    {"CP",
     {"v19_archive_balance_import_action_marker", "v19_imported_archive_spendable_marker",
      "v19_same_mnemonic_migration_marker"}},
    {"CR",
     {"v19_wallet_replacement_migration_marker", "v19_old_output_claim_lock_marker",
      "v19_equivalent_credit_mint_marker", "v19_migration_supply_invariant_marker",
      "v19_new_wallet_native_output_marker"}},
    {"CR5",
     {"pre_v19_import_removed_marker", "clean_latest_canonical_only_marker",
      "legacy_noncanonical_path_removed_marker", "v19_single_transfer_path_marker"}},
}};

// Markers whose feature text follows no rule of the key.
constexpr std::array<Pair, 54> kNamedMarkers{{
    {"wallet_lite_marker", "TARVEL_CR5T18_CONSUMER_WALLET_LITE=1"},
    {"wallet_vault_onboarding_marker", "TARVEL_CR5T19_WALLET_VAULT_ONBOARDING=1"},
    {"local_vault_2fa_marker", "TARVEL_CR5T19_LOCAL_VAULT_2FA=1"},
    {"dashboard_no_seed_custody_marker", "TARVEL_CR5T19_DASHBOARD_NO_SEED_CUSTODY=1"},
    {"cr5l_version_marker", "TARVEL_BUILDCR5L_TRANSFER_VERIFIER_RC_DIAGNOSTICS=1"},
    {"cr5m_version_marker", "TARVEL_BUILDCR5M_TRANSFER_TIMEOUT_ARCHITECTURE=1"},
    {"cr5n_version_marker", "TARVEL_BUILDCR5N_TRANSFER_CRS_COMMITMENT_BINDING=1"},
    {"cr5o_version_marker", "TARVEL_BUILDCR5O_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT=1"},
    {"cr5p_version_marker", "TARVEL_BUILDCR5P_CHAIN_PRESERVING_RING_MEMBER_INDEX=1"},
    {"cr5r_version_marker", "TARVEL_BUILDCR5R_TRANSFER_SUBMIT_FREEZE_CLEAR_FORM=1"},
    {"cr5s_version_marker", "TARVEL_BUILDCR5S_PENDING_RECONCILE_MINER_DIAGNOSTICS=1"},
    {"mempool_miner_diagnostics_marker", mempool::kDiagnosticsMarker},
    {"cr5t_version_marker", "TARVEL_BUILDCR5T_LARGE_RELAY_STORAGE_COMPACT=1"},
    {"cr5t1_version_marker", "TARVEL_BUILDCR5T1_WALLET_BALANCE_ATTRIBUTION_DEDUPE=1"},
    {"wallet_balance_attribution_marker", "TARVEL_WALLET_BALANCE_ATTRIBUTION_DEDUPE_CR5T1=1"},
    {"wallet_supply_invariant_marker", "TARVEL_WALLET_SUPPLY_INVARIANT_GUARD_CR5T1=1"},
    {"cr5t2_version_marker", "TARVEL_BUILDCR5T2_DOWNLOAD_LINK_STATIC_ROUTE=1"},
    {"transfer_public_input_hash_marker", "TARVEL_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_CR5O=1"},
    {"marker", "TARVEL_EXTENSION_CREATE_WALLET_BRIDGE=1"},
    {"update_marker", "TARVEL_COMPANION_UPDATE_SINGLE_UNLOCK=1"},
    {"key_image_marker", "TARVEL_LOCAL_TRANSFER_KEY_IMAGE_DEDUPE=1"},
    {"single_unlock_marker", "TARVEL_LOCAL_VAULT_PASSWORD_REUSE_DISABLED_CR5F=1"},
    {"crash_diagnostics_marker", "TARVEL_COMPANION_CRASH_DIAGNOSTICS=1"},
    {"single_unlock_marker2", "TARVEL_SINGLE_UNLOCK_ALL_VAULTS_DISABLED_CR5F=1"},
    {"crs_bound_marker", "TARVEL_CRS_BOUND_PROOF_STATUS=1"},
    {"large_stack_marker", "TARVEL_NATIVE_TRANSFER_LARGE_STACK=1"},
    {"windows_pe_stack_marker", "TARVEL_WINDOWS_PE_STACK_RESERVE_64M_BY=1"},
    {"candidate_retry_expansion_marker", "TARVEL_TRANSFER_CANDIDATE_RETRY_EXPANSION_CR5L=1"},
    {"verifier_rc_diagnostics_marker", "TARVEL_TRANSFER_VERIFIER_RC_DIAGNOSTICS_CR5L=1"},
    {"balance_split_marker", "TARVEL_TRANSFER_BALANCE_SPLIT_VISIBLE=1"},
    {"canonical_ring_decoy_marker", "TARVEL_CANONICAL_Q28_RING_DECOY_FILTER=1"},
    {"ring_commitment_dedupe_marker", "TARVEL_TRANSFER_RING_COMMITMENT_DEDUPE_CR5K=1"},
    {"compact_transfer_marker", "TARVEL_COMPACT_PRODUCTION_TRANSFER_FALLBACK_DISABLED=1"},
    {"global_8min_difficulty_marker", "TARVEL_GLOBAL_8MIN_DIFFICULTY_RETARGET_BQ=1"},
    {"relay_feerate_marker", "TARVEL_CLIENT_RELAY_FEERATE_FLOOR=1"},
    {"build_fee_iterations_marker", "TARVEL_CLIENT_BUILD_FEE_ITERATIONS=1"},
    {"max_tx_vweight_marker", "TARVEL_VWEIGHT_SOFT_8M_HARD_25M=1"},
    {"soft_tx_vweight_marker", "TARVEL_VWEIGHT_SOFT_CAP_8M=1"},
    {"transfer_long_prover_timeout_marker", "TARVEL_TRANSFER_BUILD_LONG_PROVER_TIMEOUT_BR=1"},
    {"transfer_ephemeral_wallet_marker", "TARVEL_TRANSFER_EPHEMERAL_WALLET_NO_SQLITE_BS=1"},
    {"transfer_local_reset_sop_marker", "TARVEL_WINDOWS_LOCAL_COMPANION_RESET_SOP_BU=1"},
    {"transfer_fast_diagnose_marker", "TARVEL_TRANSFER_PRECHECK_FAST_FAIL_BV=1"},
    {"client_transfer_submit_body_limit_marker", "TARVEL_CLIENT_TRANSFER_SUBMIT_BODY_LIMIT_64M_BZ=1"},
    {"node_rpc_body_limit_marker", rpc::kRequestBodyLimitMarker},
    {"murok_v3_native_rawtx_weight_cap_marker", "TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1"},
    {"murok_v3_native_rawtx_weight_policy_marker", "TARVEL_MEMPOOL_MUROK_V3_RAWTX_WEIGHT_POLICY_CB=1"},
    {"client_transfer_submit_base64_marker", "TARVEL_CLIENT_TRANSFER_SUBMIT_BASE64_RAWTX_CD=1"},
    {"recipient_transferable_commitment_marker", "TARVEL_RECIPIENT_NOTE_TRANSFERABLE_COMMITMENT_CG=1"},
    {"transfer_confirmation_latency_marker", "TARVEL_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1"},
    {"v19_import_button_visible_result_marker", "TARVEL_V19_IMPORT_BUTTON_VISIBLE_RESULT_CR1=1"},
    {"v19_workspace_unlock_prompt_debounce_marker", "TARVEL_V19_WORKSPACE_UNLOCK_PROMPT_DEBOUNCE_CR1=1"},
    {"v19_migration_claim_submit_result_marker", "TARVEL_V19_MIGRATION_CLAIM_SUBMIT_RESULT_CR1=1"},
    {"v19_import_result_timeout_error_surface_marker", "TARVEL_V19_IMPORT_RESULT_TIMEOUT_ERROR_SURFACE_CR3=1"},
    {"v19_output_commitment_field10_marker", "TARVEL_V19_OUTPUT_COMMITMENT_FIELD10_CR4=1"},
}};

// "TARVEL_" + the key without "_marker" in capitals (+ "_" + suffix) + "=1".
std::string marker_text(std::string_view key, std::string_view suffix) {
  // With the key dynamic_fee_marker and the suffix POLICY the text grows from TARVEL_ to
  // TARVEL_DYNAMIC_FEE, then TARVEL_DYNAMIC_FEE_POLICY, and finally gains =1. transfer_quote.cpp
  // writes that same text as a literal under the same key, so the two answers agree only while
  // both are kept in step.
  std::string text = "TARVEL_";
  // Cuts the last seven characters without checking that they spell _marker, so a key with another
  // ending would silently lose part of its stem. For a key shorter than seven the unsigned
  // subtraction wraps to a huge count, which substr clamps, and the key is kept whole.
  for (const char c : key.substr(0, key.size() - std::string_view("_marker").size())) {
    // Arithmetic on ASCII letters, independent of the locale: b is 98, and 98 - 97 + 65 gives 66,
    // which is B. Digits and underscores pass unchanged, so cr5t19i becomes CR5T19I.
    text.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  }
  // The stem markers come with an empty suffix; without this test their texts would end in _=1.
  if (!suffix.empty()) text.append("_").append(suffix);
  return text + "=1";
}

// The chain's spacing and difficulty half-life, from the parameter set as built in.
const params::ChainParams& built_in_params() {
  // Built once, on first use and thread-safely, so the two members that read it see the same set.
  // The returned reference stays valid until program exit.
  static const params::ChainParams chain_params = [] {
    // Passing an empty environment keeps the process's own variables out of the report, so that
    // spacing and half-life stay fixed for the build.
    auto built = params::active(params::empty_env());
    // Only an inconsistent built-in checkpoint table refuses, a fault of the build itself.
    if (!built) std::abort();
    return std::move(*built);
  }();
  return chain_params;
}

// Sets 30 members by hand, then adds the tables: 11 versions, 7 statements, 47 true, 4 false, 14
// stem, 80 suffix and 54 named markers make 247, and network and pid bring it to the 249 the test
// expects. That total holds only while no key appears twice. Some keys share a constant and move
// together, such as large_stack_bytes with transfer_prover_stack_bytes and hard_tx_vweight with
// max_tx_vweight. count() gives bare ticks, so the timeout constants must be durations in seconds
// for their keys to be true.
Answer fixed_members() {
  Answer report{
      {"ok", true},
      {"service", "tarvel-client-scannerd"},
      {"version", kStatusVersion},
      {"min_supported_api", 1},
      {"large_stack_bytes", kProverWorkerStackBytes},
      {"windows_pe_stack_reserve_bytes", kWindowsStackReserveBytes},
      {"candidate_attempt_cap", kCandidateAttemptCap},
      {"candidate_timeout_seconds", kCandidateProductionTimeout.count()},
      {"candidate_diag_timeout_seconds", kCandidateDiagnosticTimeout.count()},
      {"candidate_production_timeout_seconds", kCandidateProductionTimeout.count()},
      {"diagnostic_candidate_cap", kDiagnosticCandidateCap},
      {"production_candidate_cap", kProductionCandidateCap},
      {"hard_crash_abort_threshold", kHardCrashAbortThreshold},
      {"canonical_ring_commitment_len", wallet::kMembershipCommitmentBytes},
      {"target_spacing_seconds", built_in_params().target_spacing},
      {"difficulty_asert_half_life_seconds", built_in_params().asert_half_life},
      {"soft_tx_vweight", kSoftTxVWeight},
      {"hard_tx_vweight", kHardTxVWeight},
      {"max_tx_vweight", kHardTxVWeight},
      {"build_transfer_timeout_seconds", kBuildTransferTimeout.count()},
      {"client_transfer_submit_body_limit_bytes", rpc::kMaxRequestBodyBytes},
      {"node_rpc_body_limit_bytes", rpc::kMaxRequestBodyBytes},
      {"murok_v3_native_rawtx_weight_cap_bytes", mempool::kMinV3WeightCap},
      // Keys of this build's own: proof-library panics answered as JSON errors, the prover's
      // worker on a large stack, and the library's unused imports removed.
      {"native_panic_json_errors", true},
      {"native_panic_json_errors_marker", "TARVEL_NATIVE_PANIC_JSON_ERRORS=1"},
      {"transfer_prover_large_stack", true},
      {"transfer_prover_large_stack_marker", "TARVEL_TRANSFER_PROVER_WORKER_STACK_512M_BX=1"},
      {"transfer_prover_stack_bytes", kProverWorkerStackBytes},
      {"native_unused_imports_cleanup", true},
      {"native_unused_imports_cleanup_marker", "TARVEL_NATIVE_UNUSED_IMPORTS_CLEANUP=1"},
  };
  // The order of these loops and of the rows doesn't show in the answer: members are written in
  // byte order of their keys, as the test checks, so a table may be extended at any place.
  for (const auto& [key, text] : kVersions) report.emplace(key, text);
  for (const auto& [key, text] : kStatements) report.emplace(key, text);
  for (const std::string_view key : kTrue) report.emplace(key, true);
  for (const std::string_view key : kFalse) report.emplace(key, false);
  for (const std::string_view key : kStemMarkers) report.emplace(key, marker_text(key, ""));
  for (const SuffixGroup& group : kSuffixMarkers) {
    for (const std::string_view key : group.keys) report.emplace(key, marker_text(key, group.suffix));
  }
  // Here the rule would give another text: soft_tx_vweight_marker would become
  // TARVEL_SOFT_TX_VWEIGHT=1, but its row says TARVEL_VWEIGHT_SOFT_CAP_8M=1. Two rows take their
  // text from constants of the mempool and RPC modules and follow those when they change.
  for (const auto& [key, text] : kNamedMarkers) report.emplace(key, text);
  return report;
}

}  // namespace

Answer status_report(std::string_view network, std::int64_t pid) {
  // Built by the first caller, while others arriving at the same time wait for it. That first call
  // is also where a refused parameter set would abort the process.
  static const Answer fixed = fixed_members();
  // Each caller gets its own copy, so setting the two members below touches neither the shared
  // object nor a report in use on another thread.
  Answer report = fixed;
  // Kept exactly as passed, neither trimmed nor checked: the test passes testnet with a blank on
  // either side and finds it unchanged. The explicit string copies the characters, so the report
  // doesn't depend on the caller's buffer.
  report.insert_or_assign("network", std::string(network));
  report.insert_or_assign("pid", pid);
  return report;
}

}  // namespace tarvel::companion
