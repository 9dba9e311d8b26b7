#include "tarvel/wallet/send/broadcast.h"

#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/http_client.h"
#include "common/json_object.h"
#include "common/strings.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::wallet {
namespace {

// Ends an ongoing request once `timeout` has passed on `clock`, so that several calls share one
// window.
class TimeoutWindow {
 public:
  TimeoutWindow(common::Clock& clock, common::Duration timeout)
      : timer_([this, &clock, timeout](std::stop_token cancelled) {
          if (clock.sleep(timeout, cancelled)) expired_.request_stop();
        }) {}
  std::stop_token token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;
  std::jthread timer_;  // last: stopped and joined first
};

// The broadcast's error explained: which failure it is and what to do next.
common::Error explain_refusal(common::Error refused, std::size_t hex_bytes) {
  std::string_view tail =
      "likely pre-CA node RPC 1MiB body limit if error is parse error; marker=TARVEL_NODE_RPC_LARGE_RAWTX_JSON_CA=1";
  switch (rpcclient::tx_refusal_of(refused).value_or(rpcclient::TxRefusal::rejected)) {
    case rpcclient::TxRefusal::key_image_spent_on_chain:
    case rpcclient::TxRefusal::key_image_in_pool:
      tail = "root_cause=selected_output_already_spent_key_image_conflict; "
             "next_safe_step=client_rebuild_excluding_selected_gidx; marker=TARVEL_CLIENT_KEY_IMAGE_CONFLICT_RETRY_CC=1";
      break;
    case rpcclient::TxRefusal::ring_member_mismatch:
      tail = "root_cause=chain_preserving_ring_member_commitment_index_mismatch; "
             "next_safe_step=deploy_CR5P_chain_preserving_ring_member_index_on_all_nodes_and_rebuild_transaction_once; "
             "no_chain_clear=true; marker=TARVEL_RING_MEMBER_CANONICAL_COMMITMENT_INDEX_CR5P=1";
      break;
    case rpcclient::TxRefusal::already_held:
    case rpcclient::TxRefusal::too_large:
    case rpcclient::TxRefusal::rejected:
      break;
  }
  std::string text = fmt::format("node RPC sendrawmuroknativetransaction failed: {}; raw_tx_hex_bytes={}; {}",
                                 refused.message(), hex_bytes, tail);
  return common::Error::with_cause(std::move(text), std::move(refused));
}

// A failure after which the node may hold the transaction: no JSON-RPC answer, and the request not
// stopped before it could connect.
bool may_have_reached_node(const rpcclient::CallError& failure) {
  return !failure.rpc && !failure.error.is(common::http::kNotConnectedError) &&
         !failure.error.is(common::http::kResponseTooLargeError);
}

BroadcastStatus held_status(const rpcclient::TxStatus& status) {
  return {{"accepted", common::nested_json(true)},
          {"state", common::nested_json(status.state)},
          {"location", common::nested_json(status.location)},
          {"txid", common::nested_json(status.txid)},
          {"reason", common::nested_json(status.reason)},
          {"fee", common::nested_json(status.fee)},
          {"weight", common::nested_json(status.weight)},
          {"vweight", common::nested_json(status.vweight)},
          {"confirmations", common::nested_json(status.confirmations)}};
}

}  // namespace

common::Result<BroadcastStatus> send_and_check(const rpcclient::Client& client, std::string_view raw_hex,
                                               common::Clock& clock) {
  std::string_view hex = common::trim_space(raw_hex);
  if (hex.size() >= 2 && hex.starts_with("0x")) hex = common::trim_space(hex.substr(2));
  const std::size_t hex_bytes = hex.size() / 2;
  auto tx = rpcclient::parse_ring_tx(hex);
  if (!tx) {
    return std::unexpected(common::Error::marked(
        kBroadcastNotRelayed,
        common::Error::with_cause(
            fmt::format("client-signed raw_tx_hex local parse failed before node RPC: {}; raw_tx_hex_bytes={}; "
                        "marker=TARVEL_NODE_RPC_LARGE_RAWTX_JSON_CA=1",
                        tx.error().message(), hex_bytes),
            tx.error())));
  }
  const muroknative::Hash32 txid = muroknative::tx_id(*tx);
  const TimeoutWindow window(clock, client.timeout());
  auto sent = client.send_raw_murok_native_transaction(hex, window.token());
  if (!sent) {
    const bool refused = sent.error().rpc.has_value();
    const bool held_already = rpcclient::tx_refusal_of(sent.error().error) == rpcclient::TxRefusal::already_held;
    const bool unknown = may_have_reached_node(sent.error());
    common::Error explained = explain_refusal(std::move(sent.error().error), hex_bytes);
    if (!refused && !unknown) return std::unexpected(std::move(explained));
    // The node may hold the transaction whatever this call got back: a lost answer may have reached
    // it, and a refusal may meet the transaction itself, handed over before (by an earlier send, or
    // by the transport, which sends a request again when a kept-alive connection dies under it).
    // What the node holds is out. The broadcast's window may be spent: the one question gets a
    // window of its own.
    const TimeoutWindow check(clock, client.timeout());
    if (auto status = client.get_tx_status(txid, check.token()); status && node_holds(status->location)) {
      return held_status(*status);
    }
    if (refused && !held_already) return std::unexpected(common::Error::marked(kBroadcastNotRelayed, std::move(explained)));
    return std::unexpected(common::Error::marked(kBroadcastOutcomeUnknown, std::move(explained)));
  }
  auto status = client.get_tx_status(txid, window.token());
  if (!status) {
    return BroadcastStatus{{"accepted", common::nested_json(sent->accepted)},
                           {"state", common::nested_json(sent->state)},
                           {"txid", common::nested_json(sent->txid)},
                           {"wtxid", common::nested_json(sent->wtxid)}};
  }
  BroadcastStatus fields = held_status(*status);
  fields["accepted"] = common::nested_json(sent->accepted);
  return fields;
}

bool node_holds(std::string_view location) {
  return location == "mempool_v21" || location == "chain" || location == "chain_muroknative";
}

BroadcastStatus tx_status_to_map(const rpcclient::TxStatus& status) {
  BroadcastStatus fields{
      {"state", common::nested_json(status.state)},
      {"location", common::nested_json(status.location)},
      {"txid", common::nested_json(status.txid)},
      {"reason", common::nested_json(status.reason)},
      {"blockhash", common::nested_json(status.blockhash)},
      {"height", common::nested_json(status.height)},
      {"confirmations", common::nested_json(status.confirmations)},
      {"fee", common::nested_json(status.fee)},
      {"weight", common::nested_json(status.weight)},
      {"vweight", common::nested_json(status.vweight)}};
  if (node_holds(status.location) || status.state == "accepted" || status.state == "confirmed") {
    fields["accepted"] = common::nested_json(true);
  }
  return fields;
}

}  // namespace tarvel::wallet
