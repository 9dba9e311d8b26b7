#pragma once
// Ring members and decoys read through a node's JSON-RPC interface, for wallets that reach their
// node over the network (ringwallet-send).
//
// Threading: both hold a pointer to the caller's client (which must outlive them) and nothing
// mutable; they may serve as many threads as the client may.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/decoy/decoy.h"

namespace tarvel::wallet {

// Ring members by global index, over "getoutputbygidx".
class RpcOutputResolver final : public murokconsensus::OutputResolverGidx {
 public:
  explicit RpcOutputResolver(const rpcclient::Client* client) : client_(client) {}
  // The output at `gidx`; nullopt when the node answers -32602 (it has no such output). Errors:
  // "nil rpc client", and any other failure of the call.
  common::Result<std::optional<muroknative::TxOutMurokNative>> get_output_by_gidx(std::uint64_t gidx) override;

 private:
  const rpcclient::Client* client_;
};

// A decoy selector over the node's "getdecoys" method.
class RpcDecoySelector final : public decoy::Selector {
 public:
  explicit RpcDecoySelector(const rpcclient::Client* client) : client_(client) {}
  // Error: "nil rpc client", and the call's errors.
  common::Result<std::vector<decoy::DecoyRef>> select_decoys(std::int64_t count,
                                                             std::span<const std::uint64_t> exclude) override;

 private:
  const rpcclient::Client* client_;
};

}  // namespace tarvel::wallet
