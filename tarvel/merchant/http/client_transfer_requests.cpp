#include "tarvel/merchant/http/client_transfer_requests.h"

#include <utility>

#include "common/base64.h"
#include "common/form_input.h"
#include "common/hex.h"
#include "common/strings.h"

namespace tarvel::merchant {

common::Status read_transfer_intent_request(common::json_view::Value value, TransferIntentRequest& out) {
  return common::json_view::Fields::of(value, "ClientTransferIntentRequest")
      .field("wallet_id", out.wallet_id)
      .field("to_address", out.to_address)
      .field("amount", out.amount)
      .field("memo", out.memo)
      .field("max_auto_fee", out.max_auto_fee)
      .finish();
}

common::Status read_client_transfer_submit(common::json_view::Value value, ClientTransferSubmitRequest& out) {
  ClientTransferSubmission& s = out.submission;
  return common::json_view::Fields::of(value, "ClientTransferSubmitRequest")
      .field("raw_tx_hex", out.raw_tx_hex)
      .field("raw_tx_b64", out.raw_tx_b64)
      .field("wallet_id", s.wallet_id)
      .field("to_address", s.to_address)
      .field("memo", s.memo)
      .field("fee_mode", s.fee_mode)
      .field("client_signer", s.client_signer)
      .field("transfer_intent_id", s.transfer_intent_id)
      .field("transfer_intent_hash", s.transfer_intent_hash)
      .field("built_txid", s.built_txid)
      .field("amount", s.amount)
      .field("max_auto_fee", s.max_auto_fee)
      .field("built_fee", s.built_fee)
      .field("built_vweight", s.built_vweight)
      .field("fee_safety", s.fee_safety)
      .field("idempotency_key", s.idempotency_key)
      .field("client_signed", out.client_signed)
      .finish();
}

common::Status read_client_transfer_record(common::json_view::Value value, ClientTransferSubmission& out) {
  return common::json_view::Fields::of(value, "ClientTransferRecordRequest")
      .field("wallet_id", out.wallet_id)
      .field("txid", out.built_txid)
      .field("to_address", out.to_address)
      .field("memo", out.memo)
      .field("fee_mode", out.fee_mode)
      .field("idempotency_key", out.idempotency_key)
      .field("transfer_intent_id", out.transfer_intent_id)
      .field("transfer_intent_hash", out.transfer_intent_hash)
      .field("amount", out.amount)
      .field("max_auto_fee", out.max_auto_fee)
      .field("fee", out.built_fee)
      .field("vweight", out.built_vweight)
      .field("fee_safety", out.fee_safety)
      .finish();
}

common::Result<SubmittedRawTx> submitted_raw_tx(std::string_view raw_tx_hex, std::string_view raw_tx_b64) {
  std::string hex(common::trim_space(raw_tx_hex));
  hex.resize(common::compact_raw_tx_hex(hex).size());
  if (!hex.empty()) return SubmittedRawTx{std::move(hex), false};
  const std::string_view base64 = common::trim_space(raw_tx_b64);
  if (base64.empty()) return common::fail(kRawTxMissingError);
  auto bytes = common::Base64::standard().decode(base64);
  if (!bytes) return common::fail(common::Error::marked(kBadRawTxBase64Error, std::move(bytes.error())));
  return SubmittedRawTx{common::to_hex(*bytes), true};
}

}  // namespace tarvel::merchant
