/*
 * Approves, checks and records transfers that a client signs itself. An intent is first stored
 * with its hash, nonce, fee cap and expiry; a submission is later verified against it field by
 * field; the node's answer to the broadcast then becomes a transfer row with its events. Recording
 * by txid asks the node for the answer first and goes the same way. Recording is repeatable: the
 * txid, then the idempotency key, is looked up before the insert and again if the insert fails.
 */
#include "tarvel/merchant/payments/client_transfer_intents.h"

#include <optional>
#include <utility>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "common/hex.h"
#include "common/strings.h"
#include "primitives/constant_time.h"
#include "primitives/digest.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/beneficiaries.h"
#include "tarvel/merchant/payments/idempotency.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/service/json_values.h"
#include "tarvel/merchant/store/transfer_intents.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::merchant {
namespace {

using common::trim_space;

// A member of the node's answer, decoded; null when absent or not JSON.
boost::json::value answer_member(const wallet::BroadcastStatus& answer, std::string_view key) {
  const auto it = answer.find(std::string(key));
  if (it == answer.end()) return nullptr;
  boost::system::error_code failed;
  // The overload with an error code reports malformed text instead of throwing, which lets it fall
  // back to null.
  boost::json::value value = boost::json::parse(it->second.text, failed);
  return failed ? boost::json::value(nullptr) : value;
}

std::string answer_text(const wallet::BroadcastStatus& answer, std::string_view key) {
  // Values of another type read as empty: a number 7 gives "", not "7".
  const boost::json::value value = answer_member(answer, key);
  return value.is_string() ? std::string(value.get_string()) : std::string();
}

bool answer_accepted(const wallet::BroadcastStatus& answer) {
  const boost::json::value value = answer_member(answer, "accepted");
  // Strictly a JSON boolean: the string "true" counts as not accepted.
  return value.is_bool() && value.get_bool();
}

// The state a client-signed transfer starts in, by where the node keeps its transaction.
std::string_view state_from_answer(std::string_view location, bool accepted) {
  // The location outweighs the flag: "rejected" with accepted true still starts as failed. The
  // flag decides for other locations: an empty one gives pending when accepted, else sending.
  if (location == "chain" || location == "chain_muroknative") return kTransferConfirmed;
  if (location == "mempool_v21") return kTransferPending;
  if (location == "rejected") return kTransferFailed;
  return accepted ? kTransferPending : kTransferSending;
}

// The event that reports a new transfer's state, or none.
std::optional<std::string_view> state_event(std::string_view stored_state) {
  const std::string state = canonical_transfer_state(stored_state);
  if (state == kTransferFailed) return "transfer.failed";
  // A transfer still "sending" is announced as pending, having no event type of its own.
  if (state == kTransferPending || state == kTransferSending) return "transfer.pending";
  if (state == kTransferConfirmed) return "transfer.confirmed";
  return std::nullopt;
}

// The idempotency key of a client-signed transfer: the submitted key, trimmed, or one of its own
// transaction.
std::string client_signed_key(const ClientTransferSubmission& submission, std::string_view txid) {
  const std::string_view given = trim_space(submission.idempotency_key);
  // Blank counts as not given: "  " with txid "ab12" yields "client-submit:ab12". Being derived
  // from the txid, the key comes out the same when the transaction is submitted again without one.
  return given.empty() ? "client-submit:" + std::string(txid) : std::string(given);
}

// The merchant's transfer of this txid; nothing when there is none and the idempotency key is free.
// A key that names a transfer (of another transaction, as none has this one) is refused.
common::Result<std::optional<Transfer>> find_recorded(const Service& service, std::string_view merchant_id,
                                                      std::string_view txid, std::string_view idempotency_key) {
  // The txid goes first so that a repeated submission finds its transfer even when it brings a
  // different key. A failed lookup is returned as it is.
  auto by_txid = find_transfer_by_txid(service.store(), merchant_id, txid);
  if (!by_txid || *by_txid) return by_txid;
  auto by_key = find_transfer_by_idempotency(service.store(), merchant_id, idempotency_key);
  if (by_key && *by_key) return common::fail(kIdempotencyKeyReusedError);
  // By now this holds either the lookup's failure or no transfer, and both are the right answer.
  return by_key;
}

// Builds the row without storing it. Figures from the node come first, then those of the
// submission, then the configured defaults.
Transfer client_signed_transfer(const Service& service, std::string_view merchant_id, const WalletRecord& wallet,
                                const wallet::BroadcastStatus& answer, const ClientTransferSubmission& submission,
                                std::string txid, std::string idempotency_key) {
  const Config& config = service.config();
  const common::Time now = service.now();
  const std::string location = answer_text(answer, "location");
  const bool accepted = answer_accepted(answer);
  // Falls through location, state and the accepted flag: with both texts blank it becomes
  // "accepted" or stays empty.
  std::string last_status = trim_space(location).empty() ? answer_text(answer, "state") : location;
  if (trim_space(last_status).empty()) last_status = accepted ? "accepted" : "";
  // Zero stands for no figure from the node, in which case the client's own is kept: fee 0 with
  // built_fee 1200 records 1200. The weight is treated alike.
  const std::uint64_t fee = as_uint64(answer_member(answer, "fee"));
  const std::uint64_t vweight = as_uint64(answer_member(answer, "vweight"));
  const std::string_view fee_mode = trim_space(submission.fee_mode);
  const std::string_view recipient = trim_space(submission.to_address);
  // Recipient and amount are the client's word, so they are also kept in the client_asserted
  // fields and chain_verified_recipient_amount stays false; nothing here compares them with the
  // transaction's outputs.
  Transfer transfer{
      .id = new_id("tr"),
      .merchant_id = std::string(merchant_id),
      .wallet_id = wallet.id,
      .to_address = std::string(recipient),
      .amount = submission.amount,
      .fee = fee > 0 ? fee : submission.built_fee,
      .fee_mode = fee_mode.empty() ? std::string("auto") : std::string(fee_mode),
      .fee_safety = submission.fee_safety > 0 ? submission.fee_safety : config.default_fee_safety,
      .max_auto_fee = submission.max_auto_fee != 0 ? submission.max_auto_fee : config.default_max_auto_fee,
      .idempotency_key = std::move(idempotency_key),
      .txid = std::move(txid),
      .memo = submission.memo,
      .vweight = vweight > 0 ? vweight : submission.built_vweight,
      .state = std::string(state_from_answer(location, accepted)),
      .last_status = std::move(last_status),
      .last_error = answer_text(answer, "reason"),
      .client_asserted_to_address = std::string(recipient),
      .client_asserted_amount = submission.amount,
      .chain_verified_recipient_amount = false,
      .transfer_intent_id = std::string(trim_space(submission.transfer_intent_id)),
      .transfer_intent_hash = std::string(trim_space(submission.transfer_intent_hash)),
      .privacy_tx_intent_binding = std::string(kServerPreapprovedIntentOnly),
      .created_at = now,
      .updated_at = now,
  };
  // The time of recording, not that of the block, and set only when the transfer starts out
  // confirmed.
  if (transfer.state == kTransferConfirmed) transfer.confirmed_at = now;
  return transfer;
}

}  // namespace

// SHA-256 over a version tag and the fields in fixed order, in lower-case hex. Texts are trimmed,
// so " a " and "a" hash alike, and the expiry enters as whole seconds. The nonce makes two intents
// for the same payment differ. Whoever computes the hash elsewhere has to match the order, the
// separators and the trimming.
std::string transfer_intent_hash(std::string_view merchant_id, std::string_view wallet_id,
                                 std::string_view to_address, std::uint64_t amount, std::string_view memo,
                                 std::uint64_t fee_cap, const common::Time& expires_at, std::string_view nonce) {
  const std::string text = fmt::format("tarvel-transfer-intent-v1|{}|{}|{}|{}|{}|{}|{}|{}", trim_space(merchant_id),
                                       trim_space(wallet_id), trim_space(to_address), amount, trim_space(memo),
                                       fee_cap, expires_at.unix_seconds(), trim_space(nonce));
  return common::to_hex(primitives::sha256(common::as_bytes(text)));
}

// All checks come before the single insert at the end, so a refused request leaves no intent
// behind.
common::Result<TransferIntent> create_client_transfer_intent(const Service& service, std::string_view merchant_id,
                                                             const TransferIntentRequest& request,
                                                             common::RandomSource& random) {
  const std::string_view wallet_id = trim_space(request.wallet_id);
  const std::string_view recipient = trim_space(request.to_address);
  if (wallet_id.empty() || recipient.empty() || request.amount == 0) {
    return common::fail("wallet_id, to_address and amount required for transfer intent");
  }
  // Checked before the policy, which may be created by being asked for; an unknown wallet is
  // refused before that.
  if (auto wallet = must_merchant_wallet(service, merchant_id, wallet_id); !wallet) return common::fail(wallet.error());
  auto policy = get_or_create_policy(service, merchant_id);
  if (!policy) return common::fail(policy.error());
  // The list is consulted only when the policy demands it, and then an entry still pending is
  // refused like a missing one.
  if (policy->require_beneficiary_allowlist && !recipient_allowlisted(service.store(), merchant_id, recipient)) {
    return common::fail("{}", kRecipientNotAllowlisted);
  }
  // Whole seconds, as the store keeps them, so the answer shows what a later check reads back.
  const common::Time now = common::Time::from_unix(service.now().unix_seconds());
  // Initializers run in the order written, so the id takes its 12 random bytes before the nonce
  // takes 24. A scripted source has to supply them in that order.
  TransferIntent intent{
      .id = new_id("txint", random),
      .merchant_id = std::string(merchant_id),
      .wallet_id = std::string(wallet_id),
      .to_address = std::string(recipient),
      .amount = request.amount,
      .memo = std::string(trim_space(request.memo)),
      .fee_cap = request.max_auto_fee != 0 ? request.max_auto_fee : service.config().default_max_auto_fee,
      .nonce = new_secret(random),
      .state = "approved",
      .expires_at = now + kTransferIntentLifetime,
      .created_at = now,
      .updated_at = now,
  };
  // Taken from the finished record rather than the request, so the hash covers the trimmed texts
  // and the fee cap after its default was filled in.
  intent.intent_hash = transfer_intent_hash(intent.merchant_id, intent.wallet_id, intent.to_address, intent.amount,
                                            intent.memo, intent.fee_cap, intent.expires_at, intent.nonce);
  if (auto stored = create_transfer_intent(service.store(), intent); !stored) return common::fail(stored.error());
  return intent;
}

// Reads and compares without changing the intent: one that is "approved" is still so on return,
// and marking it used is up to the caller.
common::Result<TransferIntent> verify_client_transfer_intent(const Service& service, std::string_view merchant_id,
                                                             const ClientTransferSubmission& submission,
                                                             TakenIntents taken) {
  const std::string_view intent_id = trim_space(submission.transfer_intent_id);
  const std::string_view hash = trim_space(submission.transfer_intent_hash);
  if (intent_id.empty() || hash.empty()) return common::fail("transfer_intent_id and transfer_intent_hash required");
  auto found = get_transfer_intent(service.store(), intent_id);
  if (!found) return common::fail(found.error());
  // Another merchant's intent gets the same answer as a missing one, so the caller does not learn
  // that the id exists.
  if (!*found || (*found)->merchant_id != merchant_id) return common::fail("transfer intent not found");
  TransferIntent intent = std::move(**found);
  if (intent.state != "approved") {
    bool recordable = false;
    // A used intent passes only when the caller allows it, and then only if no txid is recorded
    // for it or the recorded one is this submission's. With "ab12" recorded, a submission of
    // "ab12" goes on and one of "cd34" is refused.
    if (taken == TakenIntents::recordable && intent.state == "used") {
      auto recorded_txid = transfer_intent_txid(service.store(), intent.id);
      if (!recorded_txid) return common::fail(recorded_txid.error());
      recordable = !*recorded_txid || **recorded_txid == trim_space(submission.built_txid);
    }
    if (!recordable) return common::fail(kTransferIntentUnusable);
  }
  // The expiry itself still counts as in time: an intent expiring at 1000 passes at 1000 and fails
  // after it. Used intents let through above are held to it too.
  if (service.now() > intent.expires_at) return common::fail(kTransferIntentExpired);
  // Compared in constant time against the stored hash, and byte by byte: the same digits in upper
  // case do not match.
  if (!primitives::ct::equal(common::as_bytes(hash), common::as_bytes(intent.intent_hash))) {
    return common::fail("transfer intent hash mismatch");
  }
  // The hash above is the one the client sent along, not one computed from this payload, so the
  // payload's own fields have to be compared as well.
  if (trim_space(submission.wallet_id) != trim_space(intent.wallet_id) ||
      trim_space(submission.to_address) != trim_space(intent.to_address) || submission.amount != intent.amount ||
      trim_space(submission.memo) != trim_space(intent.memo)) {
    return common::fail("transfer submit payload does not match preapproved intent");
  }
  // A cap of 0 sets no limit. Otherwise a submission without its own maximum is measured by
  // today's configured default: with a cap of 500 and a default since raised to 800 it is refused,
  // though its built fee may be lower. A fee equal to the cap passes.
  if (intent.fee_cap > 0) {
    const std::uint64_t requested =
        submission.max_auto_fee != 0 ? submission.max_auto_fee : service.config().default_max_auto_fee;
    if (requested > intent.fee_cap) return common::fail("transfer fee cap exceeds preapproved intent");
    if (submission.built_fee > intent.fee_cap) return common::fail("built fee exceeds preapproved intent fee cap");
  }
  return intent;
}

// Turns the node's answer into a stored transfer, or returns the one already there. It does not
// check the intent; that is the work of verify_client_transfer_intent.
common::Result<Transfer> record_client_signed_transfer_submit(const Service& service, std::string_view merchant_id,
                                                              const wallet::BroadcastStatus& answer,
                                                              const ClientTransferSubmission& submission) {
  const std::string_view wallet_id = trim_space(submission.wallet_id);
  if (wallet_id.empty()) return common::fail("wallet_id required to record client-signed transfer");
  auto wallet = must_merchant_wallet(service, merchant_id, wallet_id);
  if (!wallet) return common::fail(wallet.error());
  std::string txid(trim_space(answer_text(answer, "txid")));
  // The node's txid has precedence; the client's stands in when the answer names none.
  if (txid.empty()) txid = trim_space(submission.built_txid);
  if (txid.empty()) return common::fail("accepted client-signed transfer did not return txid");
  std::string key = client_signed_key(submission, txid);

  auto recorded = find_recorded(service, merchant_id, txid, key);
  if (!recorded) return common::fail(recorded.error());
  // A repeat gets the stored row unchanged: no second event is emitted, and the state is not
  // brought up to date from this answer.
  if (*recorded) return std::move(**recorded);

  // `key` is moved from here on, so the lookup after a failed insert reads
  // transfer.idempotency_key instead.
  Transfer transfer = client_signed_transfer(service, merchant_id, *wallet, answer, submission, txid, std::move(key));
  // The row and its events are one change: a record that fails leaves neither.
  auto stored = Db(service.store()).atomically([&](Db tx) -> common::Status {
    // Every statement goes through `tx`; one sent to service.store() would not be tied to this
    // change by the code here. A returned error ends the sequence before the next statement.
    if (auto created = create_transfer(tx, transfer); !created) return created;
    if (auto created = emit_transfer_event(tx, "transfer.created", transfer); !created) return created;
    if (const auto type = state_event(transfer.state)) return emit_transfer_event(tx, *type, transfer);
    return {};
  });
  if (!stored) {
    // A concurrent record of the same transaction may have won the insert, or one of another
    // transaction taken the key.
    auto winner = find_recorded(service, merchant_id, txid, transfer.idempotency_key);
    if (!winner) return common::fail(winner.error());
    if (*winner) return std::move(**winner);
    // Neither a winner nor a taken key was found, so the insert failed for another reason and its
    // first error is reported.
    return common::fail(stored.error());
  }
  return transfer;
}

// Uses the same lookup and the same derived key as recording. It succeeds when nothing is recorded
// and also when this very transaction is. It reserves nothing, so recording has to look again.
common::Status check_client_signed_idempotency_key(const Service& service, std::string_view merchant_id,
                                                   const ClientTransferSubmission& submission, std::string_view txid) {
  auto recorded = find_recorded(service, merchant_id, txid, client_signed_key(submission, txid));
  if (!recorded) return common::fail(recorded.error());
  return {};
}

common::Result<RecordedClientTransfer> record_client_signed_transfer_by_txid(
    const Service& service, std::string_view merchant_id, const ClientTransferSubmission& submission) {
  const std::string_view txid = trim_space(submission.built_txid);
  if (txid.empty()) return common::fail("txid required");
  // Refuses text that is not a 32-byte hex id before the node is asked.
  auto parsed = rpcclient::parse_hex32(txid);
  if (!parsed) return common::fail(parsed.error());
  auto status = service.rpc().get_tx_status(*parsed);
  if (!status) return common::fail(status.error().error);
  wallet::BroadcastStatus answer = wallet::tx_status_to_map(*status);
  // The members hold raw JSON and are parsed when read, so the txid is encoded with its quotes;
  // bare text would decode to null and be taken for absent.
  if (trim_space(status->txid).empty()) answer["txid"] = common::RawJson{common::to_json(std::string(txid)).value()};
  auto transfer = record_client_signed_transfer_submit(service, merchant_id, answer, submission);
  if (!transfer) return common::fail(transfer.error());
  // The answer goes back with the transfer, including the txid filled in above.
  return RecordedClientTransfer{std::move(*transfer), std::move(answer)};
}

}  // namespace tarvel::merchant
