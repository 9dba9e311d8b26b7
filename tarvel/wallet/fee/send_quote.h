#pragma once
// The price of a send before it is made: the transfer is built (never broadcast) until the fee the
// node suggests for it is covered, and every build's inputs are released again before returning,
// on success and on failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/fee/wallet_builds.h"

namespace tarvel::wallet {

// The longest memo a send carries, in bytes.
inline constexpr int kMemoMaxBytes = 240;

// JSON keys in field order; those marked omitempty are left out when zero or empty.
struct RingSendQuote {
  std::uint64_t amount = 0;
  std::uint64_t estimated_fee = 0;
  std::uint64_t estimated_total = 0;  // amount + fee
  std::uint64_t vweight = 0;          // of the last build
  std::uint64_t base_weight = 0;      // omitempty
  std::uint64_t ring_cost = 0;        // omitempty
  std::uint64_t cost_to_weight = 0;   // omitempty
  int input_count = 0;                // omitempty
  int output_count = 0;               // omitempty
  int ring_size = 0;                  // omitempty
  std::string selection_hint;         // omitempty
  std::string vweight_reason;         // omitempty
  std::string memo;                   // omitempty; as given
  int memo_bytes = 0;                 // the memo's length in bytes
  int memo_max_bytes = kMemoMaxBytes;
};
void write_json(common::JsonWriter& writer, const RingSendQuote& quote);

// Quotes a send of `amount` to `to_address` from `wallet`.
//  - fee > 0: one build with that fee, one estimate; the quote's fee is `fee`. The cap is not
//    consulted and "estimatefee" is asked once.
//  - fee 0 (automatic): up to four builds, the first with fee 0, each next one with the suggestion
//    for the previous build; it ends when a build's fee covers the suggestion for it (that fee is
//    quoted), else after four builds with the fourth suggestion.
// `safety` <= 0 means 1.1; `max_auto_fee` 0 means no limit. Errors: "nil rpc client", the builds'
// and the node's errors unchanged, "node returned zero auto-fee suggestion", "auto fee %d exceeds
// max-auto-fee %d", "amount overflow: amount and fee exceed 18446744073709551615". Weight fields
// describe the last build.
[[nodiscard]] common::Result<RingSendQuote> quote_murok_native_from_wallet_rpc(
    const rpcclient::Client* client, const WalletRef& wallet, std::string_view to_address, std::uint64_t amount,
    std::uint64_t fee, std::uint64_t max_auto_fee, double safety, std::string_view memo,
    const WalletBuilds& builds = WalletBuilds::rpc());

}  // namespace tarvel::wallet
