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
  if (request.empty()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  VerifyTransferTxRequestView view;
  bool has_artifact = false;
  const MurokErrorCode rc = proto_wire::for_each_field(request, [&](const Field& f) -> MurokErrorCode {
    if (f.is_varint(kVersion)) view.version = std::uint32_t(f.varint);
    if (f.is_varint(kNetworkId)) view.network_id = std::uint32_t(f.varint);
    if (f.is_varint(kParameterSet)) view.parameter_set = std::uint32_t(f.varint);
    if (f.is_varint(kStatementWord)) view.statement_word = f.varint;
    if (f.is_bytes(kVerifierContext)) view.verifier_context.assign(f.bytes.begin(), f.bytes.end());
    if (f.is_bytes(kCrsId)) {
      auto id = proto_wire::decode_fixed_32_value(f.bytes);
      if (!id) return id.error();
      view.crs_id = *id;
    }
    if (f.is_bytes(kArtifact)) {
      auto artifact = decode_transfer_tx_artifact(f.bytes);
      if (!artifact) return artifact.error();
      view.artifact = std::move(*artifact);
      has_artifact = true;
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  if (view.version > 1 || !is_known_parameter_set(view.parameter_set)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  if (!has_artifact) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  return view;
}

}  // namespace murok::codec
