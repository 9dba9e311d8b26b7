#pragma once
// Test support: the parts of a structurally valid TransferTxArtifact (one input, two ML-KEM outputs,
// placeholder proofs), for the tests of the artifact and verification-request readers.

#include <array>
#include <cstdint>

#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/transfer_artifact.h"
#include "murokcore/proto_wire/message_builder.h"

namespace murok::codec::testing {

using common::Bytes;
using proto_wire::MessageBuilder;

inline Bytes header(std::uint32_t inputs = 1, std::uint32_t outputs = 2, std::uint32_t proof_system = 1,
                    std::uint32_t parameter_set = 19) {
  return MessageBuilder()
      .varint(1, 1)
      .varint(2, 7)
      .varint(3, parameter_set)
      .varint(6, 64)
      .varint(7, inputs)
      .varint(8, outputs)
      .varint(10, 10)
      .varint(11, proof_system);
}

inline Bytes ring() { return encode_ring_commitment_set_from_seed(common::as_bytes("ring"), false, 0, std::nullopt); }
inline Bytes linking_tag() { return MessageBuilder().bytes(1, encode_encoded_polyvec2_from_digest(common::as_bytes("tag"))); }
inline Bytes ml_kem_note(std::size_t kem_bytes = 1088) {
  std::array<std::uint8_t, 32> asset;
  asset.fill(0xA1);
  return encode_encrypted_output_note_ml_kem(asset, encode_commitment_from_digest(common::as_bytes("out")),
                                             Bytes(kem_bytes, 0xC1), Bytes(40, 0x5E), Bytes(32, 0xC7));
}

// A structurally valid artifact of one input and two ML-KEM outputs, without a size profile.
inline TransferTxArtifactView sample_view() {
  TransferTxArtifactView v;
  v.header_raw = header();
  v.rings = {ring()};
  v.linking_tags = {linking_tag()};
  v.outputs = {ml_kem_note(), ml_kem_note()};
  v.fee_block = proto_wire::encode_fee_block(10, {}, true);
  v.compact_proof = Bytes(144, 0xCB);
  v.native_proof = Bytes(300, 0x4E);
  v.extra_public_data = Bytes{'x', 'y'};
  v.action_commitment = Bytes(32, 0xAC);
  v.artifact_digest = Bytes(32, 0xD1);
  return v;
}

}  // namespace murok::codec::testing
