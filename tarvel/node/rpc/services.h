#pragma once
// What the node's JSON-RPC methods read and change beside the chain: the two memory pools, the
// peer-to-peer node seen through two narrow interfaces (its peer table, and the path that admits a
// transaction and announces it to the peers), and where refused submissions are logged. Every
// part but the chain may be absent; each method says what it answers then.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/random.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_policy.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"

namespace tarvel::rpc {

// The peer node's tables as "getpeers" and "getstatus" show them. Implementations take their
// owner's locks; any thread.
class PeerTable {
 public:
  virtual ~PeerTable() = default;
  virtual std::vector<p2p::PeerSnapshot> peers_snapshot() const = 0;
  virtual std::vector<p2p::PeerBudget> peer_verify_budgets() const = 0;
  // The budgets every peer starts with.
  virtual p2p::VerifyBudgets verify_budgets() const = 0;
};

// The peer table of `node`, which must outlive the answer.
std::unique_ptr<PeerTable> node_peer_table(const p2p::Node& node);

// The node's transaction path, shared with transactions arriving from peers. Any thread.
class TxRelay {
 public:
  virtual ~TxRelay() = default;
  // Admits `tx` to the native pool and announces it to the peers; the pool's refusal as the error.
  [[nodiscard]] virtual common::Status submit_murok_native_tx(const muroknative::MurokNativeTxV1& tx) = 0;
  // Announce again one pooled transaction, or all of them; the result is the node's report as JSON.
  virtual common::Result<common::RawJson> rebroadcast_murok_native_tx(const muroknative::Hash32& txid) = 0;
  virtual common::Result<common::RawJson> rebroadcast_murok_native_mempool() = 0;
};

// The transaction path of `node`, which must outlive the answer.
std::unique_ptr<TxRelay> node_tx_relay(p2p::Node& node);

// REQUIRES: everything named outlives the method table built over it.
struct NodeServices {
  chain::Chain* chain = nullptr;                        // required
  mempool::MempoolV21* native_pool = nullptr;           // null: no native pool
  const mempool::Mempool* transparent_pool = nullptr;  // null: no transparent pool
  const PeerTable* peers = nullptr;                     // null: no peer node
  TxRelay* relay = nullptr;                             // null: no peer node ("p2p disabled")
  // Refused submissions, one dated line each; null: the standard error stream.
  common::Logger* rejection_log = nullptr;
  common::RandomSource* random = &common::os_random();  // the decoy draw
};

}  // namespace tarvel::rpc
