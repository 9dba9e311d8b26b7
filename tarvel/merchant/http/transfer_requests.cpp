/*
 * Moves a transfer request between its JSON text, its owning struct and the view that the payment
 * code takes. A new field has to be added to all three functions here, or it is lost on the way.
 */
#include "tarvel/merchant/http/transfer_requests.h"

namespace tarvel::merchant {

// The merchant comes from the caller and is no key of the body, so a client cannot name another
// one by sending it.
TransferRequest CreateTransferRequest::for_merchant(std::string_view merchant_id) const {
  return {.merchant_id = merchant_id, .wallet_id = wallet_id, .to_address = to_address, .amount = amount,
          .fee_mode = fee_mode, .manual_fee = manual_fee, .fee_safety = fee_safety, .max_auto_fee = max_auto_fee,
          .idempotency_key = idempotency_key, .memo = memo};
}

// A key that is left out is no matter for this function alone: the success or failure of all the
// reads comes from finish().
common::Status read_json(common::json_view::Value value, CreateTransferRequest& out) {
  return common::json_view::Fields::of(value, "CreateTransferRequest")
      .field("wallet_id", out.wallet_id)
      .field("to_address", out.to_address)
      .field("amount", out.amount)
      .field("fee_mode", out.fee_mode)
      .field("manual_fee", out.manual_fee)
      .field("fee_safety", out.fee_safety)
      .field("max_auto_fee", out.max_auto_fee)
      .field("idempotency_key", out.idempotency_key)
      .field("memo", out.memo)
      .finish();
}

// Uses the same keys as read_json, so what is written here can be read back.
void write_json(common::JsonWriter& w, const CreateTransferRequest& r) {
  w.begin_object()
      .field("wallet_id", r.wallet_id)
      .field("to_address", r.to_address)
      .field("amount", r.amount)
      .field("fee_mode", r.fee_mode)
      .field("manual_fee", r.manual_fee)
      .field("fee_safety", r.fee_safety)
      .field("max_auto_fee", r.max_auto_fee)
      .field("idempotency_key", r.idempotency_key)
      .field("memo", r.memo)
      .end_object();
}

}  // namespace tarvel::merchant
