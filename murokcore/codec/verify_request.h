#pragma once
// VerifyTransferTxRequest, what a host sends to have an artifact verified:
//    1 version (0 or 1)   2 network id (0: no expectation)   3 parameter set (0, 1 or 19; 0: none)
//    4 CRS id (Fixed32Value, optional)   10 the TransferTxArtifact (required)
//   20 statement word (64-bit)           21 verifier context (bytes)
// The reader follows the library's wire rules (proto_wire/wire.h) and reads the artifact with
// decode_transfer_tx_artifact as it comes, so an invalid artifact fails the whole request. Pure;
// safe on any thread.

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "murokcore/codec/transfer_artifact.h"
#include "murokcore/error/status.h"
#include "murokcore/proto_wire/wire.h"

namespace murok::codec {

struct VerifyTransferTxRequestView {
  TransferTxArtifactView artifact;
  common::Bytes verifier_context;
  std::uint64_t statement_word = 0;
  std::uint32_t version = 0;
  std::uint32_t network_id = 0;
  std::uint32_t parameter_set = 0;
  std::optional<proto_wire::Value32> crs_id;
};

// Errors: -1 for an empty request; -11 for malformed wire data; the CRS id's and the artifact's
// codes unchanged (a later artifact replaces an earlier one, each read in full); after the last
// field -4 for a version above 1 or a parameter set other than 0, 1 and 19, then -1 without an
// artifact.
Expected<VerifyTransferTxRequestView> decode_verify_transfer_tx_request(common::ByteSpan request);
// The same into a caller's view, overwritten whole; the space its byte strings held is used again
// (read_transfer_tx_artifact). On failure the view holds what was read so far.
MurokErrorCode read_verify_transfer_tx_request(common::ByteSpan request, VerifyTransferTxRequestView& out);

}  // namespace murok::codec
