/*
 * Builds a signed transfer by narrowing step by step what may be spent, then trying fees until one
 * is enough. The scan's outputs are rebound, filtered and cut down to the candidates; a one-input
 * quote on them is checked against the floors and caps; only then are the wallet store and chain
 * view set up for the builder. Each attempt makes a whole transaction and measures it, and a fee
 * that is too low leads to another attempt at the measured fee. Failures carry the fee known at
 * that moment, so the cheap checks come first and report zero.
 */
#include "tarvel/companion/client_build.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/secret.h"
#include "common/strings.h"
#include "tarvel/companion/build_adapters.h"
#include "tarvel/companion/limits.h"
#include "tarvel/companion/output_hygiene.h"
#include "tarvel/companion/output_scan.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/fee_texts.h"
#include "tarvel/wallet/send/recipient.h"

namespace tarvel::companion {
namespace {

using wallet::OwnedOutput;

// The length after hex decoding; the key arrives as text of twice as many characters.
constexpr std::size_t kPqcPrivateKeyBytes = 2528;

std::unexpected<BuildFailure> failed(common::Error error, std::uint64_t fee = 0) {
  return std::unexpected(BuildFailure{std::move(error), fee});
}

// The fee comes first because the format arguments take up the rest of the parameter list.
template <typename... Args>
std::unexpected<BuildFailure> failed_with(std::uint64_t fee, fmt::format_string<Args...> format, Args&&... args) {
  return failed(common::Error(fmt::format(format, std::forward<Args>(args)...)), fee);
}

// Checks that the key is valid hex of the right decoded length, and nothing more about it. The
// view reads the secret in place, so no second copy of the text is made.
bool signing_key_sound(const common::SecretBytes& hex) {
  const std::string_view text(reinterpret_cast<const char*>(hex.data()), hex.size());
  auto decoded = common::from_hex(text);
  if (!decoded) return false;
  const bool sound = decoded->size() == kPqcPrivateKeyBytes;
  // The decoded bytes are the private key itself and are needed only for their length, so they are
  // wiped before the buffer is released.
  common::secure_zero(decoded->data(), decoded->size());
  return sound;
}

// The outputs a build may spend: the scan's proof-spendable outputs, the excluded ones left out,
// narrowed to the pinned one when the request pins one.
std::expected<std::vector<OwnedOutput>, BuildFailure> spendable_candidates(const ClientTransferRequest& request,
                                                                           std::vector<OwnedOutput> owned) {
  // Taken before `owned` is moved from below; the failure text reports how many outputs were
  // decrypted, not how many were left.
  const std::size_t owned_count = owned.size();
  // Rebinding has to come before the filter, which must judge the outputs with the commitments
  // found in the page's records.
  std::vector<OwnedOutput> candidates =
      proof_spendable_outputs(rebind_spend_time_wire_commitments(std::move(owned), request.scan.outputs).outputs);
  const std::set<std::uint64_t> excluded(request.excluded_gidxs.begin(), request.excluded_gidxs.end());
  // Checked before the pinned index is looked up, so this text comes even when the wallet has no
  // output at that index.
  if (request.selected_gidx && excluded.contains(*request.selected_gidx)) {
    return failed_with(0, "buildfix14cc selected_gidx {} was excluded after key-image conflict", *request.selected_gidx);
  }
  candidates = without_excluded(std::move(candidates), excluded);
  if (request.selected_gidx) {
    const auto pinned = std::ranges::find(candidates, *request.selected_gidx, &OwnedOutput::gidx);
    // A pin that matches nothing leaves an empty list instead of falling back to another output;
    // the check below then refuses it.
    candidates = pinned == candidates.end() ? std::vector<OwnedOutput>{} : std::vector<OwnedOutput>{*pinned};
  }
  // Also reached when the exclusions or the pin removed the last output. A wallet with no
  // decrypted output at all passes here with an empty list and is left to the quote and balance
  // checks.
  if (owned_count > 0 && candidates.empty()) {
    return failed_with(0,
                       "buildfix14by no proof-spendable Murok outputs: decrypted_outputs={}; all candidate outputs "
                       "failed witness commitment opening",
                       owned_count);
  }
  return candidates;
}

// What refuses a quoted transfer before anything is built, in this order: the public and the
// canonical ring floors, the fee cap, the weight cap, the balance.
std::optional<BuildFailure> refusal_of_quote(const ClientTransferRequest& request, const ClientFeeQuote& quote,
                                             std::uint64_t balance) {
  const std::uint64_t quoted = quote.estimated_fee;
  // Each refusal made here carries the quoted fee, since a quote exists by now.
  const auto refused = [&]<typename... Args>(fmt::format_string<Args...> format, Args&&... args) {
    return BuildFailure{common::Error(fmt::format(format, std::forward<Args>(args)...)), quoted};
  };
  // This floor uses the total the page states, while the next one counts the canonical records it
  // actually sent. A request may state 1000 and still fail below with 63 records.
  if (request.scan.total_outs < kPublicRingFloor) {
    return refused("not enough public ring outputs yet: need at least {}, have {}", kPublicRingFloor,
                   request.scan.total_outs);
  }
  if (const std::size_t canonical = canonical_ring_output_count(request.scan.outputs); canonical < kPublicRingFloor) {
    return refused("buildfix14by not enough canonical q28 ring decoys: need at least {}, have {}", kPublicRingFloor,
                   canonical);
  }
  if (quote.exceeds_max_auto_fee)
    return refused("dynamic fee {} exceeds max_auto_fee {}", quoted, request.max_auto_fee);
  // A policy maximum of zero switches the weight check off.
  if (quote.policy_max_vweight != 0 && quote.vweight > quote.policy_max_vweight) {
    const wallet::PolicyVWeight weight{.vweight = quote.vweight, .max = kHardTxVWeight, .inputs = quote.input_count};
    return BuildFailure{wallet::policy_vweight_too_high(weight, wallet::VWeightWording::with_inputs), quoted};
  }
  // `balance` is the sum over all candidates, though one input is spent. With outputs of 5 and 6
  // TVL, a transfer of 6 TVL plus fee passes here and is refused later by the builder.
  if (balance < quote.need) return refused("insufficient local balance: need={} have={}", quote.need, balance);
  return std::nullopt;
}

// Builds `send`, raising its fee to the built transaction's relay floor, in at most kBuildAttempts
// attempts; `balance` is what the candidates hold.
std::expected<BuiltTransfer, BuildFailure> build_at_relay_fee(const ClientTransferRequest& request,
                                                              const ClientBuildTools& tools,
                                                              const wallet::TxBuilder& builder,
                                                              EphemeralWalletStore& store, wallet::SendRequest send,
                                                              std::uint64_t balance) {
  // The default adapter keeps only the transaction from the builder's result, so a scripted maker
  // has to supply nothing else.
  const auto create = tools.create ? tools.create
                                   : [](const wallet::TxBuilder& b,
                                        const wallet::SendRequest& r) -> common::Result<muroknative::MurokNativeTxV1> {
    auto built = b.create_privacy_tx(&r);
    if (!built) return std::unexpected(std::move(built.error()));
    return std::move(built->tx);
  };
  const auto measure = tools.measure ? tools.measure : [](const muroknative::MurokNativeTxV1& tx) {
    return required_relay_fee_for_tx(&tx);
  };
  for (std::size_t attempt = 0; attempt < kBuildAttempts; ++attempt) {
    // Written as a subtraction because amount plus fee could wrap around. It needs a balance no
    // smaller than the amount, which the balance check on the quote has to have settled before
    // this runs.
    if (balance - request.amount < send.fee) {
      return failed_with(send.fee, "insufficient local balance: need={} have={}", request.amount + send.fee, balance);
    }
    auto tx = create(builder, send);
    if (!tx) return failed(std::move(tx.error()), send.fee);
    auto required = measure(*tx);
    // Done before the measure's result is examined, so the store is cleared after each transaction
    // made, whether the measure failed or another attempt follows.
    store.clear_frozen();
    if (!required) return failed(std::move(required.error()), send.fee);
    // A fee above the floor is kept as it is; the loop raises the fee and never lowers it.
    if (send.fee >= required->fee) {
      return BuiltTransfer{.raw_tx_hex = common::to_hex(muroknative::serialize_full(*tx)),
                           .txid = common::to_hex(muroknative::tx_id(*tx)),
                           .wtxid = common::to_hex(muroknative::wtx_id(*tx)),
                           .fee = send.fee};
    }
    // A cap of zero means no cap. The failure carries the required fee, not the one just tried, so
    // the caller learns what the transfer would have cost. On the last attempt this check still
    // comes before the convergence failure.
    if (request.max_auto_fee != 0 && request.max_auto_fee < required->fee) {
      return failed_with(required->fee,
                         "relay-feerate-aligned fee {} exceeds max_auto_fee {} (actual_vweight={} min_relay={})",
                         required->fee, request.max_auto_fee, required->vweight, min_relay_fee_rate());
    }
    if (attempt + 1 == kBuildAttempts) break;  // the failure names the fee of the last attempt
    // With a quote of q and a floor of q + 10, the first transaction is dropped and the second,
    // built at q + 10, is returned if its floor is no higher.
    send.fee = required->fee;
  }
  return failed(common::Error("client-side fee convergence failed after relay-feerate iterations"), send.fee);
}

}  // namespace

std::expected<BuiltTransfer, BuildFailure> build_client_transfer(const ClientTransferRequest& request,
                                                                 const ClientBuildTools& tools) {
  if (request.amount == 0) return failed(common::Error("amount required"));
  if (request.memo.size() > kMemoMaxBytes) return failed_with(0, "memo exceeds {} bytes", kMemoMaxBytes);

  auto scan = scan_client_outputs(request.scan, sender_address(request));
  if (!scan) return failed(std::move(scan.error()));
  // Only the owned outputs are moved out of the scan; its config is still read below for the
  // signing key and the change address.
  auto candidates = spendable_candidates(request, std::move(scan->owned));
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto quote = single_input_fee_quote(*candidates, request.amount, request.max_auto_fee, request.memo);
  if (!quote) return failed(std::move(quote.error()));
  const std::uint64_t quoted = quote->estimated_fee;
  const std::uint64_t balance = total_amount(*candidates);
  if (auto refused = refusal_of_quote(request, *quote, balance)) return std::unexpected(std::move(*refused));

  const auto& records = request.scan.outputs;
  // The store is given the candidates alone, so excluded outputs and those beside a pinned one are
  // not offered to the builder.
  EphemeralWalletStore store(*candidates);
  // `tools.random` is dereferenced here, so it must not be null.
  LocalChainView chain(records, canonical_ring_decoy_refs(records), *tools.random);
  // The pool can be smaller than the canonical count checked earlier, because records sharing a
  // commitment give one member: 64 records with one shared commitment leave 63.
  if (chain.pool_size() < kPublicRingFloor) {
    return failed_with(quoted, "buildfix14by canonical q28 decoy pool too small after filtering: need={} have={}",
                       kPublicRingFloor, chain.pool_size());
  }
  if (!signing_key_sound(scan->config.pqc_priv_hex)) return failed(common::Error("bad pqc private key"), quoted);
  auto recipient =
      wallet::build_recipient_for_ring_address_with_memo(request.to_address, request.amount, 0, request.memo);
  if (!recipient) return failed(std::move(recipient.error()), quoted);

  wallet::TxBuilder builder;
  // The builder keeps plain pointers to these locals. That holds because the attempts finish
  // before this function returns; a builder passed further out would dangle.
  builder.output_store = &store;
  builder.decoy_selector = &chain;
  builder.resolver = &chain;
  builder.library = tools.library;
  builder.random = tools.random;
  return build_at_relay_fee(request, tools, builder, store,
                            {.recipients = {*recipient},
                             .fee = quoted,
                             .change_address = scan->config.address,
                             .change_builder = &wallet::build_recipient_for_ring_address},
                            balance);
}

}  // namespace tarvel::companion
