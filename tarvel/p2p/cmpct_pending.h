#pragma once
// The compact blocks a peer announced and the node is still completing: the header, the block's
// transaction ids, the transactions at hand and the ids still missing. Records age while their
// peer keeps sending: missing transactions are asked for again after 12 s, and a record older than
// 30 s or asked for twice is abandoned for the whole block. A peer keeps at most 128 records and
// 16 MiB of them, a node 256 MiB over all its peers; beyond, the oldest record is abandoned.
//
// The set decides, the connection sends: the methods return what to ask for.
//
// Threading: a set belongs to its connection's task. The node-wide byte count it shares with the
// other sets is atomic.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "tarvel/p2p/messages.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::p2p {

inline constexpr std::size_t kMaxCmpctPendingPerPeer = 128;
inline constexpr std::uint64_t kMaxCmpctBytesPerPeer = 16ull << 20;
inline constexpr std::uint64_t kMaxCmpctBytesPerNode = 256ull << 20;
inline constexpr common::Duration kCmpctAbandonAfter = std::chrono::seconds(30);
inline constexpr common::Duration kCmpctReaskAfter = std::chrono::seconds(12);
inline constexpr int kCmpctMaxRetries = 2;

struct PendingCmpct {
  Header80 header{};
  std::vector<Hash> txids;          // block order, coinbase first
  std::map<Hash, wire::TxV1> txs;   // at hand
  std::set<Hash> missing;           // every id of txids is in txs or here
  common::Clock::SteadyTime created_at{};
  common::Clock::SteadyTime last_req_at{};
  int retries = 0;

  // What the record holds in memory, as counted against the limits: the header, the ids and the
  // transactions at hand serialised.
  std::uint64_t bytes() const;
};

// The block: the header and every transaction in id order, built from the parsed transactions at
// hand (no serialising and parsing again); nullopt while one is not at hand.
std::optional<wire::BlockV1> assemble_block(const PendingCmpct& pending);

class CmpctPendingSet {
 public:
  // `node_bytes` counts the bytes of every set of the node. REQUIRES: it outlives the set.
  explicit CmpctPendingSet(std::atomic<std::uint64_t>& node_bytes) : node_bytes_(node_bytes) {}
  ~CmpctPendingSet();
  CmpctPendingSet(const CmpctPendingSet&) = delete;
  CmpctPendingSet& operator=(const CmpctPendingSet&) = delete;

  // Keeps `record` under `block` (replacing one there), then abandons this peer's oldest records
  // while its bytes or the node's are over their limit (the new record too, when it is the
  // oldest left); returns the blocks abandoned, to be fetched whole.
  std::vector<Hash> put(const Hash& block, PendingCmpct record);
  // Takes the record out (completed or given up by the caller).
  std::optional<PendingCmpct> take(const Hash& block);
  const PendingCmpct* find(const Hash& block) const;
  std::size_t size() const { return records_.size(); }
  std::uint64_t bytes() const { return bytes_; }

  struct Ageing {
    std::vector<Hash> abandoned;  // fetch the whole block ("getdata" type 2)
    std::vector<std::pair<Hash, std::vector<Hash>>> reasked;  // "getblocktxn": block, sorted missing ids
  };
  // One ageing pass at `now`: beyond 128 records the oldest go without a word; then each record
  // older than 30 s or asked twice is abandoned, and one asked 12 s ago or longer is asked again.
  Ageing age(common::Clock::SteadyTime now);

 private:
  struct Held {
    PendingCmpct record;
    std::uint64_t bytes = 0;
  };
  void erase(std::map<Hash, Held>::iterator at);
  std::map<Hash, Held>::iterator oldest();

  std::atomic<std::uint64_t>& node_bytes_;
  std::map<Hash, Held> records_;
  std::uint64_t bytes_ = 0;  // of records_
};

}  // namespace tarvel::p2p
