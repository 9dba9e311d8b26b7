#pragma once
// The JSON-RPC methods of the memory pools, submission and fees: "estimatefee", "getrawmempool",
// "getmempool", "getmempoolinfo", "getmempoolentry", "getmempoolrawtransaction", "rebroadcasttx",
// "rebroadcastmempool", "getmininginfo" and, for token servers only,
// "sendrawmuroknativetransaction".
//
// Reads of the native pool hold the chain lock shared. A submission without a peer node is
// admitted under the chain lock too, so no block connects between the pool's checks against the
// chain and the admission; one with a node takes the node's path, which announces it.

#include <cstdint>
#include <string_view>

#include "tarvel/node/rpc/fee_quote.h"
#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpc/services.h"

namespace tarvel::rpc {

// The refusal of every submission by a server without a native pool.
inline constexpr std::string_view kNoNativePoolMessage = "muroknative mempool unavailable";

// The quote for `tip_height` (-1 without a tip) over the services' chain, store and pools.
FeeQuote compute_fee_quote(const NodeServices& services, std::int64_t tip_height);

void add_pool_methods(MethodTable& methods, const NodeServices& services);

}  // namespace tarvel::rpc
