/*
 * Assembles the RPC side of a running node and takes it down again. make_rpc builds views of the
 * node, passes raw pointers to them into the method table, and gives that table to the server. The
 * server therefore depends on the views and the views on the node, and stop() follows that chain
 * from the server downwards.
 */
#include "tarvel/cli/node_rpc.h"

#include "tarvel/node/rpc/chain_methods.h"
#include "tarvel/node/rpc/output_methods.h"
#include "tarvel/node/rpc/payload_methods.h"
#include "tarvel/node/rpc/pool_methods.h"
#include "tarvel/node/rpc/status_methods.h"

namespace tarvel::cli {

rpc::MethodTable node_rpc_methods(chain::Chain& chain, const rpc::NodeServices& services) {
  rpc::MethodTable methods;
  rpc::add_withdrawn_methods(methods);
  rpc::add_chain_block_methods(methods, chain);
  rpc::add_output_methods(methods, services);
  rpc::add_pool_methods(methods, services);
  rpc::add_status_methods(methods, services);
  rpc::add_payload_methods(methods, services);
  return methods;
}

void RunningNode::make_rpc(chain::Chain& chain, mempool::Mempool& transparent_pool, mempool::MempoolV21& ring_pool,
                           rpc::ServerConfig config) {
  // The views are kept in members because `services` holds only raw pointers to them, which the
  // methods use long after this call returns.
  peers = rpc::node_peer_table(*node);
  relay = rpc::node_tx_relay(*node);
  const rpc::NodeServices services{.chain = &chain,
                                   .native_pool = &ring_pool,
                                   .transparent_pool = &transparent_pool,
                                   .peers = peers.get(),
                                   .relay = relay.get()};
  rpc = std::make_unique<rpc::Server>(std::move(config), node_rpc_methods(chain, services));
}

void RunningNode::stop() {
  // The server stops first, so that no method is at work on a node that is shutting down. The null
  // checks allow a node without a server, and a second call from the destructor after an explicit
  // stop.
  if (rpc) rpc->stop();
  if (node) node->stop();
  // Users go before what they use: the server's table points at the relay and the peer table, and
  // both are views of the node.
  rpc.reset();
  relay.reset();
  peers.reset();
  node.reset();
}

}  // namespace tarvel::cli
