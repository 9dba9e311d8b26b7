#pragma once
// The public chain view's records and the pure steps that make them: decoding a raw block into
// privacy-safe metadata (header fields, transaction fingerprints, weight), linking the window's
// blocks to their older neighbours, the chain statistics with their health word, and the three
// animated candidate cores. Nothing here talks to the node or the store (vorn_chain.h does).
//
// JSON: records keep their keys in field order; the keys said to be left out when empty follow
// Go's omitempty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::merchant {

inline constexpr std::string_view kVornChainName = "Tarvel Vorn Chain";
inline constexpr std::string_view kVornPrivacySafeSummary =
    "Only privacy-safe block metadata and tx fingerprints are shown here.";
inline constexpr std::string_view kVornHealthMappingMarker = "TARVEL_CR5T19D_V3_VORN_HEALTH_READY_MAPPING=1";
inline constexpr std::string_view kVornDecodedPrivacyNote =
    "Privacy-safe view: metadata, tx fingerprints, and chain rhythm only.";
inline constexpr std::string_view kVornMetadataOnlyNote =
    "Metadata only; this block could not be fully decoded in the public renderer.";

// The window asked for when none (or no number) is given, and its bounds.
inline constexpr int kVornDefaultWindow = 48;
inline constexpr int kVornMinWindow = 12;
inline constexpr int kVornMaxWindow = 120;

struct VornTxSummary {
  std::string txid{};
  std::string kind{};  // "reward", "shielded" or "transfer"
  std::int32_t version = 0;
  int inputs = 0;
  int outputs = 0;
  std::uint32_t weight = 0;
  bool memo_hint = false;  // some input has a non-empty witness extension
  bool witness = false;    // some input has a witness item or a non-empty extension
  bool coinbase = false;
  bool operator==(const VornTxSummary&) const = default;
};

struct VornBlockSummary {
  std::int64_t height = 0;
  std::string hash{};
  std::string prev_hash{};  // the header's field in stored order, as hex
  std::int64_t time_unix = 0;
  int tx_count = 0;
  std::uint32_t weight = 0;
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;
  std::string coinbase_txid{};  // the last reward transaction's id
  std::int64_t interval_sec = 0;
  int approx_size = 0;  // bytes of the decoded raw block
  std::string parse_error{};
  std::vector<VornTxSummary> transactions{};
  double busy_score = 0;
  std::string privacy_note{};
  std::string confirmation_of{};  // the hash of the next older block of the window
  bool operator==(const VornBlockSummary&) const = default;
};

struct VornStats {
  std::uint64_t height = 0;
  std::string best_hash{};
  double avg_interval_sec = 0;
  double avg_tx_per_block = 0;
  double avg_weight = 0;
  std::int64_t mempool_bytes = 0;
  std::int64_t fee_per_kb = 0;
  std::int64_t fee_final_per_kb = 0;
  double congestion_mult = 0;
  std::string health{};
  double last_block_age_sec = 0;
  int public_tx_visible = 0;
  std::string privacy_safe_summary{};
  std::string health_mapping_marker{};
};

struct VornCandidate {
  std::string id{};
  std::string label{};
  std::string phase{};
  double progress = 0;
  int tx_hint = 0;
  int radius = 0;
  std::string cue{};
  std::string accent_tone{};
  bool operator==(const VornCandidate&) const = default;
};

// One merchant transfer as the public view lists it. The figures that identify a payment (amount,
// fee, transaction id) are present only where the operator lets the public see them; absent ones
// are left out of the JSON.
struct VornRecentTransfer {
  std::string id{};
  std::optional<std::string> txid{};
  std::optional<std::uint64_t> amount{};
  std::optional<std::uint64_t> fee{};
  std::string state{};
  std::string last_status{};
  std::int64_t confirmed_unix = 0;
  std::int64_t updated_unix = 0;
  std::string privacy_caption{};
};

struct VornChainResponse {
  std::string chain_name{};
  int window = 0;
  common::Time generated_at{};
  VornStats stats{};
  std::vector<VornCandidate> candidates{};
  std::vector<VornBlockSummary> blocks{};  // newest first
  std::vector<VornRecentTransfer> recent_transfers{};
};

void write_json(common::JsonWriter& writer, const VornTxSummary& value);
void write_json(common::JsonWriter& writer, const VornBlockSummary& value);
void write_json(common::JsonWriter& writer, const VornStats& value);
void write_json(common::JsonWriter& writer, const VornCandidate& value);
void write_json(common::JsonWriter& writer, const VornRecentTransfer& value);
void write_json(common::JsonWriter& writer, const VornChainResponse& value);

// The window of a summary request's trimmed "window" text: a decimal integer below 1, or no
// integer at all, gives kVornDefaultWindow; the result is clamped to kVornMinWindow..kVornMaxWindow.
int vorn_window(std::string_view text);

// Decodes a block given as hex: header fields, transaction fingerprints, weight, size, busy score
// and the decoded-block privacy note; `height` and `hash` are left for the caller. Errors: "empty
// raw block" for blank text, the hex decoder's and the block parser's errors unchanged.
common::Result<VornBlockSummary> parse_vorn_block_raw(std::string_view hex);

// TxCount x 0.65 + Weight / 250,000, within 0.5..99.
double vorn_busy_score(int tx_count, std::uint32_t weight);

// Sets each block's interval (its time less the next older block's, never negative) and the hash it
// confirms, over a list that is newest first; the oldest keeps 0 and "".
void link_vorn_blocks(std::vector<VornBlockSummary>& blocks);

// The statistics of a window (newest first) at the moment `now`; `fees` is absent when the node's
// fee answer was not had.
VornStats build_vorn_stats(std::uint64_t tip_height, std::string_view best_hash,
                           const std::vector<VornBlockSummary>& blocks,
                           const std::optional<rpcclient::EstimateFeeResult>& fees, const common::Time& now);

// The active, queued and shadow cores, in that order.
std::vector<VornCandidate> build_vorn_candidates(const VornStats& stats);

}  // namespace tarvel::merchant
