/*
 * Answers the HTTP calls by which a merchant's client has a transfer approved, hands over the
 * transaction it signed, or reports one by its txid. The three client-transfer handlers run the
 * merchant guard, then the method check, then decode the body, and only then the session gate,
 * because the gate needs the recipient named in the body. A submit goes on through cleaning the
 * transaction, the idempotency key check, taking the intent, the relay and the ledger entry, in
 * that order. Helpers that refuse write the answer themselves and report it by false or an empty
 * optional, so their caller must return without writing another. Nothing is kept here between
 * requests; concurrent ones meet in the store.
 */
#include "tarvel/merchant/routes/client_transfers.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/json_view.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/permissions.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/http/client_transfer_requests.h"
#include "tarvel/merchant/http/request_chain.h"
#include "tarvel/merchant/http/request_json.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/payments/beneficiaries.h"
#include "tarvel/merchant/payments/client_transfer_intents.h"
#include "tarvel/merchant/service/json_object.h"
#include "tarvel/merchant/store/transfer_intents.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/send/broadcast.h"

namespace tarvel::merchant {
namespace {

using common::http::Exchange;

// The fixed markers and figures of the answers.
constexpr std::string_view kPolicyGateMarker = "TARVEL_CLIENT_TRANSFER_POLICY_GATE_CM=1";
constexpr std::string_view kPreapprovalMarker = "TARVEL_TRANSFER_INTENT_PREAPPROVAL_CM=1";
constexpr std::string_view kLargeRawTxJsonMarker = "TARVEL_CLIENT_TRANSFER_SUBMIT_LARGE_RAWTX_JSON_BZ=1";
constexpr std::string_view kBodyLimitMarker = "TARVEL_CLIENT_TRANSFER_SUBMIT_BODY_LIMIT_64M_BZ=1";
constexpr std::string_view kBase64Marker = "TARVEL_CLIENT_TRANSFER_SUBMIT_BASE64_RAWTX_CD=1";
constexpr std::string_view kNodeLargeRawTxMarker = "TARVEL_NODE_RPC_LARGE_RAWTX_JSON_CA=1";
constexpr std::string_view kWeightCapMarker = "TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1";
constexpr std::string_view kWeightPolicyMarker = "TARVEL_MEMPOOL_MUROK_V3_RAWTX_WEIGHT_POLICY_CB=1";
// Only reported to clients: no code here compares a transaction with it. The node decides about
// the weight, and its refusal is recognised in refuse_relay.
constexpr std::uint64_t kNativeTxWeightCap = 4'000'000;
// 480 seconds are 8 minutes. It goes into the answer to an accepted relay as a hint; nothing here
// waits for it.
constexpr std::uint64_t kTargetSpacingSeconds = 480;

// Part of the wire answer: the test compares the whole 410 body byte for byte, so a change of
// wording has to be made there as well.
constexpr std::string_view kImportCreditRemoved =
    "pre-V19 migration/import is removed in CR5 clean canonical-only runtime; deploy a clean chain and use only "
    "fresh V19 canonical outputs";

// Returns false once the 405 is written. The handlers call it after the merchant guard and behind
// a short-circuit "||", so a caller the guard has already answered doesn't get a second answer.
bool require_post(Exchange& exchange) {
  if (exchange.request().method == "POST") return true;
  write_method_not_allowed(exchange);
  return false;
}

// The members every refusal of the intent check carries.
JsonObject intent_refusal(std::string_view message) {
  // Returned by value so that the caller can add to it: a submit appends "no_broadcast", while the
  // record endpoint, which relays nothing itself, sends it as it is.
  JsonObject answer;
  answer.set("error", message)
      .set("transfer_intent_preapproval_marker", kPreapprovalMarker)
      .set("client_transfer_policy_gate_marker", kPolicyGateMarker);
  return answer;
}

// The node's limits as the relay answers name them.
void set_node_limits(JsonObject& answer) {
  answer.set("node_rpc_large_rawtx_json_marker", kNodeLargeRawTxMarker)
      .set("node_rpc_body_limit_marker", rpc::kRequestBodyLimitMarker)
      .set("node_rpc_body_limit_bytes", rpc::kMaxRequestBodyBytes)
      .set("murok_v3_native_rawtx_weight_cap_bytes", kNativeTxWeightCap)
      .set("murok_v3_native_rawtx_weight_cap_marker", kWeightCapMarker)
      .set("murok_v3_native_rawtx_weight_policy_marker", kWeightPolicyMarker);
}

// `body_bytes` is the true size when the body was read whole. When reading stopped at the limit it
// is that limit, so a chunked body of 67108866 bytes is reported as 67108865.
void refuse_oversized_submit(Exchange& exchange, std::size_t body_bytes) {
  JsonObject answer;
  answer.set("error", "client transfer submit JSON body too large")
      .set("body_bytes", body_bytes)
      .set("limit_bytes", kClientTransferSubmitMaxBody)
      .set("next_safe_step",
           "rebuild relay with BZ large raw_tx_hex JSON body limit or reduce proof size; do not rebroadcast without "
           "raw_tx_hex")
      .set("no_broadcast", true)
      .set("client_transfer_submit_large_rawtx_json_marker", kLargeRawTxJsonMarker)
      .set("client_transfer_submit_body_limit_marker", kBodyLimitMarker);
  write_json(exchange, 413, answer);
}

// For a body that could not be read for a reason other than its size. How much of it there was is
// not known at this point, so the answer names the limit but no body size.
void refuse_unreadable_submit(Exchange& exchange, const common::Error& error) {
  JsonObject answer;
  answer.set("error", "bad json")
      .set("detail", error.message())
      .set("client_transfer_submit_large_rawtx_json_marker", kLargeRawTxJsonMarker)
      .set("client_transfer_submit_body_limit_bytes", kClientTransferSubmitMaxBody);
  write_json(exchange, 400, answer);
}

// For a body that arrived whole but did not decode. That covers text that is not JSON, an empty
// body, and valid JSON with a member of the wrong kind, such as {"raw_tx_hex":5}.
void refuse_undecodable_submit(Exchange& exchange, const common::Error& error, std::size_t body_bytes) {
  JsonObject answer;
  answer.set("error", "bad json")
      .set("detail", error.message())
      .set("body_bytes", body_bytes)
      .set("limit_bytes", kClientTransferSubmitMaxBody)
      .set("root_cause", "client_signed_raw_tx_submit_json_decode_failed")
      .set("next_safe_step",
           "verify dashboard posts JSON object with raw_tx_hex and relay is BZ or newer; raw_tx_hex was not accepted "
           "by relay")
      .set("no_broadcast", true)
      .set("client_transfer_submit_large_rawtx_json_marker", kLargeRawTxJsonMarker)
      .set("client_transfer_submit_body_limit_marker", kBodyLimitMarker);
  write_json(exchange, 400, answer);
}

void refuse_raw_tx(Exchange& exchange, const common::Error& error) {
  // Errors are told apart by kind, not by text. Only undecodable base64 gets the longer object
  // with the decoder's detail; others, such as both transaction members being blank, are answered
  // with their own message.
  if (!error.is(kBadRawTxBase64Error)) {
    write_err(exchange, 400, error.message());
    return;
  }
  JsonObject answer;
  answer.set("error", kBadRawTxBase64Error.text())
      .set("detail", error.message())
      .set("no_broadcast", true)
      .set("client_transfer_submit_base64_marker", kBase64Marker);
  write_json(exchange, 400, answer);
}

// A relay that failed: refused (the node holds nothing of it) or of an unknown outcome (the node
// may hold it, so the answer must not say that nothing was broadcast).
void refuse_relay(Exchange& exchange, const common::Error& error, std::size_t hex_chars) {
  // The node's refusal is sorted by its error: "mempool admission: weight: 4100000 > 4000000"
  // counts as too large, "key_image_chain_conflict" does not. This only picks the advice below;
  // whether the intent is given back is decided in submit.
  const bool weight = rpcclient::tx_refusal_of(error) == rpcclient::TxRefusal::too_large;
  const bool outcome_unknown = error.is(wallet::kBroadcastOutcomeUnknown);
  JsonObject answer;
  // Two hex digits make one byte, so 1200 characters are reported as 600 bytes. The transaction
  // itself stays out of the answer.
  answer.set("error", error.message())
      .set("raw_tx_hex_bytes", hex_chars / 2)
      .set("raw_tx_hex_hex_chars", hex_chars)
      .set("client_transfer_submit_large_rawtx_json_marker", kLargeRawTxJsonMarker)
      .set("no_broadcast", !outcome_unknown);
  // The member is present only for an unknown outcome, together with "no_broadcast": false. A
  // client can therefore take its presence as the sign that the transaction may be on its way.
  if (outcome_unknown) answer.set("broadcast_outcome", "unknown");
  set_node_limits(answer);
  if (weight) {
    answer.set("root_cause", "node_mempool_murok_v3_rawtx_weight_cap_too_low_or_tx_exceeds_4mb")
        .set("next_safe_step",
             "deploy CB Linux node binary on EU/US/SIN; CB raises the Murok v3 native raw_tx policy cap from legacy "
             "400KB to 4MB while keeping vweight hard cap and no-broadcast boundary");
  } else {
    answer.set("root_cause", "node_rpc_rawtx_json_submit_parse_or_payload_error")
        .set("next_safe_step",
             "deploy CB Linux node binary on EU/US/SIN so mempool accepts Murok v3 raw_tx up to 4MB; no rollback or "
             "vault clear");
  }
  write_json(exchange, 400, answer);
}

// The one line a relay leaves in the log, so that a transaction the node may hold without a ledger
// row (a service stopped before its record, an answer lost) can be found: the txid the node was
// given, the wallet and the key. A transaction that did not parse never reached the node and
// leaves none.
void log_relay(const Service& service, std::string_view txid, const ClientTransferSubmission& submission,
               const common::Result<wallet::BroadcastStatus>& relayed) {
  if (txid.empty()) return;
  // Wallet id and key are the client's own text, trimmed here so that the line can be searched by
  // the plain values. The key stands in quotes, which keeps a blank one visible.
  const std::string about = fmt::format("txid {} (wallet {}, key {})", txid, common::trim_space(submission.wallet_id),
                                        common::quote(common::trim_space(submission.idempotency_key)));
  // The unknown outcome has to be tested before the general failure. Otherwise a transaction the
  // node may hold would be logged as refused, and nobody would look for it.
  if (relayed) {
    service.store().log().printf("[INFO] merchant client-signed transfer relayed: {}", about);
  } else if (relayed.error().is(wallet::kBroadcastOutcomeUnknown)) {
    service.store().log().printf(
        "[WARN] merchant client-signed transfer relay outcome unknown: {}: {}: the node may hold it", about,
        relayed.error());
  } else {
    service.store().log().printf("[WARN] merchant client-signed transfer refused: {}: {}", about, relayed.error());
  }
}

// The node's status object with what the service adds to an accepted relay.
JsonObject relay_answer(const wallet::BroadcastStatus& status, const ClientTransferSubmission& submission,
                        const TransferIntent& intent, const SubmittedRawTx& raw) {
  JsonObject answer;
  // The node's pairs are passed through under their own names, which is how members such as
  // "location" reach the client.
  for (const auto& [key, value] : status) answer.set(key, value);
  const std::string_view signer = common::trim_space(submission.client_signer);
  // The signer's name is optional: " browser-vault " is answered as "browser-vault", and a blank
  // one leaves the member out.
  if (!signer.empty()) answer.set("client_signer", signer);
  set_node_limits(answer);
  // Recipient and amount are answered as the client's assertion, with
  // "chain_verified_recipient_amount" false: they were compared with the approved intent, not read
  // from the chain. Of the transaction only its lengths and its origin (hex or base64) are given.
  answer.set("client_signed", true)
      .set("client_transfer_submit_large_rawtx_json", true)
      .set("client_transfer_submit_large_rawtx_json_marker", kLargeRawTxJsonMarker)
      .set("client_transfer_submit_base64", raw.from_base64)
      .set("client_transfer_submit_base64_marker", kBase64Marker)
      .set("merchant_ledger_no_rawtx_duplicate_marker", "TARVEL_MERCHANT_LEDGER_NO_RAWTX_DUPLICATE_CD=1")
      .set("proof_serialization_compaction_marker", "TARVEL_PROOF_SERIALIZATION_COMPACTION_CD=1")
      .set("mainnet_compact_proof_profile_marker", "TARVEL_MAINNET_COMPACT_PROOF_PROFILE_CE=1")
      .set("compact_proof_profile_activation_marker", "TARVEL_COMPACT_PROOF_PROFILE_ACTIVATION_CE=1")
      .set("compact_proof_verifier_profile_marker", "TARVEL_COMPACT_PROOF_VERIFIER_PROFILE_CE=1")
      .set("client_transfer_submit_body_limit_bytes", kClientTransferSubmitMaxBody)
      .set("raw_tx_hex_redacted", true)
      .set("broadcast_metadata_minimized_marker", "TARVEL_BROADCAST_METADATA_MIN_CR5F=1")
      .set("broadcast_privacy_model",
           "raw transaction is one-shot relay input only; merchant ledger/events keep txid/status and redact "
           "raw_tx_hex")
      .set("raw_tx_hex_hex_chars", raw.hex.size())
      .set("raw_tx_hex_bytes", raw.hex.size() / 2)
      .set("client_transfer_policy_gate_marker", kPolicyGateMarker)
      .set("transfer_intent_preapproval_marker", kPreapprovalMarker)
      .set("transfer_intent_id", intent.id)
      .set("transfer_intent_hash", intent.intent_hash)
      .set("chain_verified_recipient_amount", false)
      .set("privacy_tx_intent_binding", kServerPreapprovedIntentOnly)
      .set("client_asserted_to_address", common::trim_space(submission.to_address))
      .set("client_asserted_amount", submission.amount)
      .set("transfer_confirmation_latency_marker", "TARVEL_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1")
      .set("fast_confirmation_feedback_marker", "TARVEL_FAST_CONFIRMATION_FEEDBACK_CJ=1")
      .set("client_submit_pending_fee_freeze_marker", "TARVEL_CLIENT_SUBMIT_PENDING_FEE_FREEZE_CJ=1")
      .set("pending_fee_freeze_policy",
           "after node accepts a legal client-signed raw transaction, merchant ledger records pending state and "
           "frozen fee/debit until confirmation refresh clears it")
      .set("target_spacing_seconds", kTargetSpacingSeconds)
      .set("confirmation_latency_hint",
           "accepted_to_mempool_is_immediate; confirmed_waits_for_next_mined_block_and_runtime_refresh");
  return answer;
}

// The intent a submission names, checked and taken; nothing once it has answered.
std::optional<TransferIntent> take_intent(const Service& service, Exchange& exchange, std::string_view merchant_id,
                                          const ClientTransferSubmission& submission) {
  // This check alone does not reserve the intent: two submissions may both pass it. The
  // conditional write that follows decides which of them goes on.
  auto intent = verify_client_transfer_intent(service, merchant_id, submission);
  if (intent) {
    auto taken = mark_transfer_intent_used(service.store(), intent->id, service.now());
    if (taken && *taken) return std::move(*intent);
    // False from the store means that another request took the intent between the check and the
    // write; an error means the write itself failed. Both are put back into `intent`, so one
    // answer below serves them and a failed check alike.
    intent = taken ? common::fail(kTransferIntentUnusable) : common::fail(taken.error());
  }
  write_json(exchange, 400, intent_refusal(intent.error().message()).set("no_broadcast", true));
  return std::nullopt;
}

// The txid of the transaction as the relay computes it; empty when it does not parse (the relay
// then refuses it without sending it).
std::string local_txid(const SubmittedRawTx& raw) {
  // Computed before anything is sent, so that the key check can compare it and the log can name it
  // even when the node never answers.
  auto tx = rpcclient::parse_ring_tx(raw.hex);
  return tx ? common::to_hex(muroknative::tx_id(*tx)) : std::string();
}

// Whether the submission's idempotency key leaves the transaction `txid` free to be recorded (a
// blank key names only its own transaction); a refusal answered, nothing relayed. A transaction that
// does not parse is left to the relay.
bool idempotency_key_free(const Service& service, Exchange& exchange, std::string_view merchant_id,
                          const ClientTransferSubmission& submission, std::string_view txid) {
  // The empty txid has to pass here: there is nothing to compare with the key, and the relay
  // refuses such a transaction with a better error.
  if (common::trim_space(submission.idempotency_key).empty() || txid.empty()) return true;
  // Runs before the intent is taken, so a refusal leaves it approved. If "order-9" already names
  // transaction 1, transaction 2 is refused under that key, while transaction 1 itself passes
  // again.
  auto free = check_client_signed_idempotency_key(service, merchant_id, submission, txid);
  if (free) return true;
  JsonObject answer;
  answer.set("error", free.error().message()).set("no_broadcast", true);
  write_json(exchange, 400, answer);
  return false;
}

// The submit after its body was read whole.
void submit(const Service& service, Exchange& exchange, const MerchantCaller& caller, std::string_view body) {
  ClientTransferSubmitRequest request;
  auto value = common::json_view::read_first(body);
  // Folds a parse failure and a failure to read the members into one status, so that both get the
  // same answer with the body's size.
  const common::Status decoded =
      value ? read_client_transfer_submit(*value, request) : common::Status(common::fail(value.error()));
  if (!decoded) return refuse_undecodable_submit(exchange, decoded.error(), body.size());
  auto raw = submitted_raw_tx(request.raw_tx_hex, request.raw_tx_b64);
  if (!raw) return refuse_raw_tx(exchange, raw.error());
  // A reference into `request`, not a copy: the intent and the cleaned hex written to it further
  // down are what the ledger call receives.
  ClientTransferSubmission& submission = request.submission;
  const std::string& merchant_id = caller.merchant.id;
  const std::string txid = local_txid(*raw);
  // The gate comes first, so a session without the right learns nothing about which keys are in
  // use. "||" stops after the first refusal, as each of the two writes its own answer.
  if (!require_client_transfer_session_policy(service, exchange, caller, submission.to_address) ||
      !idempotency_key_free(service, exchange, merchant_id, submission, txid)) {
    return;
  }
  // Taken as the last step before the relay. Every refusal above leaves the intent approved and
  // needs no undoing; from here on, each way out has to settle whether it stays taken.
  const auto intent = take_intent(service, exchange, merchant_id, submission);
  if (!intent) return;

  auto relayed = wallet::send_and_check(service.rpc(), raw->hex, service.store().clock());
  // Logged before the ledger entry is tried: if the service stops in between, this line is the
  // trace that links the txid to its wallet and key.
  log_relay(service, txid, submission, relayed);
  // The result of the release is dropped, because the client is told about the relay either way.
  // Releasing after an unknown outcome would let the client build a second transaction for a
  // transfer the node may already hold, so that case keeps the intent taken.
  if (!relayed) {
    // The client may rebuild and submit again only when the node surely holds nothing of this one.
    if (relayed.error().is(wallet::kBroadcastNotRelayed)) {
      (void)release_transfer_intent(service.store(), intent->id, service.now());
    }
    return refuse_relay(exchange, relayed.error(), raw->hex.size());
  }
  JsonObject answer = relay_answer(*relayed, submission, *intent, *raw);
  // The ledger entry takes its id and hash from the stored intent, not from the client's text, so
  // the transfer is tied to the very intent taken above. Likewise it gets the cleaned hex, also
  // when the client sent base64.
  submission.transfer_intent_id = intent->id;
  submission.transfer_intent_hash = intent->intent_hash;
  submission.raw_tx_hex = raw->hex;
  auto transfer = record_client_signed_transfer_submit(service, merchant_id, *relayed, submission);
  // The node has the transaction by now, so a ledger failure must not turn into an error status:
  // the client could take it for a failed transfer and pay twice. It gets 200 with
  // "ledger_recorded": false and the reason, and can complete the entry through the record
  // endpoint.
  if (transfer) {
    answer.set("transfer", public_for_json(*transfer)).set("ledger_recorded", true);
  } else {
    answer.set("ledger_recorded", false).set("ledger_error", transfer.error().message());
  }
  write_json(exchange, 200, answer);
}

}  // namespace

bool require_client_transfer_session_policy(const Service& service, Exchange& exchange, const MerchantCaller& caller,
                                            std::string_view to_address) {
  // A caller with an API key has no session and no user who could step up; its transfer.write
  // permission is the merchant guard's business.
  if (!caller.session) return true;
  const AuthContext& auth = *caller.session;
  // Asked before the policy is loaded, so a user without the right gets 403 at once and is not
  // sent to sign in again for nothing.
  if (!has_permission(&auth.user, "transfer.write")) {
    write_err(exchange, 403, "insufficient permission");
    return false;
  }
  auto policy = get_or_create_policy(service, caller.merchant.id);
  if (!policy) {
    write_err(exchange, 500, policy.error().message());
    return false;
  }
  // With a limit of 900 seconds, an owner who signed in 16 minutes (960 seconds) ago gets this
  // 401. It is a request to authenticate again and repeat the call, hence the separate
  // "reauth_required" member.
  if (!stepped_up(service, auth, std::chrono::seconds(policy->high_risk_reauth_sec))) {
    JsonObject answer;
    answer.set("error", "step_up_required")
        .set("reauth_required", true)
        .set("client_transfer_policy_gate_marker", kPolicyGateMarker);
    write_json(exchange, 401, answer);
    return false;
  }
  // The list is looked up only when the policy asks for it; without that requirement any recipient
  // passes this step.
  if (!policy->require_beneficiary_allowlist ||
      recipient_allowlisted(service.store(), caller.merchant.id, to_address)) {
    return true;
  }
  JsonObject answer;
  answer.set("error", kRecipientNotAllowlisted).set("client_transfer_policy_gate_marker", kPolicyGateMarker);
  write_json(exchange, 403, answer);
  return false;
}

void handle_client_transfer_intent(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller || !require_post(exchange)) return;
  TransferIntentRequest request;
  // A body that does not decode has been answered by decode_json_body itself, so the handler just
  // leaves.
  if (!decode_json_body(exchange,
                        [&](common::json_view::Value value) { return read_transfer_intent_request(value, request); })) {
    return;
  }
  if (!require_client_transfer_session_policy(service, exchange, *caller, request.to_address)) return;
  auto intent = create_client_transfer_intent(service, caller->merchant.id, request);
  if (!intent) {
    write_err(exchange, 400, intent.error().message());
    return;
  }
  JsonObject answer;
  // Id and hash stand both inside the intent and beside it. The client must send both back with
  // its submit or record, which is refused without them.
  answer.set("ok", true)
      .set("transfer_intent", *intent)
      .set("intent_id", intent->id)
      .set("intent_hash", intent->intent_hash)
      .set("expires_at", intent->expires_at)
      .set("client_transfer_policy_gate_marker", kPolicyGateMarker)
      .set("transfer_intent_preapproval_marker", kPreapprovalMarker)
      .set("chain_verified_recipient_amount", false)
      .set("privacy_tx_intent_binding", kServerPreapprovedIntentOnly);
  write_json(exchange, 200, answer);
}

void handle_client_transfer_submit(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller || !require_post(exchange)) return;
  // The read limit lies one byte above the largest accepted body. A body of 67108865 bytes is thus
  // read whole and refused by the size check below, and a longer one fails in the read; both end
  // in the same 413.
  auto body = exchange.read_body(kClientTransferSubmitBodyLimit);
  if (!body) {
    if (body.error().is(common::http::kBodyTooLargeError)) {
      return refuse_oversized_submit(exchange, kClientTransferSubmitBodyLimit);
    }
    return refuse_unreadable_submit(exchange, body.error());
  }
  if (body->size() > kClientTransferSubmitMaxBody) return refuse_oversized_submit(exchange, body->size());
  submit(service, exchange, *caller, *body);
}

void handle_client_transfer_record(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller || !require_post(exchange)) return;
  ClientTransferSubmission submission;
  const auto read = [&](common::json_view::Value value) { return read_client_transfer_record(value, submission); };
  if (!decode_json_body(exchange, read)) return;
  if (!require_client_transfer_session_policy(service, exchange, *caller, submission.to_address)) return;
  const std::string& merchant_id = caller->merchant.id;
  // Unlike a submit, this also admits an intent already marked used, as long as it has no transfer
  // yet or its transfer has this txid. That is how an entry lost after an accepted relay is made
  // up for, and why repeating a record succeeds.
  auto intent = verify_client_transfer_intent(service, merchant_id, submission, TakenIntents::recordable);
  if (!intent) {
    write_json(exchange, 400, intent_refusal(intent.error().message()));
    return;
  }
  submission.transfer_intent_id = intent->id;
  submission.transfer_intent_hash = intent->intent_hash;
  // Recording comes before marking the intent used, the reverse of a submit: nothing is sent here,
  // so a refusal, such as the node not knowing the status, can leave the intent approved for
  // another try. Two records may therefore pass the check together; the ledger's insert lets only
  // one transaction in. The mark's result is ignored, since the intent may well be used already.
  auto recorded = record_client_signed_transfer_by_txid(service, merchant_id, submission);
  if (!recorded) {
    write_err(exchange, 400, recorded.error().message());
    return;
  }
  (void)mark_transfer_intent_used(service.store(), intent->id, service.now());
  JsonObject answer;
  answer.set("ok", true)
      .set("ledger_recorded", true)
      .set("transfer", public_for_json(recorded->transfer))
      .set("tx_status", recorded->tx_status)
      .set("client_transfer_policy_gate_marker", kPolicyGateMarker)
      .set("transfer_intent_preapproval_marker", kPreapprovalMarker)
      .set("chain_verified_recipient_amount", false)
      .set("privacy_tx_intent_binding", kServerPreapprovedIntentOnly);
  write_json(exchange, 200, answer);
}

// Neither the service nor the caller is looked at: with no guard and no method check, everyone
// gets the same fixed answer.
void handle_removed_migration_import_credit(Service& /*service*/, Exchange& exchange) {
  JsonObject answer;
  answer.set("ok", false)
      .set("error", kImportCreditRemoved)
      .set("marker", "TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1")
      .set("clean_latest_canonical_only_marker", "TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1")
      .set("single_transfer_path_marker", "TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1");
  write_json(exchange, 410, answer);
}

}  // namespace tarvel::merchant
