#pragma once
// The answers of the two transfer operations. Both begin with the StatusMessage fields (1 status
// value, 2 text, left out when empty):
//   TransferProofGenResponse  then 10: the TransferTxArtifact, written only when one is given;
//   VerifyTransferResponse    then 3: the valid flag as one varint byte, 0 or 1, always written.
// The status is written also when it is 0. Writers cannot fail. Pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/codec/transfer_artifact.h"

namespace murok::codec {

common::Bytes encode_transfer_proof_response(std::uint32_t status, std::string_view text,
                                             std::optional<common::ByteSpan> artifact);
// The same with an artifact written from its fields into `out`, which is overwritten and whose space
// serves again: a generator writes each artifact's megabytes once, into memory it has touched before.
void write_transfer_proof_response(std::uint32_t status, std::string_view text, const TransferTxArtifactView& artifact,
                                   common::Bytes& out);

common::Bytes encode_verify_transfer_response(std::uint32_t status, std::string_view text, bool valid);

}  // namespace murok::codec
