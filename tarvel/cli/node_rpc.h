#pragma once
// A full node's peer-to-peer node with its JSON-RPC server, as the node command and the gateway's
// embedded node run them, so that both answer the same methods and stop the same way.

#include <memory>

#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpc/services.h"
#include "tarvel/p2p/node.h"
#include "tarvel/state/chain/chain.h"

namespace tarvel::cli {

// The withdrawn methods, then the block, output, pool, status and ring payload methods over
// `chain` and `services`. REQUIRES: what they name outlives the table's server.
rpc::MethodTable node_rpc_methods(chain::Chain& chain, const rpc::NodeServices& services);

// A node, and when asked for, its RPC server with the views its methods have of the node.
// Destroying it stops the server and then the node (each joined), so that a retry can bind the same
// addresses.
struct RunningNode {
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<rpc::PeerTable> peers;  // the RPC methods' views of the node
  std::unique_ptr<rpc::TxRelay> relay;
  std::unique_ptr<rpc::Server> rpc;

  // Builds `rpc` (not started) with every node method over the chain, both pools and `node`.
  // REQUIRES: `node` is set; the chain and pools outlive the server.
  void make_rpc(chain::Chain& chain, mempool::Mempool& transparent_pool, mempool::MempoolV21& ring_pool,
                rpc::ServerConfig config);
  void stop();
  ~RunningNode() { stop(); }
};

}  // namespace tarvel::cli
