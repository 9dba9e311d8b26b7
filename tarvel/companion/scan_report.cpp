/*
 * Turns a scan request into the answer a page shows as its balance. scan_client_outputs finds the
 * outputs the wallet owns, proof_spendable_outputs picks out the ones that can be spent, and the
 * report sets the two groups side by side as counts, sums and lists. Members that do not depend on
 * the scan are added last by add_canonical_runtime_members.
 */
#include "tarvel/companion/scan_report.h"

#include <vector>

#include "common/hex.h"
#include "tarvel/companion/fee_rule.h"
#include "tarvel/companion/output_hygiene.h"
#include "tarvel/companion/output_scan.h"
#include "tarvel/companion/status_report.h"

namespace tarvel::companion {
namespace {

using wallet::OwnedOutput;

// The members shared by both output lists; received_entry builds on them, so a change here shows
// in both.
Answer detail_entry(const OwnedOutput& output) {
  return {{"gidx", output.gidx},         {"height", output.height},       {"txid", common::to_hex(output.txid)},
          {"vout", output.vout},         {"amount", output.amount},       {"is_change", output.is_change},
          {"murok_v3", output.murok_v3}};
}

// For the commitment, the spend secret and the two seeds only the byte counts are reported. That
// tells a page whether each is there and how long it is, without putting secret values into the
// answer.
Answer received_entry(const OwnedOutput& output) {
  Answer entry = detail_entry(output);
  entry.insert({{"memo", output.memo},
                {"raw_commitment_bytes", output.murok_raw_commitment.size()},
                {"spend_secret_bytes", output.murok_spend_secret.size()},
                {"same_witness_seed_bytes", output.murok_same_witness_seed.size()},
                {"masking_seed_bytes", output.murok_masking_seed.size()}});
  return entry;
}

}  // namespace

// Every value is a constant, so these members read the same whatever was scanned.
// pre_v19_archive_balance is 0 here even when the report's legacy_or_noncanonical_balance is not.
void add_canonical_runtime_members(Answer& answer) {
  answer.insert({
      {"legacy_output_hygiene_marker", kLegacyOutputHygieneMarker},
      {"balance_split_marker", "TARVEL_TRANSFER_BALANCE_SPLIT_VISIBLE=1"},
      {"recipient_transferable_commitment_marker", "TARVEL_RECIPIENT_NOTE_TRANSFERABLE_COMMITMENT_CG=1"},
      {"wallet_balance_attribution_marker", "TARVEL_WALLET_BALANCE_ATTRIBUTION_DEDUPE_CR5T1=1"},
      {"wallet_supply_invariant_marker", "TARVEL_WALLET_SUPPLY_INVARIANT_GUARD_CR5T1=1"},
      {"cr5t2_version", kStatusVersion},
      {"cr5t2_version_marker", "TARVEL_BUILDCR5T2_DOWNLOAD_LINK_STATIC_ROUTE=1"},
      {"companion_download_static_route_marker", "TARVEL_COMPANION_DOWNLOAD_STATIC_ROUTE_CR5T2=1"},
      {"clean_latest_canonical_only_marker", kCleanLatestCanonicalOnlyMarker},
      {"pre_v19_import_removed_marker", kPreV19ImportRemovedMarker},
      {"legacy_noncanonical_path_removed_marker", kLegacyNoncanonicalPathRemovedMarker},
      {"v19_single_transfer_path_marker", kV19SingleTransferPathMarker},
      {"v19_archive_import_enabled", false},
      {"migration_required", false},
      {"pre_v19_archive_balance", 0},
      {"pre_v19_archive_outputs", 0},
      {"pre_v19_direct_spend_disabled", true},
      {"migration_note",
       "CR5 clean canonical-only runtime: pre-V19 import/migration removed; only fresh latest-canonical V19 outputs "
       "are considered spendable."},
  });
}

common::Result<Answer> scan_report(const ClientScanRequest& request) {
  auto scan = scan_client_outputs(request, request.address);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // Refers into the scan result, which therefore has to stay alive until the report is built.
  const std::vector<OwnedOutput>& owned = scan->owned;
  const std::vector<OwnedOutput> spendable = proof_spendable_outputs(owned);
  // Two sums are kept apart: if the wallet owns outputs of 5 and 7 and only the 7 is spendable,
  // decrypted_balance is 12 and spendable_balance is 7.
  const std::uint64_t decrypted_balance = total_amount(owned);
  const std::uint64_t spendable_balance = total_amount(spendable);

  std::vector<std::uint64_t> spendable_ids;
  std::vector<Answer> details, received;
  // The ids and the details are filled in the same pass, so entry i of one list describes the same
  // output as entry i of the other.
  for (const OwnedOutput& output : spendable) {
    spendable_ids.push_back(output.gidx);
    details.push_back(detail_entry(output));
  }
  // Runs over everything owned, so an output that cannot be spent still appears among the received
  // ones.
  for (const OwnedOutput& output : owned) received.push_back(received_entry(output));

  // "balance", "have" and "transferable_balance" all carry the spendable sum; the full sum stands
  // only under "local_balance_total" and "total_decrypted_balance". The address is the one the
  // scan settled on, not the request's text. The checkpoint members repeat what the page sent,
  // "encrypted_outputs_seen" counts the outputs it sent whether or not they are owned, and
  // "pending_outgoing" and "frozen_outputs" are fixed at 0.
  Answer report{
      {"state", "client_scanner_visible"},
      {"address", scan->config.address},
      {"balance", spendable_balance},
      {"have", spendable_balance},
      {"transferable_balance", spendable_balance},
      {"local_balance_total", decrypted_balance},
      {"total_decrypted_balance", decrypted_balance},
      {"decrypted_outputs", owned.size()},
      {"owned_outputs", owned.size()},
      {"spendable_outputs", spendable.size()},
      {"transferable_outputs", spendable.size()},
      {"legacy_or_noncanonical_outputs", excess_over(owned.size(), spendable.size())},
      {"legacy_or_noncanonical_balance", excess_over(decrypted_balance, spendable_balance)},
      {"legacy_hygiene_analysis", nested_json(hygiene_analysis_answer(analyze_output_hygiene(owned)))},
      {"proof_spendable_filter", "buildfix14cp3-native-openable-v19"},
      {"pending_outgoing", 0},
      {"frozen_outputs", 0},
      {"proof_spendable_output_ids", nested_json(spendable_ids)},
      {"proof_spendable_outputs_detail", nested_json(details)},
      {"recent_received_memos", nested_json(received)},
      {"checkpoint_height", request.tip_height},
      {"checkpoint_gidx", request.total_outs},
      {"encrypted_outputs_seen", request.outputs.size()},
      {"balance_available", true},
      {"spendable_available", true},
      {"client_side_balance", true},
      {"secret_storage", "browser-local-companion"},
      {"status_detail",
       "CO V19-only mode: the same mnemonic/vault is retained; pre-V19 outputs are shown as archive balance and must "
       "be imported into a V19 migrated wallet/account before spending. VPS received no mnemonic/scanner/spend key."},
  };
  add_canonical_runtime_members(report);
  return report;
}

}  // namespace tarvel::companion
