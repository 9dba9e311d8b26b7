#include "tarvel/wallet/send/wallet_send.h"

#include <unordered_set>

#include "common/hex.h"
#include "common/secret.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/send/chain_lookup.h"
#include "tarvel/wallet/send/recipient.h"
#include "tarvel/wallet/send/rpc_lookup.h"

namespace tarvel::wallet {
namespace {

// Whether the configuration's Dilithium2 private key reads as exactly 2528 bytes of hex. The send
// does not sign with it; a wallet whose key is damaged is refused before anything is frozen.
bool has_dilithium2_private_key(const RingWalletConfig& config) {
  const std::string_view hex(reinterpret_cast<const char*>(config.pqc_priv_hex.data()), config.pqc_priv_hex.size());
  common::WipedBytes key(kDilithium2PrivateKeyBytes);
  return hex.size() == 2 * kDilithium2PrivateKeyBytes && common::from_hex_into(hex, key).has_value();
}

std::unordered_set<std::uint64_t> gidx_set(const std::vector<OwnedOutput>& outputs) {
  std::unordered_set<std::uint64_t> set;
  for (const OwnedOutput& output : outputs) set.insert(output.gidx);
  return set;
}

// Unfreezes every frozen output that was not frozen before this build began, so that a failed build
// never releases another build's claim. When the frozen outputs cannot be listed nothing is touched.
void release_newly_frozen(SQLiteStore& store, const std::unordered_set<std::uint64_t>& frozen_before) {
  auto frozen_now = store.list_frozen();
  if (!frozen_now) return;
  for (const OwnedOutput& output : *frozen_now) {
    if (!frozen_before.contains(output.gidx)) (void)store.clear_frozen_by_gidx(output.gidx);
  }
}

}  // namespace

SendBuildResult build_murok_native_from_wallet_selected(TxBuilder builder, const std::filesystem::path& wallet_dir,
                                                        std::string_view to_address, std::uint64_t amount,
                                                        std::uint64_t fee, std::string_view memo,
                                                        std::span<const OwnedOutput> selected,
                                                        const WalletOptions& options) {
  auto opened = open_ring_sqlite(wallet_dir, options);
  if (!opened) return {common::fail(opened.error()), std::nullopt};
  SQLiteStore& store = *opened->store;
  auto listed_before = store.list_frozen();
  if (!listed_before) return {common::fail(listed_before.error()), std::nullopt};
  const std::unordered_set<std::uint64_t> frozen_before = gidx_set(*listed_before);
  if (!has_dilithium2_private_key(opened->config)) return {common::fail(kBadDilithiumKeyError), std::nullopt};
  auto payment = build_recipient_for_ring_address_with_memo(to_address, amount, 0, memo);
  if (!payment) return {common::fail(payment.error()), std::nullopt};

  builder.output_store = &store;
  SendRequest request;
  request.recipients.push_back(std::move(*payment));
  request.fee = fee;
  request.change_address = opened->config.address;
  request.change_builder = build_recipient_for_ring_address;
  request.selected_inputs.assign(selected.begin(), selected.end());
  auto tx = builder.create_privacy_tx(&request);
  if (!tx) {
    release_newly_frozen(store, frozen_before);
    return {common::fail(tx.error()), std::nullopt};
  }

  const Hash32 txid = muroknative::tx_id(*tx);
  auto frozen_after = store.list_frozen();
  if (!frozen_after) return {common::fail(frozen_after.error()), txid};
  std::vector<OwnedOutput> newly_frozen;
  for (OwnedOutput& output : *frozen_after) {
    if (!frozen_before.contains(output.gidx)) newly_frozen.push_back(std::move(output));
  }
  if (newly_frozen.empty()) return {common::fail(kNoTrackedInputsError), txid};
  if (auto recorded = store.record_sent_inputs(txid, newly_frozen); !recorded) {
    for (const OwnedOutput& output : newly_frozen) (void)store.clear_frozen_by_gidx(output.gidx);
    return {common::fail(recorded.error()), txid};
  }
  return {std::move(*tx), txid};
}

SendBuildResult build_murok_native_from_wallet_chain_with_memo(chain::Chain* chain,
                                                               const std::filesystem::path& wallet_dir,
                                                               std::string_view to_address, std::uint64_t amount,
                                                               std::uint64_t fee, std::string_view memo,
                                                               const WalletOptions& options) {
  if (chain == nullptr) return {common::fail("nil chain"), std::nullopt};
  OutsetSelector selector(chain);
  ChainResolver resolver(chain);
  return build_murok_native_from_wallet_selected(TxBuilder{.decoy_selector = &selector, .resolver = &resolver},
                                                 wallet_dir, to_address, amount, fee, memo, {}, options);
}

SendBuildResult build_murok_native_from_wallet_rpc_with_memo(const rpcclient::Client* client,
                                                             const std::filesystem::path& wallet_dir,
                                                             std::string_view to_address, std::uint64_t amount,
                                                             std::uint64_t fee, std::string_view memo,
                                                             const WalletOptions& options) {
  return build_murok_native_from_wallet_rpc_with_memo_selected(client, wallet_dir, to_address, amount, fee, memo, {},
                                                               options);
}

SendBuildResult build_murok_native_from_wallet_rpc_with_memo_selected(const rpcclient::Client* client,
                                                                      const std::filesystem::path& wallet_dir,
                                                                      std::string_view to_address,
                                                                      std::uint64_t amount, std::uint64_t fee,
                                                                      std::string_view memo,
                                                                      std::span<const OwnedOutput> selected,
                                                                      const WalletOptions& options) {
  if (client == nullptr) return {common::fail("nil rpc client"), std::nullopt};
  RpcDecoySelector selector(client);
  RpcOutputResolver resolver(client);
  return build_murok_native_from_wallet_selected(TxBuilder{.decoy_selector = &selector, .resolver = &resolver},
                                                 wallet_dir, to_address, amount, fee, memo, selected, options);
}

}  // namespace tarvel::wallet
