#pragma once
// Verification of a transfer artifact sent in a VerifyTransferTxRequest: is it a valid production
// transfer under the bound CRS? The checks run in a fixed order and the first failure decides:
// the request's expectations (network, parameter set, CRS id), the proof system, the bound CRS,
// the production note and binding policy, then the native proof with a byte-for-byte
// reconstruction of every public field from it, and last the artifact digest.
//
// Pure apart from one copy of the CRS binding per call; any number of verifications may run at
// once on any threads.

#include <cstdint>

#include "common/bytes.h"
#include "murokcore/codec/transfer_artifact.h"
#include "murokcore/error/status.h"
#include "murokcore/ffi/crs_binding.h"

namespace murok::ffi {

struct TransferVerification {
  MurokErrorCode code = MUROK_MP_ERR_INVALID_STATE;  // MUROK_OK exactly for a valid artifact
  common::Bytes response;                           // a VerifyTransferResponse
};

// The whole verification of a request's bytes against the CRS bound in `crs` (the process's binding
// unless a test gives another); the response carries status, text and the valid flag (codes,
// statuses and texts in the table of transfer_verification.cpp). The request and its native proof
// are read into records that the calling thread keeps, and uses again, for its next verification.
[[nodiscard]] TransferVerification verify_transfer_tx(common::ByteSpan request,
                                                      const CrsBindingSlot& crs = global_crs_binding());

// The native proof of a decoded artifact against the artifact's own public fields; `preimage` is
// the artifact's public preimage. In order: no native proof (-2); the compact proof's public
// binding (its code); the Q28 v8 reader (-1 when truncated, -4 for a wrong tag, trailing bytes or a
// malformed part); not exactly one ring and one linking tag (-2); the ring's leaves (the reader's
// code, -4 for other than 64); the proof against the ring (its code); then, each -2: network id,
// statement word, fee, input and output counts against the header and the number of notes; the
// extra public data; the header's asset id (when given) against the statement's and the range
// statement's; the 32-byte action commitment; the ring root; the linking tag message; and every
// note rebuilt from the statement byte for byte.
// The native proof is read into a record the calling thread keeps for its next verification.
[[nodiscard]] MurokErrorCode verify_native_wire_against_artifact(const codec::TransferTxArtifactView& artifact,
                                                                 const proofs::PreimagePieces& preimage);

}  // namespace murok::ffi
