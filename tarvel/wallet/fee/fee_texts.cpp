/*
 * Turns the figures of a fee-cap or weight refusal into an error and reads them back out. Each
 * maker formats a message, then attaches a struct of figures under a mark; the matching reader
 * looks up that same mark, so its answer does not depend on the wording. The two marks are
 * separate, so a fee-cap refusal yields no weight figures, nor the reverse.
 */
#include "tarvel/wallet/fee/fee_texts.h"

#include <string>

#include <fmt/format.h>

namespace tarvel::wallet {
namespace {

// The marks of the refusals written here; only these carry the figures read back.
constexpr common::ValueMark<AutoFeeExceeded> kAutoFeeExceeded{"auto fee exceeds max-auto-fee"};
constexpr common::ValueMark<PolicyVWeight> kPolicyVWeightRefusal{"policy_vweight"};

// Copies the figures out, so the result does not depend on `error` staying alive; a null lookup
// becomes nullopt.
template <typename T>
std::optional<T> value_of(const common::Error& error, const common::ValueMark<T>& mark) {
  const T* value = error.value_of(mark);
  return value != nullptr ? std::optional(*value) : std::nullopt;
}

}  // namespace

common::Error auto_fee_exceeds_cap(std::uint64_t fee, std::uint64_t cap) {
  return common::Error::marked(kAutoFeeExceeded, AutoFeeExceeded{.fee = fee, .cap = cap},
                               common::Error(fmt::format("auto fee {} exceeds max-auto-fee {}", fee, cap)));
}

std::optional<AutoFeeExceeded> auto_fee_exceeded_of(const common::Error& error) {
  return value_of(error, kAutoFeeExceeded);
}

common::Error policy_vweight_too_high(const PolicyVWeight& refused, VWeightWording wording,
                                      std::string_view strategy) {
  constexpr std::string_view kTooHigh = "policy_vweight: tx vweight too high";
  std::string text;
  // There is no default case: an enumerator added without its own case would give an empty message
  // on an error that still carries figures.
  switch (wording) {
    case VWeightWording::with_strategy:
      text = fmt::format("{} (vweight={} max={} inputs={} strategy={})", kTooHigh, refused.vweight, refused.max,
                         refused.inputs, strategy);
      break;
    case VWeightWording::with_inputs:
      text = fmt::format("{} (vweight={} max={} inputs={})", kTooHigh, refused.vweight, refused.max, refused.inputs);
      break;
    case VWeightWording::hard_max:
      text = fmt::format("{} (vweight={} hard_max={} inputs={})", kTooHigh, refused.vweight, refused.max,
                         refused.inputs);
      break;
    case VWeightWording::bare:
      text = fmt::format("{} (vweight={} max={})", kTooHigh, refused.vweight, refused.max);
      break;
  }
  // The struct has to agree with the text: 31000 over 30000 with 3 inputs is carried as {31000,
  // 30000, 0} when bare and as {31000, 30000, 3} otherwise.
  const PolicyVWeight figures{refused.vweight, refused.max, wording == VWeightWording::bare ? 0 : refused.inputs};
  return common::Error::marked(kPolicyVWeightRefusal, figures, common::Error(std::move(text)));
}

std::optional<PolicyVWeight> policy_vweight_of(const common::Error& error) {
  return value_of(error, kPolicyVWeightRefusal);
}

}  // namespace tarvel::wallet
