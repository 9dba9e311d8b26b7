#pragma once
// Handing a signed ring transfer to the node and reading back what the node made of it: shared by
// the send command and the merchant service, so both parse locally first, explain a refusal the
// same way and treat a broadcast whose answer never came the same way.

#include <map>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/tx_refusal.h"

namespace tarvel::wallet {

// Marks a broadcast whose request may have reached the node while no answer came back (a time-out,
// the connection lost after sending), or that the node refused as one it holds already, and whose
// transaction the node then did not report holding.
// The node may still mine it: callers keep it as sent, its inputs frozen, and let the refresh
// settle it, never marking it failed or spending its inputs again.
inline constexpr common::Sentinel kBroadcastOutcomeUnknown{"broadcast outcome unknown"};

// Marks a failure after which the node certainly holds nothing of this call: the local parse
// refused the transaction before any request, or the node answered the broadcast with a JSON-RPC
// refusal and, asked, does not report holding it. Whatever was reserved for the transaction may be
// given back.
inline constexpr common::Sentinel kBroadcastNotRelayed{"broadcast not relayed"};

// The status object of a broadcast, member by member in JSON.
using BroadcastStatus = std::map<std::string, common::RawJson>;

// Strips surrounding white space and one lower-case "0x", parses the transaction locally, then
// broadcasts it and asks the node for its status, both calls inside one window of the client's
// time-out. The object holds "accepted", "state", "txid" and "wtxid" of the broadcast answer when
// the status call failed, else "accepted" and the status's "state", "location", "txid", "reason",
// "fee", "weight", "vweight" and "confirmations"; the txid asked for is the local parse's.
// A broadcast that got no answer although the request may have left, or that the node refused, is
// followed by one status question in a window of its own: a transaction the node holds (memory pool
// or chain) is a success with "accepted" true, whatever the broadcast got back (a refusal may meet
// the transaction itself, handed over before: by an earlier send, or by the transport sending the
// request again when a kept-alive connection died under it). Otherwise a lost answer, and a refusal
// saying that the node holds it already, carry kBroadcastOutcomeUnknown.
// Errors (%w the wrapped error, reachable as the cause):
//   "client-signed raw_tx_hex local parse failed before node RPC: %w; raw_tx_hex_bytes=%d;
//   marker=TARVEL_NODE_RPC_LARGE_RAWTX_JSON_CA=1", or the broadcast's, explained by the kind of the
//   node's refusal (rpcclient::tx_refusal_of: a key-image conflict on the chain or in the pool, a
//   ring-member index mismatch, anything else), each
//   "node RPC sendrawmuroknativetransaction failed: %w; raw_tx_hex_bytes=%d; ..." with its root cause.
// The local parse's failure and any other refusal the node answered are also kBroadcastNotRelayed;
// a refusal keeps its kind, so callers switch on rpcclient::tx_refusal_of (an input spent on the
// chain may be rebuilt around; one spent in the pool only may not, since that spend may still fail).
[[nodiscard]] common::Result<BroadcastStatus> send_and_check(const rpcclient::Client& client, std::string_view raw_hex,
                                                             common::Clock& clock = common::real_clock());

// Whether the node's location names a place where it holds the transaction: "mempool_v21",
// "chain" or "chain_muroknative".
bool node_holds(std::string_view location);

// The status object of a node status: its ten members, and "accepted" true when the node holds
// the transaction or its state is "accepted" or "confirmed" (absent otherwise).
BroadcastStatus tx_status_to_map(const rpcclient::TxStatus& status);

}  // namespace tarvel::wallet
