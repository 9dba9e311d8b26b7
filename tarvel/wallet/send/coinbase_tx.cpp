#include "tarvel/wallet/send/coinbase_tx.h"

#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/builder/coinbase_mint.h"
#include "tarvel/wallet/send/recipient.h"

namespace tarvel::wallet {

common::Result<muroknative::MurokNativeTxV1> build_ring_coinbase_mint_tx(const params::ChainParams& params,
                                                                         std::string_view ring_address,
                                                                         std::uint64_t amount) {
  // A mint's output carries no mask of its own: the artifact commits to the amount.
  auto recipient = recipient_for_ring_address(params, ring_address, amount, Hash32{});
  if (!recipient) return std::unexpected(recipient.error());
  // Output index 0, network id 1 and header value 5 of 0: what every verifier of a mint expects.
  auto artifact = build_coinbase_mint_artifact_v3(amount, recipient->mlkem_public_key, 0, 1, 0);
  if (!artifact) return std::unexpected(artifact.error());
  auto summary = muroknative::parse_murok_artifact_summary(*artifact);
  if (!summary) return std::unexpected(summary.error());
  return muroknative::wrap_murok_artifact(std::move(*artifact), *summary, 0);
}

}  // namespace tarvel::wallet
