/*
 * Maps the JSON objects of the wallet routes to their records, one read_json for each record type,
 * and writes an output record back. Each reader names its keys in a chain of field calls and ends
 * with finish, whose status is the result. The scan and transfer readers share scan_fields, so a
 * member added there is read by both.
 */
#include "tarvel/companion/requests.h"

#include "common/strings.h"

namespace tarvel::companion {

namespace json_view = common::json_view;

namespace {

// The members a transfer request shares with a scan request, under the same keys.
json_view::Fields& scan_fields(json_view::Fields& fields, ClientScanRequest& out) {
  // Gives back the same Fields it was handed, so a caller can go on adding members or finish. It
  // takes a reference, so callers keep their Fields in a named variable.
  return fields.field("network", out.network)
      .field("wallet_id", out.wallet_id)
      .field("address", out.address)
      .field("mnemonic", out.mnemonic)
      .field("outputs", out.outputs)
      .field("total_outs", out.total_outs)
      .field("tip_height", out.tip_height);
}

}  // namespace

common::Status read_json(json_view::Value value, CreateWalletRequest& out) {
  return json_view::Fields::of(value, "createWalletRequest").field("network", out.network).finish();
}

common::Status read_json(json_view::Value value, DeriveAddressRequest& out) {
  return json_view::Fields::of(value, "deriveAddressRequest")
      .field("network", out.network)
      .field("mnemonic", out.mnemonic)
      .finish();
}

common::Status read_json(json_view::Value value, ClientOutputRecord& out) {
  return json_view::Fields::of(value, "clientOutputRecord")
      .field("gidx", out.gidx)
      .field("height", out.height)
      .field("txid", out.txid)
      .field("vout", out.vout)
      .field("one_time_pub", out.one_time_pub)
      .field("commitment", out.commitment)
      .field("ecdh_info", out.ecdh_info)
      .finish();
}

// Uses the same seven keys as the reader above; a key changed in one has to change in the other,
// or a written record loses that member when read back.
void write_json(common::JsonWriter& writer, const ClientOutputRecord& record) {
  writer.begin_object()
      .field("gidx", record.gidx)
      .field("height", record.height)
      .field("txid", record.txid)
      .field("vout", record.vout)
      .field("one_time_pub", record.one_time_pub)
      .field("commitment", record.commitment)
      .field("ecdh_info", record.ecdh_info)
      .end_object();
}

common::Status read_json(json_view::Value value, ClientScanRequest& out) {
  auto fields = json_view::Fields::of(value, "clientScanRequest");
  return scan_fields(fields, out).finish();
}

common::Status read_json(json_view::Value value, ClientTransferRequest& out) {
  auto fields = json_view::Fields::of(value, "clientTransferRequest");
  // Takes the quote as an uninterpreted value; only its text is kept, so its inner shape is not
  // checked against a record.
  json_view::Value quote;
  scan_fields(fields, out.scan)
      .field("from_address", out.from_address)
      .field("to_address", out.to_address)
      .field("amount", out.amount)
      .field("memo", out.memo)
      .field("fee_mode", out.fee_mode)
      .field("fee_safety", out.fee_safety)
      .field("max_auto_fee", out.max_auto_fee)
      .field("quote", quote)
      .field("idempotency_key", out.idempotency_key)
      .field("selected_gidx", out.selected_gidx)
      .field("excluded_gidxs", out.excluded_gidxs);
  out.quote.text = quote.text;
  return fields.finish();
}

// Trimming only decides which address is used; the chosen one is returned untrimmed, so " A "
// stays " A ". When both are blank the result is from_address as it stands. The view points into
// the request, which must outlive it.
std::string_view sender_address(const ClientTransferRequest& request) {
  return common::trim_space(request.scan.address).empty() ? request.from_address : request.scan.address;
}

}  // namespace tarvel::companion
