/*
 * Builds one transfer from a wallet directory and records the outputs it spends. The chain and
 * node entry points differ in where decoys and ring members come from; each puts its selector and
 * resolver into a TxBuilder and ends in build_murok_native_from_wallet_selected. That core opens
 * the wallet, checks key and recipient, lets the builder claim and prove, then confirms the claims
 * and records the inputs. Claiming, checking, recording and releasing all go through the one store
 * opened at the start, because a claim belongs to its connection.
 */
#include "tarvel/wallet/send/wallet_send.h"

#include <fmt/format.h>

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
  // Reads the stored key bytes in place as hex characters, so no second copy of the secret text is
  // made here.
  const std::string_view hex(reinterpret_cast<const char*>(config.pqc_priv_hex.data()), config.pqc_priv_hex.size());
  common::WipedBytes key(kDilithium2PrivateKeyBytes);
  // The length is tested first: 2528 bytes need 5056 digits, so 5054, 5058 or none at all fail
  // without decoding. A text of the right length that starts with "zz" fails in the decoding.
  return hex.size() == 2 * kDilithium2PrivateKeyBytes && common::from_hex_into(hex, key).has_value();
}

// What another holder of an output the build claimed is, for the refusal's text.
std::string holder_text(const OwnClaimCheck& check) {
  // `held` has no wording and leaves through the empty return at the end; keep_own_claims skips
  // such inputs before asking for a text.
  switch (check.standing) {
    case OwnClaimCheck::Standing::held: break;
    case OwnClaimCheck::Standing::spent: return "is spent";
    case OwnClaimCheck::Standing::absent: return "is no longer in the wallet";
    case OwnClaimCheck::Standing::held_by_another:
      // Missing details are spelled out, so a holder with no id, claimant or txid reads "is held
      // by another send (claim without id, process unknown, no txid yet)".
      return fmt::format("is held by another send (claim {}, process {}, {})",
                         check.holder.claim_id.empty() ? "without id" : check.holder.claim_id,
                         check.holder.claimant.empty() ? "unknown" : check.holder.claimant,
                         check.holder_txid ? "txid " + common::to_hex(*check.holder_txid) : std::string("no txid yet"));
  }
  return {};
}

// Checks after the proof that each input is still this build's own, claiming again one another
// writer cleared while it is still free. Error: kInputClaimLostError naming the first input that
// another send holds now, or that is spent or gone.
common::Status keep_own_claims(SQLiteStore& store, const std::vector<OwnedOutput>& inputs) {
  // Stops at the first input that is lost. Inputs before it stay claimed and later ones are not
  // looked at, so the caller has to release the whole list on an error.
  for (const OwnedOutput& input : inputs) {
    auto check = store.keep_own_claim(input.gidx);
    // A store error passes through unchanged and does not count as a lost claim.
    if (!check) return std::unexpected(check.error());
    if (check->standing == OwnClaimCheck::Standing::held) continue;
    // The sentinel travels as the cause, so callers can still test for kInputClaimLostError
    // although the text adds the gidx and the holder.
    return common::fail(common::Error::with_cause(
        fmt::format("{}: gidx={} {}", kInputClaimLostError.text(), input.gidx, holder_text(*check)),
        kInputClaimLostError));
  }
  return {};
}

// Lets go of what the build still claims of `inputs`; another build's claim is left alone.
void release_own_claims(SQLiteStore& store, const std::vector<OwnedOutput>& inputs) {
  // Results are dropped so that one failed release does not keep the remaining inputs from being
  // tried, and the caller still reports the error that led here.
  for (const OwnedOutput& input : inputs) (void)store.release_own_claim(input.gidx);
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
  // Key and recipient are checked before the builder runs, since the builder freezes outputs; a
  // refusal here has nothing to release and no txid.
  if (!has_dilithium2_private_key(opened->config)) return {common::fail(kBadDilithiumKeyError), std::nullopt};
  auto payment = build_recipient_for_ring_address_with_memo(to_address, amount, 0, memo);
  if (!payment) return {common::fail(payment.error()), std::nullopt};

  // Replaces whatever store the caller set. The builder must claim through this same connection,
  // or the later check would find its inputs held by someone else.
  builder.output_store = &store;
  SendRequest request;
  request.recipients.push_back(std::move(*payment));
  request.fee = fee;
  request.change_address = opened->config.address;
  request.change_builder = build_recipient_for_ring_address;
  request.selected_inputs.assign(selected.begin(), selected.end());
  // A failed build has released what it claimed.
  auto built = builder.create_privacy_tx(&request);
  if (!built) return {common::fail(built.error()), std::nullopt};

  // Taken before the claims are checked, so both failures below can hand it back, and before the
  // transaction is moved out.
  const Hash32 txid = muroknative::tx_id(built->tx);
  // Other connections can clear or take a claim while the proof runs. Checking before the record
  // keeps an output that another send took from being tracked under this txid.
  if (auto kept = keep_own_claims(store, built->inputs); !kept) {
    release_own_claims(store, built->inputs);
    return {common::fail(kept.error()), txid};
  }
  if (auto recorded = store.record_sent_inputs(txid, built->inputs); !recorded) {
    // Without this release the inputs would stay frozen for a transaction the caller never
    // receives.
    release_own_claims(store, built->inputs);
    return {common::fail(recorded.error()), txid};
  }
  return {std::move(built->tx), txid};
}

SendBuildResult build_murok_native_from_wallet_chain_with_memo(chain::Chain* chain,
                                                               const std::filesystem::path& wallet_dir,
                                                               std::string_view to_address, std::uint64_t amount,
                                                               std::uint64_t fee, std::string_view memo,
                                                               const WalletOptions& options) {
  if (chain == nullptr) return {common::fail("nil chain"), std::nullopt};
  OutsetSelector selector(chain);
  ChainResolver resolver(chain);
  // The builder holds plain pointers to the two locals, which works because the build finishes
  // before this function returns. The empty selection leaves the choice of inputs to the builder.
  return build_murok_native_from_wallet_selected(TxBuilder{.decoy_selector = &selector, .resolver = &resolver},
                                                 wallet_dir, to_address, amount, fee, memo, {}, options);
}

SendBuildResult build_murok_native_from_wallet_rpc_with_memo(const rpcclient::Client* client,
                                                             const std::filesystem::path& wallet_dir,
                                                             std::string_view to_address, std::uint64_t amount,
                                                             std::uint64_t fee, std::string_view memo,
                                                             const WalletOptions& options) {
  // The null client is caught in the called form, so both node forms refuse it with the same text.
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
