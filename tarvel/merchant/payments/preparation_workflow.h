#pragma once
// The record of an automatic wallet preparation: a transfer too heavy for the node's weight policy
// is preceded by self-sends (stages) that merge the wallet's outputs, and this record carries the
// stages' progress from one pass to the next and across restarts. It is kept as compact JSON in
// the transfer's preparation job row (store/workflow_jobs.h); a maintenance run uses the same
// record without a final transfer. Also here: which transfer state means "preparing", and how many
// outputs one stage may merge, read from the weight-policy error that asked for it.
// Nothing here keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "tarvel/wallet/fee/fee_texts.h"

namespace tarvel::merchant {

inline constexpr std::string_view kTransferWorkflowVersion = "auto-prepare-send-v2";
inline constexpr std::string_view kMaintenanceWorkflowVersion = "wallet-maintenance-v40";

// Written in this order; members marked (omit) are left out when zero or empty.
struct PreparationWorkflow {
  std::string version{};
  std::string final_to_address{};
  std::uint64_t final_amount = 0;  // 0: a maintenance run, which ends without a final send
  std::string final_memo{};        // (omit)
  std::string fee_mode{};          // recorded only
  std::uint64_t manual_fee = 0;    // (omit) 0: the final send chooses its fee
  double fee_safety = 0;
  std::uint64_t max_auto_fee = 0;
  std::int64_t stage = 0;                        // the last stage sent; the first is 1
  std::string last_preparation_txid{};           // (omit) 64 lower-case hex characters
  std::uint64_t last_preparation_fee = 0;        // (omit)
  std::uint64_t last_preparation_vweight = 0;    // (omit)
  std::int64_t last_preparation_inputs = 0;      // (omit)
  std::int64_t last_preparation_sent_at = 0;     // (omit) Unix seconds; restarts when the wait does
  std::int64_t stage_retry_count = 0;            // (omit) failures against the current stage
  std::int64_t selection_skip = 0;               // (omit) rotation of the wallet's batch planner
  std::uint64_t max_preparation_fee = 0;         // (omit) 0: max_auto_fee caps later stages
  std::uint64_t max_workflow_fee = 0;            // (omit) recorded and shown only
};

void write_json(common::JsonWriter& writer, const PreparationWorkflow& workflow);
// The stored text of the workflow. REQUIRES: fee_safety finite (the writer refuses NaN and inf).
[[nodiscard]] common::Result<std::string> encode_preparation_workflow(const PreparationWorkflow& workflow);

// Reads a stored workflow: the text trimmed, "empty workflow" when nothing is left; members
// matched by key (exactly, else without regard to case), missing ones left zero, unknown ones
// ignored; the JSON reader's error for anything that is not such an object.
[[nodiscard]] common::Result<PreparationWorkflow> unmarshal_preparation_workflow(std::string_view text);

// A transaction id as status texts show it: trimmed, then its first 12 characters.
std::string_view short_txid(std::string_view txid);

// Whole seconds since the last stage was sent (or its wait restarted); 0 when it never was.
std::int64_t preparation_age_seconds(const PreparationWorkflow& workflow, common::Time now);
// An age as status texts show it: "0s", "45s", "2m5s", "1h0m30s", "-3s".
std::string age_text(std::int64_t seconds);

// Whether a transfer in `state` is being prepared: the state, trimmed and lower-cased, is
// "preparing".
bool is_preparation_state(std::string_view state);

// How many outputs one stage may merge, from the figures of the weight refusal that stopped the
// send (V vweight, M max, N inputs): 8 without a refusal or with N 0; N (at most 8) when V or M is
// 0; otherwise floor(N × M ÷ V × 0.85) computed in doubles in that order, raised to 2, then lowered
// to N (so 1 when N is 1) and to 16: the share of the inputs that fits under the cap, with a
// margin. The wallet's planner narrows it further.
int preparation_stage_size(const std::optional<wallet::PolicyVWeight>& refused);

}  // namespace tarvel::merchant
