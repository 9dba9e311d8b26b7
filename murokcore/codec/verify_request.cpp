/*
 * Turns the wire bytes of a verify request into a view in one pass over the fields. The reader
 * does the work on a caller's view, and the decoder wraps it for callers who want a fresh view or
 * an error code. Range checks and the check for a required artifact wait until the pass is over.
 */
#include "murokcore/codec/verify_request.h"

#include "murokcore/codec/config_messages.h"

namespace murok::codec {
namespace {

using proto_wire::Field;

enum VerifyRequestField : std::uint32_t {
  kVersion = 1,
  kNetworkId = 2,
  kParameterSet = 3,
  kCrsId = 4,
  kArtifact = 10,
  kStatementWord = 20,
  kVerifierContext = 21,
};

}  // namespace

Expected<VerifyTransferTxRequestView> decode_verify_transfer_tx_request(common::ByteSpan request) {
  VerifyTransferTxRequestView view;
  if (MurokErrorCode rc = read_verify_transfer_tx_request(request, view); rc != MUROK_OK) return std::unexpected(rc);
  return view;
}

MurokErrorCode read_verify_transfer_tx_request(common::ByteSpan request, VerifyTransferTxRequestView& view) {
  if (request.empty()) return MUROK_MP_ERR_INVALID_ARG;
  // A reused view still holds the last request's values, and a field absent from this one would
  // leave them standing. The artifact is not reset here; has_artifact tells whether this request
  // supplied one.
  view.verifier_context.clear();
  view.statement_word = 0;
  view.version = view.network_id = view.parameter_set = 0;
  view.crs_id.reset();
  bool has_artifact = false;
  const MurokErrorCode rc = proto_wire::for_each_field(request, [&](const Field& f) -> MurokErrorCode {
    if (f.is_varint(kVersion)) view.version = std::uint32_t(f.varint);
    if (f.is_varint(kNetworkId)) view.network_id = std::uint32_t(f.varint);
    if (f.is_varint(kParameterSet)) view.parameter_set = std::uint32_t(f.varint);
    if (f.is_varint(kStatementWord)) view.statement_word = f.varint;
    // Fields whose number or wire type matches none of these tests are passed over without an
    // error.
    if (f.is_bytes(kVerifierContext)) view.verifier_context.assign(f.bytes.begin(), f.bytes.end());
    if (f.is_bytes(kCrsId)) {
      auto id = proto_wire::decode_fixed_32_value(f.bytes);
      if (!id) return id.error();
      view.crs_id = *id;
    }
    if (f.is_bytes(kArtifact)) {
      if (MurokErrorCode read = read_transfer_tx_artifact(f.bytes, view.artifact); read != MUROK_OK) return read;
      has_artifact = true;
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return rc;
  // Checked on the final values, so a repeated field counts with its last value. A request with
  // version 5 and no artifact gets the domain code.
  if (view.version > 1 || !is_known_parameter_set(view.parameter_set)) return MUROK_MP_ERR_DOMAIN;
  return has_artifact ? MUROK_OK : MUROK_MP_ERR_INVALID_ARG;
}

}  // namespace murok::codec
