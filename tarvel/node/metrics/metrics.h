#pragma once
// The node's 18 exported figures: one signed 64-bit atomic cell per series, all starting at 0, and
// their text in the Prometheus exposition format. The node command's updater stores the node's
// current figures into the cells once a second; the metrics server (server.h) only reads them, so
// a request never touches the node, the chain or the memory pools.
//
// Threading: set() and get() are single atomic operations and may be called from any thread. The
// reads of one exposition are not one consistent snapshot.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel::metrics {

// The series, in the order of the exposition.
enum class Series : std::size_t {
  kP2pPeerCount,               // PeerCount of the node
  kChainHeight,                // TipHeight of the chain
  kMempoolTxs,                 // transparent pool statistics: transaction count
  kMempoolBytes,               //   total bytes
  kMempoolEvictedTotal,        //   evicted total
  kMempoolRejectedLowFeeTotal, //   low-fee rejections
  kP2pTxRateLimitDropsTotal,   // TxRateLimitStats of the node: drops
  kP2pTxRateLimitActivePeers,  //   peers being limited
  kP2pHardBansTotal,           // HardBanStats of the node: bans issued
  kP2pHardBanRejectsTotal,     //   connections refused
  kP2pHardBanActiveIps,        //   addresses banned now
  kP2pHardBanActiveCidr24,     //   IPv4 /24 ranges banned now
  kP2pGetAddrSentTotal,        // the node's address counters
  kP2pGetAddrServedTotal,
  kP2pAddrReceivedTotal,
  kP2pAddrSentTotal,
  kP2pAddrStoredTotal,
  kP2pAddrDroppedTotal,
};
inline constexpr std::size_t kSeriesCount = 18;
static_assert(static_cast<std::size_t>(Series::kP2pAddrDroppedTotal) + 1 == kSeriesCount);

class Cells {
 public:
  void set(Series series, std::int64_t value) { cells_[index(series)].store(value, std::memory_order_relaxed); }
  std::int64_t get(Series series) const { return cells_[index(series)].load(std::memory_order_relaxed); }

  // For every series in order, three lines: "# HELP <name> <help>", "# TYPE <name> <type>" and
  // "<name> <value>", each ending in "\n".
  std::string exposition() const;

 private:
  static std::size_t index(Series series) { return static_cast<std::size_t>(series); }

  std::array<std::atomic<std::int64_t>, kSeriesCount> cells_{};
};

}  // namespace tarvel::metrics
