/*
 * Builds one payment either at the caller's fixed fee or at a fee found by repeated building. The
 * automatic path builds, checks the weight and reads a suggestion, then uses that as the next
 * trial fee until a build pays enough. Each build's hold releases its inputs unless hand_on is
 * called, which happens just before a result is returned.
 */
#include "tarvel/wallet/fee/ring_send.h"

#include "common/hex.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/auto_fee.h"
#include "tarvel/wallet/fee/fee_texts.h"
#include "tarvel/wallet/fee/priced_build.h"

namespace tarvel::wallet {
namespace {

constexpr int kMeasuringPasses = 4;

// A build whose estimate may fail (a fixed fee, the final build): the detail is then all zero.
common::Result<RingSend> build_unchecked(const rpcclient::Client& client, const WalletBuilds& builds,
                                         const WalletRef& wallet, const RingSendRequest& request, std::uint64_t fee) {
  const TransferOrder order{.to_address = request.to_address, .amount = request.amount, .fee = fee,
                            .memo = request.memo, .selected = {}};
  auto built = builds.build(client, wallet, order);
  BuildHold hold(builds, wallet, built.txid);
  if (!built.tx) return std::unexpected(std::move(built.tx.error()));
  // A failed estimate becomes all zeros. Its weight cap of 0 then reads as no cap, so the check
  // below lets the build through with a reported weight of 0.
  const AutoFeeEstimate detail =
      estimate_auto_fee_for_tx_detailed(&client, &*built.tx, request.safety).value_or(AutoFeeEstimate{});
  if (auto fits = check_policy_vweight(detail); !fits) return std::unexpected(fits.error());
  const Hash32 txid = built.txid.value_or(muroknative::tx_id(*built.tx));
  std::string raw_hex = common::to_hex(muroknative::serialize_full(*built.tx));
  // This comes after the weight check, so a refused build still releases its inputs.
  if (built.txid) hold.hand_on();
  return RingSend{std::move(raw_hex), fee, detail.vweight, txid};
}

}  // namespace

common::Result<RingSend> build_ring_send(const rpcclient::Client& client, const WalletBuilds& builds,
                                         const WalletRef& wallet, const RingSendRequest& request) {
  if (request.fee != 0) return build_unchecked(client, builds, wallet, request, request.fee);
  std::uint64_t fee = 0;
  for (int pass = 0; pass < kMeasuringPasses; ++pass) {
    const TransferOrder order{.to_address = request.to_address, .amount = request.amount, .fee = fee,
                              .memo = request.memo, .selected = {}};
    // The hold ends with this pass unless the build is returned, so the next build never meets
    // this one's inputs frozen.
    auto priced = build_and_estimate(client, builds, wallet, order, request.safety);
    if (!priced) return std::unexpected(std::move(priced.error()));
    if (auto fits = check_policy_vweight(priced->estimate); !fits) return std::unexpected(fits.error());
    auto suggested = checked_auto_fee(client, priced->estimate, request.safety, request.max_auto_fee,
                                      request.median_fee);
    if (!suggested) return std::unexpected(std::move(suggested.error()));
    // A falling suggestion also ends the search: a build that paid 600 and is now asked for 500 is
    // returned at 600.
    if (fee > 0 && fee >= *suggested) {
      std::string raw_hex = common::to_hex(muroknative::serialize_full(priced->tx));
      priced->hold.hand_on();
      return RingSend{std::move(raw_hex), fee, priced->estimate.vweight, priced->txid};
    }
    fee = *suggested;
  }
  // This fee has already passed the caller's cap in the last pass.
  return build_unchecked(client, builds, wallet, request, fee);
}

}  // namespace tarvel::wallet
