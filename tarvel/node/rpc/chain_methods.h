#pragma once
// The JSON-RPC methods that read the stored chain's blocks: "getblockcount", "getbestblockhash",
// "getblock", "getblockheader" and "getblockbyheight". Answered by both kinds of server; each
// holds the chain lock shared for its reads.
//
// Parameters are read leniently: "params" that is not an array reads as an empty one, an element
// of the wrong kind as its type's zero value, and extra elements are ignored. A block hash is the
// first string, untrimmed, as 64 hex digits of the bytes the block is stored under.

#include "tarvel/node/rpc/server.h"
#include "tarvel/state/chain/chain.h"

namespace tarvel::rpc {

// Adds the methods over `chain`, which must outlive the table.
void add_chain_block_methods(MethodTable& methods, const chain::Chain& chain);

}  // namespace tarvel::rpc
