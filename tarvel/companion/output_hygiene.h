#pragma once
// What an owned output may take part in. An output is proof-spendable when it is marked Murok v3,
// its spend material has the canonical lengths (wallet::kMurokV3SpendMaterial), the library accepts
// its stored membership commitment and its stored witness derives exactly that commitment. Every
// other output stays visible as archive balance and is kept out of transfers; the hygiene classes
// say why, and the analysis sums them up for pages.
//
// Classes, tested in this order, the first that applies deciding (the library is asked only about
// outputs that pass every length row):
//   legacy_non_murok_v3, missing_commitment, noncanonical_commitment, missing_spend_secret,
//   noncanonical_spend_secret, missing_same_witness_seed, missing_masking_seed,
//   native_commitment_decode_failed, proof_spendable, native_opening_mismatch.
//
// Thread-safe; every library call runs on the caller's thread. A failing library call classes the
// output, it is never reported as an error.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::companion {

enum class HygieneClass : std::uint8_t {
  legacy_non_murok_v3,
  missing_commitment,
  noncanonical_commitment,
  missing_spend_secret,
  noncanonical_spend_secret,
  missing_same_witness_seed,
  missing_masking_seed,
  native_commitment_decode_failed,
  proof_spendable,
  native_opening_mismatch,
};

// The class's text, such as "noncanonical_spend_secret".
std::string_view hygiene_class_name(HygieneClass hygiene_class);

HygieneClass output_hygiene_class(const wallet::OwnedOutput& output);
// Why `output` is in `hygiene_class`, with the lengths measured where the class names one ("spend
// secret length 2063 != canonical length 2064").
std::string hygiene_reason(const wallet::OwnedOutput& output, HygieneClass hygiene_class);

// Whether the library accepts `raw_commitment` as a membership commitment of the canonical form.
bool native_commitment_decode_ok(common::ByteSpan raw_commitment);
// Whether output_hygiene_class would say proof_spendable. Spent or frozen outputs are not told apart.
bool output_v19_native_openable(const wallet::OwnedOutput& output);
// The outputs for which output_v19_native_openable holds, in order.
std::vector<wallet::OwnedOutput> filter_native_openable_v19(std::span<const wallet::OwnedOutput> outputs);
// The outputs a transfer may spend, in order: wallet::filter_murok_v3_spendable, then
// filter_native_openable_v19.
std::vector<wallet::OwnedOutput> proof_spendable_outputs(std::span<const wallet::OwnedOutput> outputs);

// total − part when part is smaller, else 0: what lies outside the proof-spendable part of a count
// or balance.
constexpr std::uint64_t excess_over(std::uint64_t total, std::uint64_t part) { return total > part ? total - part : 0; }

// The analysis of a list of owned outputs. Balances saturate at 2^64 − 1.
struct HygieneAnalysis {
  std::uint64_t total_outputs = 0;
  std::uint64_t total_balance = 0;
  std::uint64_t proof_spendable_outputs = 0;
  std::uint64_t proof_spendable_balance = 0;
  std::map<std::string, std::uint64_t> class_counts;    // for the classes met
  std::map<std::string, std::uint64_t> class_balances;  // summed amounts per class met
  std::map<std::string, std::uint64_t> raw_commitment_length_counts;  // length as decimal text
  std::map<std::string, std::uint64_t> spend_secret_length_counts;
  // The first 12 outputs that are not proof-spendable, in list order: "gidx", "height", "vout",
  // "txid" (64 lower-case hex digits), "amount", "class", "reason", "raw_commitment_bytes",
  // "spend_secret_bytes", "same_witness_seed_bytes", "masking_seed_bytes", "memo".
  std::vector<Answer> legacy_examples;
};
inline constexpr std::size_t kHygieneExampleCap = 12;

// One pass over `outputs`, classifying each once.
HygieneAnalysis analyze_output_hygiene(std::span<const wallet::OwnedOutput> outputs);

// The analysis as pages read it: the figures above under their names, with "marker",
// "policy", "legacy_or_noncanonical_outputs" and "legacy_or_noncanonical_balance"; empty lists and
// objects are written [] and {}.
Answer hygiene_analysis_answer(const HygieneAnalysis& analysis);

// "TARVEL_LEGACY_OUTPUT_HYGIENE_CH=1": the analysis's "marker", repeated by the answers holding it.
inline constexpr std::string_view kLegacyOutputHygieneMarker = "TARVEL_LEGACY_OUTPUT_HYGIENE_CH=1";

}  // namespace tarvel::companion
