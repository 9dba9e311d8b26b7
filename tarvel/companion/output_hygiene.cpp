#include "tarvel/companion/output_hygiene.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/hex.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/builder/selection.h"

namespace tarvel::companion {
namespace {

using wallet::OwnedOutput;

constexpr auto kCanonical = wallet::kMurokV3SpendMaterial;

struct ClassText {
  std::string_view name;
  std::string_view reason;  // the fixed part; the length rows add their lengths
};

// In enum order.
constexpr std::array<ClassText, 10> kClasses{{
    {"legacy_non_murok_v3", "output is not marked as Murok v3"},
    {"missing_commitment", "missing stored Murok raw commitment"},
    {"noncanonical_commitment", "raw commitment length {} != canonical q28 length {}"},
    {"missing_spend_secret", "missing Murok spend secret"},
    {"noncanonical_spend_secret", "spend secret length {} != canonical length {}"},
    {"missing_same_witness_seed", "same witness seed length {} != {}"},
    {"missing_masking_seed", "masking seed length {} != {}"},
    {"native_commitment_decode_failed",
     "stored q28 commitment length is canonical but native V19 decoder rejected the commitment envelope"},
    {"proof_spendable", "canonical q28 commitment decodes and witness opens under the V19 native prover preflight"},
    {"native_opening_mismatch",
     "stored witness cannot open the stored V19 commitment; output remains archive-visible but is not admitted to "
     "build-transfer"},
}};

const ClassText& text_of(HygieneClass hygiene_class) { return kClasses[static_cast<std::size_t>(hygiene_class)]; }

// Whether the stored witness derives exactly the stored commitment.
bool witness_opens_commitment(const OwnedOutput& output) {
  const auto derived =
      murokffi::derive_membership_commitment_v19(output.murok_same_witness_seed, output.murok_spend_secret);
  return derived.status && derived.bytes == output.murok_raw_commitment;
}

void count(std::map<std::string, std::uint64_t>& counts, std::string key, std::uint64_t amount = 1) {
  std::uint64_t& total = counts[std::move(key)];
  total = wallet::saturating_add(total, amount);
}

Answer example_of(const OwnedOutput& output, HygieneClass hygiene_class) {
  return {{"gidx", output.gidx},
          {"height", output.height},
          {"vout", output.vout},
          {"txid", common::to_hex(output.txid)},
          {"amount", output.amount},
          {"class", hygiene_class_name(hygiene_class)},
          {"reason", hygiene_reason(output, hygiene_class)},
          {"raw_commitment_bytes", output.murok_raw_commitment.size()},
          {"spend_secret_bytes", output.murok_spend_secret.size()},
          {"same_witness_seed_bytes", output.murok_same_witness_seed.size()},
          {"masking_seed_bytes", output.murok_masking_seed.size()},
          {"memo", output.memo}};
}

}  // namespace

std::string_view hygiene_class_name(HygieneClass hygiene_class) { return text_of(hygiene_class).name; }

HygieneClass output_hygiene_class(const OwnedOutput& output) {
  using enum HygieneClass;
  if (!output.murok_v3) return legacy_non_murok_v3;
  if (output.murok_raw_commitment.empty()) return missing_commitment;
  if (output.murok_raw_commitment.size() != kCanonical.raw_commitment) return noncanonical_commitment;
  if (output.murok_spend_secret.empty()) return missing_spend_secret;
  if (output.murok_spend_secret.size() != kCanonical.spend_secret) return noncanonical_spend_secret;
  if (output.murok_same_witness_seed.size() != kCanonical.same_witness_seed) return missing_same_witness_seed;
  if (output.murok_masking_seed.size() != kCanonical.masking_seed) return missing_masking_seed;
  if (!native_commitment_decode_ok(output.murok_raw_commitment)) return native_commitment_decode_failed;
  return witness_opens_commitment(output) ? proof_spendable : native_opening_mismatch;
}

std::string hygiene_reason(const OwnedOutput& output, HygieneClass hygiene_class) {
  const std::string_view reason = text_of(hygiene_class).reason;
  const auto lengths = [&](std::size_t measured, std::size_t canonical) {
    return fmt::format(fmt::runtime(reason), measured, canonical);
  };
  switch (hygiene_class) {
    case HygieneClass::noncanonical_commitment:
      return lengths(output.murok_raw_commitment.size(), kCanonical.raw_commitment);
    case HygieneClass::noncanonical_spend_secret:
      return lengths(output.murok_spend_secret.size(), kCanonical.spend_secret);
    case HygieneClass::missing_same_witness_seed:
      return lengths(output.murok_same_witness_seed.size(), kCanonical.same_witness_seed);
    case HygieneClass::missing_masking_seed: return lengths(output.murok_masking_seed.size(), kCanonical.masking_seed);
    default: return std::string(reason);
  }
}

bool native_commitment_decode_ok(common::ByteSpan raw_commitment) {
  return murokffi::validate_membership_commitment_v19(raw_commitment).has_value();
}

bool output_v19_native_openable(const OwnedOutput& output) {
  return output_hygiene_class(output) == HygieneClass::proof_spendable;
}

std::vector<OwnedOutput> filter_native_openable_v19(std::span<const OwnedOutput> outputs) {
  std::vector<OwnedOutput> kept;
  std::ranges::copy_if(outputs, std::back_inserter(kept), output_v19_native_openable);
  return kept;
}

std::vector<OwnedOutput> proof_spendable_outputs(std::span<const OwnedOutput> outputs) {
  return filter_native_openable_v19(wallet::filter_murok_v3_spendable(outputs));
}

HygieneAnalysis analyze_output_hygiene(std::span<const OwnedOutput> outputs) {
  HygieneAnalysis analysis;
  for (const OwnedOutput& output : outputs) {
    const HygieneClass hygiene_class = output_hygiene_class(output);
    const std::string name(hygiene_class_name(hygiene_class));
    ++analysis.total_outputs;
    analysis.total_balance = wallet::saturating_add(analysis.total_balance, output.amount);
    count(analysis.class_counts, name);
    count(analysis.class_balances, name, output.amount);
    count(analysis.raw_commitment_length_counts, std::to_string(output.murok_raw_commitment.size()));
    count(analysis.spend_secret_length_counts, std::to_string(output.murok_spend_secret.size()));
    if (hygiene_class == HygieneClass::proof_spendable) {
      ++analysis.proof_spendable_outputs;
      analysis.proof_spendable_balance = wallet::saturating_add(analysis.proof_spendable_balance, output.amount);
    } else if (analysis.legacy_examples.size() < kHygieneExampleCap) {
      analysis.legacy_examples.push_back(example_of(output, hygiene_class));
    }
  }
  return analysis;
}

Answer hygiene_analysis_answer(const HygieneAnalysis& analysis) {
  return {
      {"marker", kLegacyOutputHygieneMarker},
      {"policy",
       "non_destructive: keep chain history and confirmed transfer records; exclude legacy/noncanonical outputs from "
       "transfer inputs and decoy rings"},
      {"proof_spendable_outputs", analysis.proof_spendable_outputs},
      {"proof_spendable_balance", analysis.proof_spendable_balance},
      {"legacy_or_noncanonical_outputs", excess_over(analysis.total_outputs, analysis.proof_spendable_outputs)},
      {"legacy_or_noncanonical_balance", excess_over(analysis.total_balance, analysis.proof_spendable_balance)},
      {"total_decrypted_outputs", analysis.total_outputs},
      {"total_decrypted_balance", analysis.total_balance},
      {"class_counts", nested_json(analysis.class_counts)},
      {"class_balances", nested_json(analysis.class_balances)},
      {"raw_commitment_length_counts", nested_json(analysis.raw_commitment_length_counts)},
      {"spend_secret_length_counts", nested_json(analysis.spend_secret_length_counts)},
      {"legacy_examples", nested_json(analysis.legacy_examples)},
  };
}

}  // namespace tarvel::companion
