/*
 * Renders the exported figures as Prometheus text. A constant table gives the fixed words of each
 * series and the atomic cells give its value, and the two are joined by position alone. A new
 * series therefore needs its row at the same place as its enumerator, or values would appear under
 * the wrong name.
 */
#include "tarvel/node/metrics/metrics.h"

#include <string_view>

#include <fmt/format.h>

namespace tarvel::metrics {
namespace {

// Views of string literals, which live as long as the program, so the table owns no text.
struct SeriesInfo {
  std::string_view name;  // "tarvel_p2p_peer_count"
  std::string_view type;  // "gauge" or "counter"
  std::string_view help;
};

// In the order of Series.
constexpr std::array<SeriesInfo, kSeriesCount> kSeries{{
    {"tarvel_p2p_peer_count", "gauge", "Number of active P2P peers"},
    {"tarvel_chain_height", "gauge", "Current best chain height"},
    {"tarvel_mempool_txs", "gauge", "Number of txs in mempool"},
    {"tarvel_mempool_bytes", "gauge", "Total mempool bytes"},
    {"tarvel_mempool_evicted_total", "counter", "Total txs evicted from mempool"},
    {"tarvel_mempool_rejected_lowfee_total", "counter", "Total txs rejected for low fee"},
    {"tarvel_p2p_tx_ratelimit_drops_total", "counter", "Total tx messages dropped by per-peer rate limiting"},
    {"tarvel_p2p_tx_ratelimit_active_peers", "gauge", "Number of peers currently rate-limited for tx spam"},
    {"tarvel_p2p_hardbans_total", "counter", "Total hard bans issued (24h ban)"},
    {"tarvel_p2p_hardban_rejects_total", "counter", "Total connections rejected due to active hard bans"},
    {"tarvel_p2p_hardban_active_ips", "gauge", "Number of currently active hard-banned IPs"},
    {"tarvel_p2p_hardban_active_cidr24", "gauge", "Number of currently active hard-banned IPv4 /24 ranges"},
    {"tarvel_p2p_getaddr_sent_total", "counter", "Total getaddr requests sent"},
    {"tarvel_p2p_getaddr_served_total", "counter", "Total getaddr requests served"},
    {"tarvel_p2p_addr_received_total", "counter", "Total addr entries received"},
    {"tarvel_p2p_addr_sent_total", "counter", "Total addr entries sent"},
    {"tarvel_p2p_addr_stored_total", "counter", "Total addr entries stored into AddrMan"},
    {"tarvel_p2p_addr_dropped_total", "counter", "Total addr entries dropped (invalid/overlimit)"},
}};

}  // namespace

std::string Cells::exposition() const {
  std::string text;
  // Room for 18 * 160 = 2880 bytes up front, to spare regrowth while appending. It is an estimate,
  // not a limit: longer text still fits.
  text.reserve(kSeriesCount * 160);
  for (std::size_t i = 0; i < kSeriesCount; ++i) {
    const SeriesInfo& info = kSeries[i];
    // Argument 0, the name, is used three times. A height of 5 gives the last line
    // "tarvel_chain_height 5".
    fmt::format_to(std::back_inserter(text), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", info.name, info.help,
                   info.type, cells_[i].load(std::memory_order_relaxed));
  }
  return text;
}

}  // namespace tarvel::metrics
