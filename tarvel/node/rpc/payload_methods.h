#pragma once
// The JSON-RPC methods over the ring payloads stored beside blocks: a confirmed native transaction
// with its raw bytes ("getrawmuroknativetransactionconfirmed"), and the payload summary of a block
// by height or hash ("getmuroknativepayloadbyheight", "getmuroknativepayloadbyblockhash"). Each
// reads under the chain's shared lock and changes nothing.

#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpc/services.h"

namespace tarvel::rpc {

void add_payload_methods(MethodTable& methods, const NodeServices& services);

}  // namespace tarvel::rpc
