#pragma once
// The merchant service's ring send: one signed transfer from a server-side wallet, at a fixed fee
// or at an automatic fee found in up to four measuring builds and one final build, held to the
// node's weight cap and the caller's fee cap. Every build not handed back is released before the
// next build or before an error returns.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/wallet/fee/wallet_builds.h"

namespace tarvel::wallet {

struct RingSendRequest {
  std::string_view to_address{};
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;           // 0: automatic
  std::uint64_t max_auto_fee = 0;  // 0: no cap
  std::uint64_t median_fee = 0;    // of the merchant's recent transfers; 0: none
  double safety = 0;               // <= 0: 1.1
  std::string_view memo{};
};

// The transfer handed back: its inputs stay frozen and tracked until it is seen spent, or until
// the caller, not sending it or failing to, releases them (WalletBuilds::release).
struct RingSend {
  std::string raw_hex;  // lower-case hex of the full serialisation
  std::uint64_t fee = 0;
  std::uint64_t vweight = 0;  // 0 when a fixed-fee or final build could not be estimated
  Hash32 txid{};
};

// Fixed fee: one build; a failed estimate is tolerated. Automatic: builds at fee 0, then at each
// pass's suggestion until a build pays at least its own (the first never does); after four passes a
// final build at the last suggestion is returned unchecked; a failed estimate during the passes is
// an error. Errors: the build's, the estimate's (passes only), "policy_vweight: tx vweight too high
// (...)", "node returned zero auto-fee suggestion", "auto fee %d exceeds max-auto-fee %d".
// REQUIRES: the caller holds the wallet's lease.
[[nodiscard]] common::Result<RingSend> build_ring_send(const rpcclient::Client& client, const WalletBuilds& builds,
                                                       const WalletRef& wallet, const RingSendRequest& request);

}  // namespace tarvel::wallet
