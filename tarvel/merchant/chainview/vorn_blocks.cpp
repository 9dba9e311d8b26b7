/*
 * Turns raw block hex, fee figures and the current time into the records of the public chain view
 * and writes those records as JSON. A block is first decoded into a summary, then the window's
 * summaries are linked to their older neighbours, then statistics are drawn from the linked list,
 * and the candidate cores are derived from the statistics. That order matters, since the average
 * interval reads what the linking stored and the cores read the average. The functions share no
 * state: what one step needs from another travels in the records.
 */
#include "tarvel/merchant/chainview/vorn_blocks.h"

#include <algorithm>
#include <cmath>

#include "common/hex.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/protocol/wire/block.h"

namespace tarvel::merchant {

// No key is left out here, so a reader of the JSON always finds false flags and zero counts
// spelled out.
void write_json(common::JsonWriter& w, const VornTxSummary& v) {
  w.begin_object()
      .field("txid", v.txid)
      .field("kind", v.kind)
      .field("version", v.version)
      .field("inputs", v.inputs)
      .field("outputs", v.outputs)
      .field("weight", v.weight)
      .field("memo_hint", v.memo_hint)
      .field("witness", v.witness)
      .field("coinbase", v.coinbase)
      .end_object();
}

// A zero interval is left out, so the oldest block of a window and a block no later than its
// neighbour both lack "interval_sec". Height is written even when it is 0, which is a valid
// height.
void write_json(common::JsonWriter& w, const VornBlockSummary& v) {
  w.begin_object()
      .field("height", v.height)
      .field("hash", v.hash)
      .field_omitempty("prev_hash", v.prev_hash)
      .field("time_unix", v.time_unix)
      .field("tx_count", v.tx_count)
      .field("weight", v.weight)
      .field("bits", v.bits)
      .field("nonce", v.nonce)
      .field_omitempty("coinbase_txid", v.coinbase_txid)
      .field_omitempty("interval_sec", v.interval_sec)
      .field("approx_size", v.approx_size)
      .field_omitempty("parse_error", v.parse_error)
      .field_omitempty("transactions", v.transactions)
      .field("busy_score", v.busy_score)
      .field_omitempty("privacy_note", v.privacy_note)
      .field_omitempty("confirmation_of", v.confirmation_of)
      .end_object();
}

// The fee and mempool keys vanish at zero, so the JSON does not tell a missing fee answer from a
// quote of zero. The averages, the age and the health word are always written.
void write_json(common::JsonWriter& w, const VornStats& v) {
  w.begin_object()
      .field("height", v.height)
      .field_omitempty("best_hash", v.best_hash)
      .field("avg_interval_sec", v.avg_interval_sec)
      .field("avg_tx_per_block", v.avg_tx_per_block)
      .field("avg_weight", v.avg_weight)
      .field_omitempty("mempool_bytes", v.mempool_bytes)
      .field_omitempty("fee_per_kb", v.fee_per_kb)
      .field_omitempty("fee_final_per_kb", v.fee_final_per_kb)
      .field_omitempty("congestion_mult", v.congestion_mult)
      .field("health", v.health)
      .field("last_block_age_sec", v.last_block_age_sec)
      .field("public_tx_visible", v.public_tx_visible)
      .field("privacy_safe_summary", v.privacy_safe_summary)
      .field_omitempty("health_mapping_marker", v.health_mapping_marker)
      .end_object();
}

void write_json(common::JsonWriter& w, const VornCandidate& v) {
  w.begin_object()
      .field("id", v.id)
      .field("label", v.label)
      .field("phase", v.phase)
      .field("progress", v.progress)
      .field("tx_hint", v.tx_hint)
      .field("radius", v.radius)
      .field("cue", v.cue)
      .field("accent_tone", v.accent_tone)
      .end_object();
}

// Amount and fee depend on whether the optional is set, not on its value: a fee of 0 that may be
// shown is still written. The transaction id must be both set and non-empty.
void write_json(common::JsonWriter& w, const VornRecentTransfer& v) {
  w.begin_object().field("id", v.id);
  if (v.txid) w.field_omitempty("txid", *v.txid);
  if (v.amount) w.field("amount", *v.amount);
  if (v.fee) w.field("fee", *v.fee);
  w.field("state", v.state)
      .field_omitempty("last_status", v.last_status)
      .field_omitempty("confirmed_unix", v.confirmed_unix)
      .field_omitempty("updated_unix", v.updated_unix)
      .field("privacy_caption", v.privacy_caption)
      .end_object();
}

// With no transfers the "recent_transfers" key is left out, while "candidates" and "blocks" are
// written even when their lists are empty.
void write_json(common::JsonWriter& w, const VornChainResponse& v) {
  w.begin_object()
      .field("chain_name", v.chain_name)
      .field("window", v.window)
      .field("generated_at", v.generated_at)
      .field("stats", v.stats)
      .field("candidates", v.candidates)
      .field("blocks", v.blocks)
      .field_omitempty("recent_transfers", v.recent_transfers)
      .end_object();
}

int vorn_window(std::string_view text) {
  text = common::trim_space(text);
  std::int64_t window = kVornDefaultWindow;
  if (auto parsed = common::parse_int(text, 10, 64); !text.empty() && parsed) window = *parsed;
  // This must come before the clamp, or 0 and negative numbers would become 12 instead of 48. So
  // "0" gives 48, "5" gives 12 and "500" gives 120.
  if (window < 1) window = kVornDefaultWindow;
  return static_cast<int>(std::clamp<std::int64_t>(window, kVornMinWindow, kVornMaxWindow));
}

double vorn_busy_score(int tx_count, std::uint32_t weight) {
  // Ten transactions with a weight of 500,000 give 6.5 + 2 = 8.5. An empty block still scores 0.5,
  // and from 153 transactions on the score stays at 99 whatever the weight.
  return std::clamp(tx_count * 0.65 + weight / 250000.0, 0.5, 99.0);
}

// Any failure returns before a summary exists, so a caller gets either a fully decoded block or an
// error, never a half-filled record.
common::Result<VornBlockSummary> parse_vorn_block_raw(std::string_view hex) {
  hex = common::trim_space(hex);
  if (hex.empty()) return common::fail("empty raw block");
  auto raw = common::from_hex(hex);
  if (!raw) return common::fail(raw.error());
  auto block = wire::parse_block_v1(*raw);
  if (!block) return common::fail(block.error());

  VornBlockSummary summary;
  summary.prev_hash = common::to_hex(block->header.prev_hash);
  summary.time_unix = block->header.time;
  summary.bits = block->header.bits;
  summary.nonce = block->header.nonce;
  summary.tx_count = static_cast<int>(block->txs.size());
  summary.weight = block->weight();
  // Counts the decoded bytes, which are half the number of hex digits.
  summary.approx_size = static_cast<int>(raw->size());
  summary.privacy_note = std::string(kVornDecodedPrivacyNote);
  summary.transactions.reserve(block->txs.size());
  for (const wire::TxV1& tx : block->txs) {
    VornTxSummary fingerprint{.txid = common::to_hex(tx.txid()),
                              .version = tx.version,
                              .inputs = static_cast<int>(tx.tx_in.size()),
                              .outputs = static_cast<int>(tx.tx_out.size()),
                              .weight = tx.weight(),
                              .coinbase = tx.is_coinbase()};
    // One matching input is enough to set a flag for the whole transaction. An extension sets both
    // flags, a plain witness item just the second.
    for (const wire::TxIn& in : tx.tx_in) {
      fingerprint.memo_hint = fingerprint.memo_hint || !in.witness_ext.empty();
      fingerprint.witness = fingerprint.witness || !in.witness.empty() || !in.witness_ext.empty();
    }
    // Tested before the witness flag, so a coinbase that carries witness data is still a "reward".
    // The id is copied to the block here because the fingerprint is moved away below.
    if (fingerprint.coinbase) {
      fingerprint.kind = "reward";
      summary.coinbase_txid = fingerprint.txid;
    } else {
      fingerprint.kind = fingerprint.witness ? "shielded" : "transfer";
    }
    summary.transactions.push_back(std::move(fingerprint));
  }
  summary.busy_score = vorn_busy_score(summary.tx_count, summary.weight);
  return summary;
}

void link_vorn_blocks(std::vector<VornBlockSummary>& blocks) {
  // Writing the bound as k + 1 keeps an empty list from wrapping the unsigned size. Block times of
  // 1000, 700 and 710 give intervals of 300, 0 and 0: the second is raised from -10, the last has
  // no neighbour.
  for (std::size_t k = 0; k + 1 < blocks.size(); ++k) {
    blocks[k].interval_sec = std::max<std::int64_t>(0, blocks[k].time_unix - blocks[k + 1].time_unix);
    blocks[k].confirmation_of = blocks[k + 1].hash;
  }
}

namespace {

// The average interval that the health and the cores measure against: 300 s while none is known.
double reference_interval(double average) { return average > 0 ? average : 300.0; }

// Needs height, best hash, average interval and age already set. The fixed limits of 1920 s and
// 3840 s rule until the average passes 640 s; at an average of 1000 s they become 3000 s and 6000
// s. Without a best hash a fresh chain reaches "watching" at most.
std::string vorn_health(const VornStats& stats) {
  if (stats.height < 3) return "initializing";
  const double a = reference_interval(stats.avg_interval_sec);
  const double age = stats.last_block_age_sec;
  if (!common::trim_space(stats.best_hash).empty() && age <= std::max(3 * a, 1920.0)) return "healthy";
  if (age <= std::max(6 * a, 3840.0)) return "watching";
  return "slow";
}

}  // namespace

VornStats build_vorn_stats(std::uint64_t tip_height, std::string_view best_hash,
                           const std::vector<VornBlockSummary>& blocks,
                           const std::optional<rpcclient::EstimateFeeResult>& fees, const common::Time& now) {
  VornStats stats{.height = tip_height,
                  .best_hash = std::string(common::trim_space(best_hash)),
                  .privacy_safe_summary = std::string(kVornPrivacySafeSummary),
                  .health_mapping_marker = std::string(kVornHealthMappingMarker)};
  // Must return before the divisions by the block count and the use of the front block below. The
  // fee figures stay zero on this path, even when a fee answer is at hand.
  if (blocks.empty()) {
    stats.health = "degraded";
    return stats;
  }
  double tx_sum = 0, weight_sum = 0, interval_sum = 0;
  int intervals = 0;
  for (const VornBlockSummary& block : blocks) {
    tx_sum += block.tx_count;
    weight_sum += block.weight;
    stats.public_tx_visible += static_cast<int>(block.transactions.size());
    // Zero intervals are no measurement and would drag the average down: 300, 0 and 0 average to
    // 300, not 100. Height 1 is passed over as well, so the gap between it and the genesis block
    // does not count.
    if (block.interval_sec > 0 && block.height > 1) {
      interval_sum += static_cast<double>(block.interval_sec);
      ++intervals;
    }
  }
  const auto n = static_cast<double>(blocks.size());
  stats.avg_interval_sec = intervals > 0 ? interval_sum / intervals : 0;
  stats.avg_tx_per_block = tx_sum / n;
  stats.avg_weight = weight_sum / n;
  if (fees) {
    stats.mempool_bytes = fees->fee_quote.mempool_bytes;
    stats.fee_per_kb = fees->fee_per_kb;
    stats.fee_final_per_kb = fees->fee_quote.final_per_kb;
    stats.congestion_mult = fees->fee_quote.congestion_mult;
  }
  const double age = static_cast<double>(now.unix_nanoseconds() - blocks.front().time_unix * 1'000'000'000) / 1e9;
  // A block stamped ahead of the local clock would have a negative age; it counts as brand new
  // instead.
  stats.last_block_age_sec = std::max(0.0, age);
  // Comes last because the health word is worked out from the fields filled in above.
  stats.health = vorn_health(stats);
  return stats;
}

// The cores are drawn from the chain's rhythm, not from real pending transactions. With an age of
// 150 s, an average of 300 s and 20 transactions per block, r is 0.5: the active core is
// "compressing" at progress 0.5 with a hint of 22, the queued one hints 16 and the shadow one 9.
std::vector<VornCandidate> build_vorn_candidates(const VornStats& stats) {
  const double r = std::clamp(stats.last_block_age_sec / reference_interval(stats.avg_interval_sec), 0.0, 1.35);
  const double t = stats.avg_tx_per_block;
  // At least one transaction is hinted even when the average is zero, and clamping before the cast
  // keeps the value within int.
  const auto hint = [](double x, int high) { return static_cast<int>(std::clamp(std::round(x), 1.0, double(high))); };

  VornCandidate active{.id = "vorn-active", .label = "Active vorn", .progress = std::clamp(r, 0.0, 1.0),
                       .tx_hint = hint((0.6 + r) * t, 64), .radius = 108};
  // Each bound belongs to the later phase, so exactly 0.25 is already "compressing". A late block
  // stays in "sealing" however old it gets.
  if (r < 0.25) {
    active.phase = "collecting";
    active.accent_tone = "cyan";
    active.cue = "The active vorn is absorbing fresh transactions.";
  } else if (r < 0.55) {
    active.phase = "compressing";
    active.accent_tone = "violet";
    active.cue = "The vorn is compressing candidate transactions into a mineable core.";
  } else if (r < 0.9) {
    active.phase = "mining";
    active.accent_tone = "gold";
    active.cue = "Hashing pressure is rising inside the active vorn.";
  } else {
    active.phase = "sealing";
    active.accent_tone = "mint";
    active.cue = "The vorn is close to sealing and joining the visible chain.";
  }
  return {
      std::move(active),
      {.id = "vorn-next",
       .label = "Queued vorn",
       .phase = "calibrating",
       .progress = std::clamp(0.55 * r, 0.0, 1.0),
       .tx_hint = hint(0.8 * t, 48),
       .radius = 86,
       .cue = "A secondary vorn is being shaped as the next visible candidate.",
       .accent_tone = "violet"},
      {.id = "vorn-shadow",
       .label = "Shadow vorn",
       .phase = "cooldown",
       .progress = std::clamp(0.25 * r, 0.0, 1.0),
       .tx_hint = hint(0.45 * t, 32),
       .radius = 68,
       .cue = "A shadow vorn retains the chain rhythm for replay and monitoring.",
       .accent_tone = "cyan"},
  };
}

}  // namespace tarvel::merchant
