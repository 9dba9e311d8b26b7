/*
 * Writes and reads the encrypted output note, a message that carries an asset id, a commitment, a
 * scheme number, a sealed payload and a context. Two encoders share the leading fields and differ
 * in the rest: the ML-KEM form adds a KEM ciphertext, and the dev-mirror form puts a digest where
 * the payload goes. On the reading side, a scan gathers the fields and the envelope decoder then
 * decides whether the required ones are there. Two narrower readers fetch only the scheme or only
 * the commitment.
 */
#include "murokcore/codec/note_message.h"

#include "common/protowire.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/proofs/compact_proof.h"
#include "murokcore/proto_wire/wire.h"

namespace murok::codec {
namespace {

using common::protowire::wire_push_bytes_field;
using common::protowire::wire_push_varint_field;
using proto_wire::Field;

// Encoders and readers share these numbers, so changing one leaves notes already written
// unreadable.
constexpr std::uint32_t kAssetIdField = 1;
constexpr std::uint32_t kCommitmentField = 2;
constexpr std::uint32_t kSchemeField = 6;
constexpr std::uint32_t kKemCiphertextField = 7;
constexpr std::uint32_t kSealedPayloadField = 8;
constexpr std::uint32_t kContextField = 9;
constexpr std::size_t kContextSize = 32;

// The label is an input of the digest, so changing its text changes the payload of each dev-mirror
// note.
constexpr std::string_view kDevMirrorDigestLabel = "dev-mirror-output-note-payload";

// Fields 1, 2 and 6, which both schemes begin with.
common::ByteWriter note_head(std::span<const std::uint8_t, 32> asset_id, common::ByteSpan commitment,
                             std::uint32_t scheme, std::size_t rest) {
  common::ByteWriter out(36 + commitment.size() + 12 + rest);
  wire_push_bytes_field(out, kAssetIdField, proto_wire::encode_asset_id(asset_id));
  wire_push_bytes_field(out, kCommitmentField, commitment);
  wire_push_varint_field(out, kSchemeField, scheme);
  return out;
}

}  // namespace

// Sizes are not checked here: an empty sealed payload, or a context of other than 32 bytes, gives
// a note that decode_encrypted_output_note_envelope refuses.
common::Bytes encode_encrypted_output_note_ml_kem(std::span<const std::uint8_t, 32> asset_id,
                                                  common::ByteSpan commitment, common::ByteSpan kem_ciphertext,
                                                  common::ByteSpan sealed_payload, common::ByteSpan context) {
  common::ByteWriter out = note_head(asset_id, commitment, kNoteSchemeMlKem768,
                                     kem_ciphertext.size() + sealed_payload.size() + context.size() + 16);
  wire_push_bytes_field(out, kKemCiphertextField, kem_ciphertext);
  wire_push_bytes_field(out, kSealedPayloadField, sealed_payload);
  wire_push_bytes_field(out, kContextField, context);
  return out.take();
}

common::Bytes encode_encrypted_output_note_dev_mirror(std::span<const std::uint8_t, 32> asset_id,
                                                      common::ByteSpan commitment, common::ByteSpan context) {
  // The payload depends only on the label, asset id, commitment and context, so equal inputs give
  // equal notes. No field 7 is written.
  const proofs::Digest digest = proofs::digest32(kDevMirrorDigestLabel, {asset_id, commitment, context});
  common::ByteWriter out = note_head(asset_id, commitment, kNoteSchemeDevMirror, digest.size() + context.size() + 8);
  wire_push_bytes_field(out, kSealedPayloadField, digest);
  wire_push_bytes_field(out, kContextField, context);
  return out.take();
}

Expected<NoteFieldScan> scan_encrypted_output_note(common::ByteSpan note) {
  NoteFieldScan scan;
  const MurokErrorCode rc = proto_wire::for_each_field(note, [&](const Field& f) -> MurokErrorCode {
    // Number and wire type must both match: a scheme sent as bytes, or an unknown field, falls
    // through every branch and is ignored.
    if (f.is_bytes(kAssetIdField)) {
      auto asset = proto_wire::decode_fixed_32_value(f.bytes);
      if (!asset) return asset.error();
      // The last asset field decides, so a full id followed by an empty value leaves the asset
      // absent. The commitment flag below, once set, stays set.
      scan.asset_present = asset->has_value();
    } else if (f.is_bytes(kCommitmentField)) {
      if (MurokErrorCode valid = validate_commitment_message(f.bytes); valid != MUROK_OK) return valid;
      scan.commitment_seen = true;
    } else if (f.is_varint(kSchemeField)) {
      scan.scheme = std::uint32_t(f.varint);
    } else if (f.is_bytes(kKemCiphertextField)) {
      scan.kem_ciphertext = f.bytes;
    } else if (f.is_bytes(kSealedPayloadField)) {
      scan.sealed_payload = f.bytes;
    } else if (f.is_bytes(kContextField)) {
      scan.context = f.bytes;
    }
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return scan;
}

Expected<NoteEnvelopeFields> decode_encrypted_output_note_envelope(common::ByteSpan note) {
  if (note.empty()) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  auto scan = scan_encrypted_output_note(note);
  if (!scan) return std::unexpected(scan.error());
  // Scheme and KEM ciphertext take no part in this test, because a dev-mirror note has no field 7
  // and must still pass.
  if (!scan->asset_present || !scan->commitment_seen || scan->sealed_payload.empty() ||
      scan->context.size() != kContextSize) {
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  }
  NoteEnvelopeFields fields;
  fields.kem_ciphertext.assign(scan->kem_ciphertext.begin(), scan->kem_ciphertext.end());
  fields.sealed_payload.assign(scan->sealed_payload.begin(), scan->sealed_payload.end());
  fields.context.assign(scan->context.begin(), scan->context.end());
  fields.scheme = scan->scheme;
  return fields;
}

Expected<std::uint32_t> encrypted_output_note_scheme(common::ByteSpan note) {
  // A note without field 6 reports 0, and the last of several wins. Asset id and commitment are
  // not examined, so a scheme can be returned for a note the envelope decoder refuses.
  std::uint32_t scheme = 0;
  const MurokErrorCode rc = proto_wire::for_each_field(note, [&](const Field& f) -> MurokErrorCode {
    if (f.is_varint(kSchemeField)) scheme = std::uint32_t(f.varint);
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return scheme;
}

Expected<lattice::PolyVec<2>> decode_encrypted_output_note_commitment_polyvec2(common::ByteSpan note) {
  return proto_wire::decode_last_bytes_field(note, kCommitmentField, decode_commitment_polyvec2_message);
}

}  // namespace murok::codec
