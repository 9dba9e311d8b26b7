/*
 * Provides the standard build and release operations and the hold that undoes a build. The hold
 * reaches release through the table it was given, and its txid doubles as the flag that a release
 * is still due.
 */
#include "tarvel/wallet/fee/wallet_builds.h"

#include "tarvel/wallet/send/journal.h"

namespace tarvel::wallet {

const WalletBuilds& WalletBuilds::rpc() {
  static const WalletBuilds builds{
      .build =
          [](const rpcclient::Client& client, const WalletRef& wallet, const TransferOrder& order) {
            if (order.selected.empty()) {
              return build_murok_native_from_wallet_rpc_with_memo(&client, wallet.dir, order.to_address, order.amount,
                                                                  order.fee, order.memo, wallet.options);
            }
            return build_murok_native_from_wallet_rpc_with_memo_selected(&client, wallet.dir, order.to_address,
                                                                         order.amount, order.fee, order.memo,
                                                                         order.selected, wallet.options);
          },
      .release = [](const WalletRef& wallet,
                    const Hash32& txid) { return clear_ring_wallet_frozen_for_tx(wallet.dir, txid, wallet.options); },
  };
  return builds;
}

BuildHold& BuildHold::operator=(BuildHold&& other) noexcept {
  if (this != &other) {
    // The txid held so far must be released before it is overwritten, or its inputs would stay
    // frozen with nobody left to free them.
    release();
    builds_ = other.builds_;
    wallet_ = other.wallet_;
    txid_ = std::exchange(other.txid_, std::nullopt);
  }
  return *this;
}

void BuildHold::release() {
  // The txid is cleared before the call, so a later release, or the destructor, finds nothing to
  // do.
  if (const auto txid = std::exchange(txid_, std::nullopt)) (void)builds_->release(*wallet_, *txid);
}

}  // namespace tarvel::wallet
