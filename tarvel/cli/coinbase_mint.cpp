/*
 * Supplies a coinbase mint builder that ignores its arguments and fails on each call with the same
 * fixed error message.
 */
#include "tarvel/cli/coinbase_mint.h"

namespace tarvel::cli {

const MintBuilder& ring_wallet_coinbase_mint() {
  static const MintBuilder builder = [](const params::ChainParams&, std::string_view,
                                        std::uint64_t) -> common::Result<muroknative::MurokNativeTxV1> {
    return common::fail("coinbase mint is not available in this build");
  };
  return builder;
}

}  // namespace tarvel::cli
