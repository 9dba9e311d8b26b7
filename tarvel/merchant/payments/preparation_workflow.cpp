/*
 * Converts the preparation record to JSON text and back, and computes the small facts that status
 * texts and stage planning need from it. Encoding goes through the key list in write_json,
 * decoding through a second list of the same keys, and both must change together. Stage sizing
 * stands apart from the record: it works from the figures of a weight refusal alone. The functions
 * share no state and need no call order.
 */
#include "tarvel/merchant/payments/preparation_workflow.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/duration.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "tarvel/wallet/fee/fee_texts.h"

namespace tarvel::merchant {

// A key added or renamed here but not in unmarshal_preparation_workflow is written and then read
// back as zero without an error, because the reader skips unknown keys and tolerates missing ones.
void write_json(common::JsonWriter& w, const PreparationWorkflow& f) {
  w.begin_object()
      .field("version", f.version)
      .field("final_to_address", f.final_to_address)
      .field("final_amount", f.final_amount)
      .field_omitempty("final_memo", f.final_memo)
      .field("fee_mode", f.fee_mode)
      .field_omitempty("manual_fee", f.manual_fee)
      .field("fee_safety", f.fee_safety)
      .field("max_auto_fee", f.max_auto_fee)
      .field("stage", f.stage)
      .field_omitempty("last_preparation_txid", f.last_preparation_txid)
      .field_omitempty("last_preparation_fee", f.last_preparation_fee)
      .field_omitempty("last_preparation_vweight", f.last_preparation_vweight)
      .field_omitempty("last_preparation_inputs", f.last_preparation_inputs)
      .field_omitempty("last_preparation_sent_at", f.last_preparation_sent_at)
      .field_omitempty("stage_retry_count", f.stage_retry_count)
      .field_omitempty("selection_skip", f.selection_skip)
      .field_omitempty("max_preparation_fee", f.max_preparation_fee)
      .field_omitempty("max_workflow_fee", f.max_workflow_fee)
      .end_object();
}

common::Result<std::string> encode_preparation_workflow(const PreparationWorkflow& workflow) {
  return common::to_json(workflow);
}

common::Result<PreparationWorkflow> unmarshal_preparation_workflow(std::string_view text) {
  // Trimmed before the emptiness check, so a text of blanks gets "empty workflow" and not a parse
  // error.
  text = common::trim_space(text);
  if (text.empty()) return common::fail("empty workflow");
  auto document = common::json::parse(text);
  if (!document) return std::unexpected(document.error());
  PreparationWorkflow f;
  auto decoded = common::json::Fields()
                     .text("version", f.version)
                     .text("final_to_address", f.final_to_address)
                     .uint64("final_amount", f.final_amount)
                     .text("final_memo", f.final_memo)
                     .text("fee_mode", f.fee_mode)
                     .uint64("manual_fee", f.manual_fee)
                     .float64("fee_safety", f.fee_safety)
                     .uint64("max_auto_fee", f.max_auto_fee)
                     .int64("stage", f.stage)
                     .text("last_preparation_txid", f.last_preparation_txid)
                     .uint64("last_preparation_fee", f.last_preparation_fee)
                     .uint64("last_preparation_vweight", f.last_preparation_vweight)
                     .int64("last_preparation_inputs", f.last_preparation_inputs)
                     .int64("last_preparation_sent_at", f.last_preparation_sent_at)
                     .int64("stage_retry_count", f.stage_retry_count)
                     .int64("selection_skip", f.selection_skip)
                     .uint64("max_preparation_fee", f.max_preparation_fee)
                     .uint64("max_workflow_fee", f.max_workflow_fee)
                     .decode(*document);
  // A failed decode drops f whole, so the caller gets an error and not a half-filled record.
  if (!decoded) return std::unexpected(decoded.error());
  return f;
}

// The result owns no characters, so the caller's text must outlive it. An id shorter than 12 stays
// whole, as substr stops at the end.
std::string_view short_txid(std::string_view txid) { return common::trim_space(txid).substr(0, 12); }

std::int64_t preparation_age_seconds(const PreparationWorkflow& workflow, common::Time now) {
  // A stored time of zero or below counts as never sent. One ahead of `now` gives a negative age:
  // sent at now + 3 yields -3.
  return workflow.last_preparation_sent_at > 0 ? now.unix_seconds() - workflow.last_preparation_sent_at : 0;
}

std::string age_text(std::int64_t seconds) {
  // A stored send time can be anything; beyond what a duration holds the age saturates.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  return common::format_duration(std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit)));
}

bool is_preparation_state(std::string_view state) {
  return common::to_lower(common::trim_space(state)) == "preparing";
}

int preparation_stage_size(const std::optional<wallet::PolicyVWeight>& refused) {
  constexpr int kDefaultSize = 8;
  constexpr int kMaxSize = 16;
  // With N 0 the later lowering to N would end in a stage of 0 outputs, hence the default.
  if (!refused || refused->inputs == 0) return kDefaultSize;
  const wallet::PolicyVWeight* policy = &*refused;
  const std::uint64_t inputs = policy->inputs;
  // V 0 would divide by zero, and M 0 would make each share 0. The minimum is taken in 64 bits
  // before narrowing: N 5 gives 5, N 20 gives 8.
  if (policy->vweight == 0 || policy->max == 0) return static_cast<int>(std::min<std::uint64_t>(inputs, kDefaultSize));
  // For V 30,000,000, M 25,000,000 and N 10: 10 × 25 ÷ 30 × 0.85 = 7.08, floored to 7. As
  // integers, N × M could wrap.
  const double share = std::floor(static_cast<double>(inputs) * static_cast<double>(policy->max) /
                                  static_cast<double>(policy->vweight) * 0.85);
  // Clamped while still a double: the share of a huge input count does not fit an int.
  double size = std::max(share, 2.0);
  // Must follow the raise to 2: with N 1 a share of 0 becomes 2 and then 1, never more outputs
  // than there are.
  size = std::min(size, static_cast<double>(inputs));
  size = std::min(size, static_cast<double>(kMaxSize));
  // A whole number from 1 to 16 by now, so the cast loses nothing.
  return static_cast<int>(size);
}

}  // namespace tarvel::merchant
