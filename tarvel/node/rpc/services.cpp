#include "tarvel/node/rpc/services.h"

namespace tarvel::rpc {
namespace {

class NodePeerTable final : public PeerTable {
 public:
  explicit NodePeerTable(const p2p::Node& node) : node_(node) {}
  std::vector<p2p::PeerSnapshot> peers_snapshot() const override { return node_.peers_snapshot(); }
  std::vector<p2p::PeerBudget> peer_verify_budgets() const override { return node_.peer_verify_budgets(); }
  p2p::VerifyBudgets verify_budgets() const override { return node_.verify_budgets(); }

 private:
  const p2p::Node& node_;
};

}  // namespace

std::unique_ptr<PeerTable> node_peer_table(const p2p::Node& node) { return std::make_unique<NodePeerTable>(node); }

}  // namespace tarvel::rpc
