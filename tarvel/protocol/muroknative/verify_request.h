#pragma once
// What crosses to the proof library when the chain has an artifact verified: the public input hash,
// the `VerifyTransferTxRequest` bytes, and the decoded `VerifyTransferTxResponse`.

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/domain_hash.h"

namespace tarvel::muroknative {

// hash_murok_domain of "tarvel:murok:cr5o-public-input-preimage:v1" and the public preimage. It does
// not depend on the compact proof or the artifact digest.
Hash32 murok_artifact_public_input_hash(const MurokArtifactSummary& summary);

// One length-delimited field 1 holding `data`.
common::Bytes proto_bytes_value(common::ByteSpan data);

// The request: version 1, then network id, parameter set, CRS id (as a Fixed32Value), the whole
// artifact, header value 5 and the verifier context, each optional one only when set.
// REQUIRES: `summary` was read from `artifact`.
common::Bytes build_murok_verify_transfer_request(common::ByteSpan artifact, common::ByteSpan verifier_context,
                                                  const MurokArtifactSummary& summary);

struct MurokVerifyResponse {
  std::uint32_t status = 0;  // 1 when the artifact is valid
  bool valid = false;
  std::string message;
};

// Fields 1 (status, low 32 bits), 2 (message) and 3 (valid flag); the last occurrence of each counts,
// wire types are not checked (a mismatch reads as 0 or empty), other fields are skipped.
// Only errors of the field reader are returned. The caller accepts only status 1 with valid true.
common::Result<MurokVerifyResponse> parse_murok_verify_transfer_response(common::ByteSpan response);

}  // namespace tarvel::muroknative
