/*
 * Adapts the node's RPC client to the resolver and decoy selector interfaces, passing its errors
 * on.
 */
#include "tarvel/wallet/send/rpc_lookup.h"

#include <utility>

namespace tarvel::wallet {

common::Result<std::optional<muroknative::TxOutMurokNative>> RpcOutputResolver::get_output_by_gidx(std::uint64_t gidx) {
  auto record = rpcclient::find_output_by_gidx(client_, gidx);
  if (!record) return std::unexpected(record.error());
  // Success without a record means the node has no such output, which is kept apart from a failed
  // call.
  if (!*record) return std::nullopt;
  return std::move((*record)->output);
}

common::Result<std::vector<decoy::DecoyRef>> RpcDecoySelector::select_decoys(std::int64_t count,
                                                                             std::span<const std::uint64_t> exclude) {
  if (client_ == nullptr) return common::fail("nil rpc client");
  auto decoys = client_->get_decoys(count, exclude);
  // Only the inner error is passed on from the client's error wrapper.
  if (!decoys) return std::unexpected(decoys.error().error);
  return std::move(*decoys);
}

}  // namespace tarvel::wallet
