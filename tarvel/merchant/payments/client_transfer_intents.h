#pragma once
// Transfers that a client builds and signs itself (the service never holds the
// keys of a non-custodial wallet). The service first approves the transfer as a
// transfer intent: wallet, recipient, amount, memo and a fee cap, bound by a
// hash and valid for 15 minutes. The client then hands over the signed
// transaction (the endpoints check it against the intent, relay it and record
// it) or broadcasts it itself and has it recorded by its txid. The transaction
// hides recipient and amount, so the ledger keeps them as the client asserted
// them, bound to the intent, never as verified on chain; the raw transaction
// itself is never stored.
//
// Threading: any number of request tasks at once; no lease is taken (the client
// holds the keys, the service only records) and no service lock. Two records of
// one transaction are settled by the store: the merchant's idempotency key is
// unique, and the loser returns the winner's transfer. Two records of different
// transactions on one intent are settled there too: the insert refuses the
// second (kTransferIntentTakenError), so one approval never records two
// payments.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "common/random.h"
#include "common/timestamp.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/wallet/send/broadcast.h"

namespace tarvel::merchant {

// How long an intent may be used after its creation.
inline constexpr common::Duration kTransferIntentLifetime = std::chrono::seconds(900);
// What binds a client-signed transfer to its recipient and amount.
inline constexpr std::string_view kServerPreapprovedIntentOnly = "server_preapproved_intent_only";

// The refusals of the intent check that callers tell apart.
inline constexpr common::Sentinel kTransferIntentUnusable{"transfer intent is not approved or already used"};
inline constexpr common::Sentinel kTransferIntentExpired{"transfer intent expired"};
// The recipient of an intent or a session's transfer is not an active beneficiary.
inline constexpr std::string_view kRecipientNotAllowlisted = "recipient not active in beneficiary allowlist";

// What a client states about a transfer it built and signed. Fields a caller does not fill stay
// empty or 0.
struct ClientTransferSubmission {
  std::string wallet_id{};
  std::string to_address{};
  std::uint64_t amount = 0;
  std::string memo{};
  std::string fee_mode{};
  double fee_safety = 0;
  std::uint64_t max_auto_fee = 0;
  std::string idempotency_key{};
  std::string raw_tx_hex{};
  std::string built_txid{};
  std::uint64_t built_fee = 0;
  std::uint64_t built_vweight = 0;
  std::string client_signer{};
  std::string transfer_intent_id{};
  std::string transfer_intent_hash{};
};

// SHA-256 of "tarvel-transfer-intent-v1|<merchant>|<wallet>|<recipient>|<amount>|<memo>|<fee cap>|
// <expiry as Unix seconds>|<nonce>", numbers in decimal and every text trimmed, as 64 lower-case
// hex digits.
std::string transfer_intent_hash(std::string_view merchant_id, std::string_view wallet_id,
                                 std::string_view to_address, std::uint64_t amount, std::string_view memo,
                                 std::uint64_t fee_cap, const common::Time& expires_at, std::string_view nonce);

// What a client asks to have approved.
struct TransferIntentRequest {
  std::string wallet_id{};
  std::string to_address{};
  std::uint64_t amount = 0;
  std::string memo{};
  std::uint64_t max_auto_fee = 0;  // 0: the service's default
};

// Approves a transfer: a new "approved" intent ("txint") of the merchant's wallet, its fee cap the
// request's maximum automatic fee (the configured default when 0), its memo trimmed, a new nonce,
// expiring kTransferIntentLifetime after now (whole seconds, as stored), with its hash. Errors in
// this order: "wallet_id, to_address and amount required for transfer intent";
// must_merchant_wallet's; the policy's store error; kRecipientNotAllowlisted when the policy
// requires the allow-list; the store's. Nothing is stored on an error.
[[nodiscard]] common::Result<TransferIntent> create_client_transfer_intent(
    const Service& service, std::string_view merchant_id, const TransferIntentRequest& request,
    common::RandomSource& random = common::os_random());

// Which intents a check accepts besides "approved" ones.
enum class TakenIntents : std::uint8_t {
  refused,
  // A "used" intent that no transfer references yet (taken by a submission whose transaction the
  // node accepted while its ledger entry failed, which the record endpoint then completes), or
  // whose transfer has the submission's built txid (recording it again returns that transfer).
  recordable,
};

// Checks a submission against the intent it names and returns the intent; it does not take it.
// First failure wins: "transfer_intent_id and transfer_intent_hash required"; the store's error;
// "transfer intent not found" (none, or another merchant's); kTransferIntentUnusable; kTransferIntentExpired
// (valid up to and including its expiry instant); "transfer intent hash mismatch" (the trimmed hash
// compared in constant time); "transfer submit payload does not match preapproved intent" (wallet,
// recipient and memo compared trimmed, the amount exactly); then, only when the intent's fee cap is
// above 0, "transfer fee cap exceeds preapproved intent" for a requested maximum (the default when
// 0) above the cap and "built fee exceeds preapproved intent fee cap" for a built fee above it.
[[nodiscard]] common::Result<TransferIntent> verify_client_transfer_intent(
    const Service& service, std::string_view merchant_id, const ClientTransferSubmission& submission,
    TakenIntents taken = TakenIntents::refused);

// Records a client-signed transaction from the node's answer to it (send_and_check's object, or
// tx_status_to_map's): the transfer with the answer's txid (else the built one) and the state its
// location gives ("chain", "chain_muroknative" confirmed; "mempool_v21" pending; "rejected"
// failed; otherwise pending when accepted, else sending), the answer's fee and weight when
// positive (else the built ones), recipient and amount as the client asserted them. Idempotent by
// txid: a transfer of the merchant with that txid is returned as it is, nothing emitted; so is the
// winner of a concurrent record that made the insert fail. The idempotency key (the trimmed key,
// or "client-submit:<txid>") names one transaction: a key that already names a transfer of the
// merchant without this txid is refused (idempotency.h). A new transfer emits "transfer.created",
// then its state's event, in the transaction that stores it (a failed emission stores nothing and
// is returned). Errors: "wallet_id required to record client-signed transfer",
// must_merchant_wallet's, "accepted client-signed transfer did not return txid",
// kIdempotencyKeyReusedError, the store's.
[[nodiscard]] common::Result<Transfer> record_client_signed_transfer_submit(
    const Service& service, std::string_view merchant_id, const wallet::BroadcastStatus& answer,
    const ClientTransferSubmission& submission);

// The key test of record_client_signed_transfer_submit for a transaction of `txid` that is yet to
// be relayed, so that a submission it would refuse is stopped before its broadcast. Errors:
// kIdempotencyKeyReusedError, the store's.
[[nodiscard]] common::Status check_client_signed_idempotency_key(const Service& service, std::string_view merchant_id,
                                                                 const ClientTransferSubmission& submission,
                                                                 std::string_view txid);

// A transaction the client broadcast itself, recorded with the node's status of it.
struct RecordedClientTransfer {
  Transfer transfer;
  wallet::BroadcastStatus tx_status;  // tx_status_to_map's, its "txid" the given one when blank
};

// Asks the node for the status of the submission's built txid and records it as
// record_client_signed_transfer_submit does. Errors: "txid required", "bad 32-byte hex", the node's
// (nothing recorded), the record's.
[[nodiscard]] common::Result<RecordedClientTransfer> record_client_signed_transfer_by_txid(
    const Service& service, std::string_view merchant_id, const ClientTransferSubmission& submission);

}  // namespace tarvel::merchant
