#include "tarvel/wallet/send/coinbase_tx.h"

#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/builder/coinbase_mint.h"

namespace tarvel::wallet {

common::Result<muroknative::MurokNativeTxV1> build_ring_coinbase_mint_tx(const params::ChainParams& params,
                                                                         std::string_view ring_address,
                                                                         std::uint64_t amount) {
  auto key = addr::decode_ring_address(&params, ring_address);
  if (!key) return std::unexpected(key.error());
  // Output index 0, network id 1 and header value 5 of 0: what every verifier of a mint expects.
  auto artifact = build_coinbase_mint_artifact_v3(amount, *key, 0, 1, 0);
  if (!artifact) return std::unexpected(artifact.error());
  auto summary = muroknative::parse_murok_artifact_summary(*artifact);
  if (!summary) return std::unexpected(summary.error());
  return muroknative::wrap_murok_artifact(std::move(*artifact), *summary, 0);
}

}  // namespace tarvel::wallet
