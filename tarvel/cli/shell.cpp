/*
 * Runs a prompt that reads one line at a time, splits it into words and picks a branch by the
 * first word. The network name, RPC address and key flag are locals of run_shell, so an earlier
 * command affects later ones only through them. The status branch fetches one answer from the node
 * and hands it to format_status_report, which appends section after section to a single string,
 * the adoption part through append_adoption. The formatting helpers only build text and write to
 * no stream, so the report can be compared as a whole with a stored one.
 */
#include "tarvel/cli/shell.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "common/strings.h"
#include "tarvel/cli/dispatch.h"
#include "tarvel/cli/maintenance_commands.h"

namespace tarvel::cli {

namespace {

constexpr std::string_view kHelp =
    "Commands:\n"
    "  use-net <mainnet>\n"
    "  use-rpc <http://host:port>\n"
    "  use-key <privhex>\n"
    "  status\n"
    "  ringdesc-auto [n]\n"
    "  flip <hex>\n"
    "  quick-send <scheme> <txidLE> <vout> <utxoValue> <to> <amount> [fee]\n"
    "  exit\n";

// The deployment bar has a fixed width of its own.
constexpr int kDeploymentBarCells = 22;
// With 15 peers the report prints 12 rows and then "... (3 more)".
constexpr std::size_t kBudgetRowsShown = 12;

// A negative count becomes zero first, since the cast to an unsigned size would otherwise turn it
// into an enormous length.
std::string repeat(char c, std::int64_t count) { return std::string(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), c); }

// Sources are short ASCII words ("cli", "default", "derived").
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change and the locale plays no part; other bytes pass through as they
    // are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The words of a line, split at runs of white space.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r\n\v\f", at);
    if (start == std::string_view::npos) break;
    // For the last word find_first_of returns npos; capping it at the line's size gives the right
    // length and lets the loop end. In "flip  ab" the words span 0 to 4 and 6 to 8.
    const std::size_t end = std::min(line.find_first_of(" \t\r\n\v\f", start), line.size());
    words.emplace_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

std::string source_or(std::string_view source, std::string_view fallback) {
  return upper(source.empty() ? fallback : source);
}

// The cell count is cut down, not rounded, so the bar is full only once the threshold is reached:
// 99 of 100 gives 21.78, hence 21 of 22 cells.
std::string deployment_bar(std::int64_t count, std::int64_t threshold) {
  // A threshold below 1 gives an empty bar instead of a division by zero.
  double ratio = threshold < 1 ? 0 : static_cast<double>(count) / static_cast<double>(threshold);
  ratio = std::clamp(ratio, 0.0, 1.0);
  const auto filled = static_cast<std::int64_t>(ratio * kDeploymentBarCells);
  return "[" + repeat('|', filled) + repeat('.', kDeploymentBarCells - filled) + "]";
}

// Both limits belong to the upper label: exactly 70 is heavy, exactly 30 is mixed.
std::string_view level(double percent, std::string_view heavy, std::string_view mixed, std::string_view light) {
  return percent >= 70 ? heavy : percent >= 30 ? mixed : light;
}

// Rates and shares arrive as fractions and are multiplied by 100 for display, so 0.25 prints as
// 25.00%. Each bar appears only if the total or budget it relates to is above zero. The caller has
// already checked that the window holds blocks.
void append_adoption(std::string& out, const chain::RollingStatsSnapshot& a,
                     const std::optional<chain::RingVerifyTelemetrySnapshot>& shadow) {
  out += "[ Network Adoption & CPU Health ]\n";
  out += fmt::format("  window: {} blocks | heights: [{}..{}]\n", a.blocks_counted, a.start_height, a.end_height);
  out += fmt::format("  hybrid tx rate:    {}/{} ({:.2f}%)\n", a.tx_hybrid, a.tx_total, a.tx_hybrid_rate * 100);
  out += fmt::format("  hybrid input rate: {}/{} ({:.2f}%)\n", a.inputs_hybrid, a.inputs_total,
                     a.inputs_hybrid_rate * 100);
  out += fmt::format("  verify cost:       total={} | per-block={:.1f}\n", a.verify_cost_total, a.verify_cost_per_block);
  out += fmt::format("  pqc cost share:    {}/{} ({:.2f}%)\n", a.pqc_cost_total, a.verify_cost_total,
                     a.pqc_cost_share * 100);
  if (a.verify_cost_total > 0) {
    const double p = a.pqc_cost_share * 100;
    // The bar turns critical at 90 while the label turns heavy at 70, so 80% shows 11 of 14 cells,
    // "PQC HEAVY" and no "!!".
    out += fmt::format("  pqc share bar:     {} {:5.1f}% ({})\n", render_progress_bar(14, p >= 90, p), p,
                       level(p, "PQC HEAVY", "PQC MIXED", "PQC LIGHT"));
  }
  if (a.tx_total > 0) {
    const double r = a.ring_tx_rate * 100;
    out += fmt::format("  ring share bar:    {} {:5.1f}% (tx)\n", render_progress_bar(14, false, r), r);
  }
  if (a.verify_cost_total > 0) {
    const double c = a.ring_cost_share * 100;
    out += fmt::format("  ring load bar:     {} {:5.1f}% ({})\n", render_progress_bar(14, c >= 90, c), c,
                       level(c, "RING HEAVY", "RING MIXED", "RING LIGHT"));
  }
  if (a.verify_budget_max > 0) {
    const double u = a.verify_budget_usage * 100;
    const std::string_view state = u >= 90 ? "CRITICAL" : u >= 60 ? "BUSY" : "NORMAL";
    out += fmt::format("  budget usage:      {} {:5.1f}% ({}) | budget={}\n", render_progress_bar(14, u >= 90, u), u,
                       state, a.verify_budget_max);
  }
  // The shadow figures are part of this section, so they are shown only when adoption is shown as
  // well.
  if (shadow && shadow->samples > 0) {
    out += "\n== Ring Verify Performance (Shadow Mode) ==\n";
    out += fmt::format("  samples: {} txs | avg: {:.1f}ms/tx | fail: {}\n", shadow->samples, shadow->avg_ms, shadow->fail);
    if (!shadow->buckets.empty()) {
      out += "  breakdown by m:\n";
      for (const chain::RingVerifyTelemetryBucket& b : shadow->buckets) {
        out += fmt::format("    m={:<2}: {:6.1f}ms (avg) | {:6.1f}ms (max) | ratio: {:.1f}x\n", b.m, b.avg_ms, b.max_ms,
                           b.cost_ratio);
      }
    }
    if (shadow->anomaly) {
      const chain::RingVerifyTelemetryAnomaly& an = *shadow->anomaly;
      out += fmt::format("  !! anomaly: m={} max {:.1f}ms > {:.1f}ms ({})\n", an.m, an.max_ms, an.threshold_ms, an.message);
    }
  }
  out += "\n";
}

}  // namespace

std::string render_progress_bar(int width, bool critical, double percent) {
  if (width <= 0) width = 20;
  percent = std::clamp(percent, 0.0, 100.0);
  // The fraction of a cell is dropped: 95% of 14 is 13.3, which gives 13.
  std::int64_t filled = std::min<std::int64_t>(static_cast<std::int64_t>(percent / 100 * width), width);
  if (!critical) return "[" + repeat('|', filled) + repeat('.', width - filled) + "]";
  const std::int64_t cells = std::max(width, 4);
  // Two cells are reserved for "!!", so the 13 filled cells of a 14-cell bar at 95% drop to 12.
  // Without this cap the count of dots would go negative and the bar would grow too long.
  filled = std::min(filled, cells - 2);
  return "[" + repeat('|', filled) + repeat('.', cells - 2 - filled) + "!!]";
}

std::string_view shell_help_text() { return kHelp; }

// Status and fee lines are always printed; each later section depends on its own record or list
// and ends with a blank line, which keeps the spacing right whichever sections are left out.
std::string format_status_report(const StatusResultRPC& s) {
  const std::string rule = repeat('-', 45);
  const rpcclient::FeeQuote& q = s.fee_quote;
  std::string out;
  out += "\n[ 節點狀態 ]\n";
  out += fmt::format("  狀態: {}\n", s.status);
  out += fmt::format("  高度: {} | 最佳哈希: {}\n", s.height, s.bestblockhash);
  // Fee rates are base units per 1000 bytes of weight, whatever older builds called them.
  out += "\n[ 動態費率分析 (Fee Market) ]\n";
  out += fmt::format("  建議報價: {} base units/kB\n", s.fee_per_kb);
  out += fmt::format("  {}\n", rule);
  out += fmt::format("  Slot 1 (底線): {} base units/kB (MinRelay)\n", q.min_relay_per_kb);
  // Bytes are divided by 1024 * 1024, so 1572864 shows as 1.5 MB.
  out += fmt::format("  Slot 2 (擁塞): {:.2f}x (Mempool: {:.1f} MB)\n", q.congestion_mult,
                     static_cast<double>(q.mempool_bytes) / 1048576.0);
  out += fmt::format("  Slot 3 (鏈上): {} base units/kB (Recent P75)\n", q.target_p75_per_kb);
  out += fmt::format("  {}\n", rule);
  // Nothing is calculated here: the result is the fee_per_kb the node sent, printed beside the
  // inputs it also sent.
  out += fmt::format("  計算邏輯: max({}, {}) * {:.2f} = {}\n\n", q.min_relay_per_kb, q.target_p75_per_kb,
                     q.congestion_mult, s.fee_per_kb);

  if (const auto& budget = s.peer_verify_budget) {
    out += "[ Peer Verify Budget ]\n";
    out += fmt::format("  Bucket: max={} | refill={} /s\n", budget->max, budget->refill_per_s);
    out += "  (排序: 剩餘配額由低到高，監控高負載來源)\n";
    // Rows keep the order of the answer, so the peers cut off are those at its end.
    const std::size_t shown = std::min(budget->peers.size(), kBudgetRowsShown);
    for (std::size_t i = 0; i < shown; ++i) {
      const p2p::PeerBudget& peer = budget->peers[i];
      out += fmt::format("  - {} : {} | lastCmd={} | lastBan={}\n", peer.peer, peer.tokens, peer.last_cmd,
                         peer.last_ban_trigger);
    }
    if (budget->peers.size() > shown) out += fmt::format("  ... ({} more)\n", budget->peers.size() - shown);
    out += "\n";
  }

  if (const auto& c = s.node_resource_config) {
    out += "[ Node Resource Config ]\n";
    out += fmt::format("  VerifyBudget: Max={} ({}) | Refill={}/s ({})\n", c->verify_budget_max,
                       source_or(c->max_source, "default"), c->verify_budget_refill_per_s,
                       source_or(c->refill_source, "derived"));
    out += fmt::format("  Ring Quota:   {}% ({}) -> Max={} | Refill={}/s\n", c->ring_quota_pct,
                       source_or(c->ring_quota_source, "default"), c->ring_budget_max, c->ring_budget_refill_per_s);
    out += fmt::format("  Ring Cost:    Base={} ({}) | Unit={} ({})\n", c->ring_cost_base,
                       source_or(c->ring_cost_base_source, "default"), c->ring_cost_unit,
                       source_or(c->ring_cost_unit_source, "default"));
    out += "\n";
  }

  if (!s.deployments.empty()) {
    out += "[ Governance & Softforks ]\n";
    for (const rpc::DeploymentStatusRPC& d : s.deployments) {
      out += fmt::format("  - {} (bit={})\n", d.name, d.bit);
      out += fmt::format("    state: {}\n", d.state);
      // The guard protects the division below; a deployment without a threshold shows just its
      // state and window.
      if (d.threshold > 0) {
        // The percentage is not capped although the bar is: 120 signals against a threshold of 100
        // print a full bar and 120.0%.
        const double percent = static_cast<double>(d.count) * 100 / static_cast<double>(d.threshold);
        out += fmt::format("    progress: {} {:5.1f}% (threshold {})\n", deployment_bar(d.count, d.threshold), percent,
                           d.threshold);
        // Both ends of the window count, hence the + 1: [100..199] is 100 blocks.
        out += fmt::format("    voting: {}/{} blocks signal\n", d.count, d.window_end - d.window_start + 1);
      }
      out += fmt::format("    window: [{}..{}] | remaining: {} blocks\n", d.window_start, d.window_end, d.remaining);
    }
    out += "\n";
  }

  if (s.adoption && s.adoption->blocks_counted > 0) append_adoption(out, *s.adoption, s.shadow_ring_verify);
  return out;
}

int run_shell(std::istream& in, const CommandIo& io, const ShellSettings& settings) {
  io.out << "🌙 Tarvel Interactive Shell (lazy mode)\nType 'help' for commands, 'exit' to quit.\n";
  std::string net = "mainnet";
  std::string url = settings.rpc_url;
  bool key_given = false;
  std::string line;
  while (true) {
    fmt::print(io.out, "tarvel:{}> ", net);
    // The prompt has no line break, so it is flushed before the read blocks; otherwise it could
    // stay in the buffer.
    io.out.flush();
    // A line is run only once its line break has arrived.
    if (!std::getline(in, line) || in.eof()) return 0;
    const std::string_view trimmed = common::trim_space(line);
    // Blank lines must be skipped before words.front(), which needs at least one word.
    if (trimmed.empty()) continue;
    const std::vector<std::string> words = words_of(trimmed);
    const std::string& command = words.front();
    // Points into words, so it is valid for this pass of the loop only; null means the command
    // came alone.
    const std::string* arg = words.size() > 1 ? &words[1] : nullptr;

    if (command == "help") {
      io.out << kHelp;
    } else if (command == "exit" || command == "quit") {
      return 0;
    } else if (command == "status") {
      auto status = rpc_call_auth<StatusResultRPC>(url, "", "getstatus", settings.rpc_timeout);
      if (status) {
        io.out << format_status_report(*status);
      } else {
        // A failed request is only reported and the loop goes on, so the address can be changed
        // with use-rpc and status tried again.
        io.out << "ERR: " << status.error().message() << '\n';
      }
    } else if (command == "use-net") {
      if (arg == nullptr) {
        io.out << "usage: use-net <mainnet>\n";
      } else {
        // Any word is accepted, and it alters the prompt alone: status still asks the node at url.
        net = *arg;
        io.out << "OK: net set\n";
      }
    } else if (command == "use-rpc") {
      if (arg == nullptr) {
        io.out << "usage: use-rpc <http://host:port>\n";
      } else {
        url = *arg;
        io.out << "OK: rpc set\n";
      }
    } else if (command == "use-key") {
      // Only the fact that a key was named is kept; the key text goes nowhere.
      if (arg == nullptr) {
        io.out << "usage: use-key <privhex>\n";
      } else {
        key_given = true;
        io.out << "OK: from-priv set\n";
      }
    } else if (command == "flip") {
      if (arg == nullptr) {
        io.out << "usage: flip <hex>\n";
      } else {
        io.out.flush();
        // Just the first argument is passed on, further words being ignored. A non-zero status
        // ends the whole shell with that status.
        if (const int status = cmd_flip(std::span(arg, 1), io); status != 0) return status;
      }
    } else if (command == "quick-send") {
      // Seven words are the command and its six required arguments; the fee would be the eighth.
      // This check precedes the key check, so a short line gets the usage text even when no key
      // was named.
      if (words.size() < 7) {
        io.out << "usage: quick-send <dil2> <utxoTxidLE> <vout> <utxoValue> <toAddr> <amount> [fee]\n";
      } else if (!key_given) {
        io.out << "ERR: set key first (use-key)\n";
      } else {
        io.out.flush();
        // The typed arguments are not passed on; the refusal's status becomes the shell's.
        return refuse_legacy_word(io, "send", "ringwallet-send");
      }
    } else if (command == "ringdesc-auto") {
      io.out.flush();
      return refuse_removed_tool(io, "ringdesc-auto");
    } else {
      io.out << "ERR: unknown command (type 'help')\n";
    }
  }
}

int cmd_shell(std::span<const std::string>, const CommandIo& io) { return run_shell(std::cin, io); }

}  // namespace tarvel::cli
