/*
 * Writes a transaction to the wallet's journal, broadcasts it, and turns the node's answer into
 * journal and transfer states. The answer travels as a map from keys to raw JSON text; one lookup
 * parses a member on demand, and the text and state readers are built on it. A lost answer is
 * given the same map shape, so callers read it with the same functions. The journal write must
 * come before the broadcast, and build inputs are released only on paths where the transaction was
 * not sent or was refused.
 */
#include "tarvel/merchant/payments/journaled_send.h"

#include "common/hex.h"
#include "common/json_reader.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/wallet_send.h"

namespace tarvel::merchant {
namespace {

// Falls back to a quoted empty string when encoding fails, so the member still parses as JSON
// text.
common::RawJson json_text(std::string_view text) {
  return {common::to_json(text).value_or("\"\"")};
}

// An absent key and a value that does not parse both give nullopt, so callers cannot tell them
// apart and treat both as missing.
std::optional<boost::json::value> member(const wallet::BroadcastStatus& status, std::string_view key) {
  const auto it = status.find(std::string(key));
  if (it == status.end()) return std::nullopt;
  auto value = common::json::parse(it->second.text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

common::Result<wallet::RingSend> build_transfer_send(const Service& service, const wallet::WalletRef& wallet,
                                                     std::string_view transfer_id,
                                                     const wallet::RingSendRequest& request) {
  auto built = wallet::build_ring_send(service.rpc(), service.wallet_builds(), wallet, request);
  // Only a lost input claim is logged here; every build error, this one included, still goes back
  // to the caller.
  if (!built && built.error().is(wallet::kInputClaimLostError)) {
    service.store().log().printf("[WARN] merchant transfer {}: wallet build refused: {}", transfer_id, built.error());
  }
  return built;
}

std::string broadcast_text(const wallet::BroadcastStatus& status, std::string_view key) {
  const auto value = member(status, key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::string_view state_after_broadcast(const wallet::BroadcastStatus& status) {
  const std::string location = broadcast_text(status, "location");
  if (location == "chain" || location == "chain_muroknative") return "confirmed";
  // A refusal that is not final falls through to the "accepted" test: "rejected" with accepted
  // false gives "sending", which keeps the inputs held.
  if (location == "rejected" &&
      rpcclient::refusal_standing(broadcast_text(status, "reason")) == rpcclient::RefusalStanding::final) {
    return "failed";
  }
  if (location == "mempool_v21") return "pending";
  // Only a JSON boolean counts: the quoted text "true" is a string and gives "sending".
  const auto accepted = member(status, "accepted");
  return accepted && accepted->is_bool() && accepted->get_bool() ? "pending" : "sending";
}

std::string status_after_broadcast(const wallet::BroadcastStatus& status) {
  std::string location = broadcast_text(status, "location");
  return location.empty() ? broadcast_text(status, "state") : location;
}

wallet::BroadcastStatus unknown_outcome_status(std::string_view txid_hex, const common::Error& error) {
  // The bare word false parses as a boolean, while the other members are quoted texts. With no
  // "location" member, status_after_broadcast falls back to "state".
  return {{"accepted", {"false"}},
          {"reason", json_text(error.message())},
          {"state", json_text(kUnknownOutcomeState)},
          {"txid", json_text(txid_hex)}};
}

wallet::SentTransaction journal_entry_of(const JournaledTx& tx) {
  // The views are copied into owned strings, so the entry does not depend on the caller's buffers.
  return {.txid = tx.txid,
          .recipient_address = std::string(tx.recipient),
          .sent_amount = tx.amount,
          .fee = tx.fee,
          .raw_tx_hex = std::string(tx.raw_hex),
          .memo = std::string(tx.memo),
          .idempotency_key = std::string(tx.idempotency_key),
          .state = std::string(wallet::kSentStateSending),
          .last_error = "",
          .last_status = std::string(tx.build_status)};
}

common::Result<wallet::BroadcastStatus> send_journaled(const Service& service, const wallet::WalletRef& wallet,
                                                       const JournaledTx& tx) {
  const wallet::SentTransaction entry = journal_entry_of(tx);
  // Without its entry the wallet's own sync would free the inputs of a transaction the node may
  // hold, so nothing is broadcast unless the entry is written.
  if (auto recorded = wallet::record_sent_murok_native(wallet.dir, entry, wallet.options); !recorded) {
    (void)service.wallet_builds().release(wallet, tx.txid);
    return common::wrapf(std::move(recorded.error()), "journal transfer {}", common::to_hex(tx.txid));
  }
  // After the broadcast the money may have left: a failed update is logged, not returned.
  const auto update = [&](std::string_view state, std::string_view status, std::string_view error) {
    if (auto updated = wallet::update_sent_murok_native_state(wallet.dir, tx.txid, state, status, error,
                                                              wallet.options);
        !updated) {
      service.store().log().printf("[WARN] merchant send: txid {}: journal update to {} failed: {}",
                                   common::to_hex(tx.txid), state, updated.error());
    }
  };

  service.passing(Service::SendPoint::journaled);
  auto sent = wallet::send_and_check(service.rpc(), tx.raw_hex, service.store().clock());
  service.passing(Service::SendPoint::broadcast);
  // Must be tested before the general failure branch, which would release the inputs of a
  // transaction that may still be mined.
  if (!sent && sent.error().is(wallet::kBroadcastOutcomeUnknown)) {
    wallet::BroadcastStatus status = unknown_outcome_status(common::to_hex(tx.txid), sent.error());
    update("sending", kUnknownOutcomeState, sent.error().message());
    return status;
  }
  if (!sent) {
    // The message is read here, before the error is moved into the return value below.
    update("rejected", "broadcast-failed", sent.error().message());
    (void)service.wallet_builds().release(wallet, tx.txid);
    return std::unexpected(std::move(sent.error()));
  }
  const std::string_view state = state_after_broadcast(*sent);
  const bool ended = state == "failed";
  // A transfer's "failed" is written to the journal as its own rejected state; other states pass
  // through unchanged.
  update(ended ? wallet::kSentStateRejected : state, broadcast_text(*sent, "location"),
         broadcast_text(*sent, "reason"));
  // A final refusal recorded against it: it can never be mined, so what it held is let go.
  if (ended) (void)service.wallet_builds().release(wallet, tx.txid);
  // A final refusal also returns as a success holding the status, so callers must check
  // state_after_broadcast to notice it.
  return sent;
}

}  // namespace tarvel::merchant
