/*
 * Connects the RPC methods to the peer-to-peer node through two thin adapters, one for reading its
 * peer tables and one for sending transactions. Both hold a plain reference and forward each call,
 * so the node must outlive them. Only the rebroadcast calls change what they pass on, turning the
 * node's report into JSON text.
 */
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
  // Const, so this adapter can only read the node; the relay below needs a mutable one.
  const p2p::Node& node_;
};

// A report of the node as the JSON the rebroadcast methods answer with.
template <typename Report>
common::Result<common::RawJson> as_raw_json(const common::Result<Report>& report) {
  // A refusal by the node and a failed conversion to JSON both come back as the error, unchanged.
  if (!report) return std::unexpected(report.error());
  auto text = common::to_json(*report);
  if (!text) return std::unexpected(text.error());
  return common::RawJson{std::move(*text)};
}

class NodeTxRelay final : public TxRelay {
 public:
  explicit NodeTxRelay(p2p::Node& node) : node_(node) {}
  common::Status submit_murok_native_tx(const muroknative::MurokNativeTxV1& tx) override {
    return node_.submit_murok_native_tx(tx);
  }
  common::Result<common::RawJson> rebroadcast_murok_native_tx(const muroknative::Hash32& txid) override {
    return as_raw_json(node_.rebroadcast_murok_native_tx(txid));
  }
  common::Result<common::RawJson> rebroadcast_murok_native_mempool() override {
    return as_raw_json(node_.rebroadcast_murok_native_mempool());
  }

 private:
  p2p::Node& node_;
};

}  // namespace

std::unique_ptr<TxRelay> node_tx_relay(p2p::Node& node) { return std::make_unique<NodeTxRelay>(node); }

std::unique_ptr<PeerTable> node_peer_table(const p2p::Node& node) { return std::make_unique<NodePeerTable>(node); }

}  // namespace tarvel::rpc
