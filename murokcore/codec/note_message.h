#pragma once
// EncryptedOutputNote, the message that carries one output of a private transfer:
//   1 asset id (Fixed32Value)    2 output commitment (Commitment)    6 scheme (varint, 32-bit)
//   7 KEM ciphertext             8 sealed payload                    9 note-encryption context
// Scheme 1 is ML-KEM-768 with ChaCha20-Poly1305 (field 7 the 1,088-byte ciphertext, field 8 the
// AEAD ciphertext); scheme 100 is the development mirror (no field 7, field 8 a 32-byte digest of
// the public values). The generation pipeline writes notes and the verification pipeline rebuilds
// them byte for byte, so the writers' field order is part of the format. Pure functions.

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::codec {

inline constexpr std::uint32_t kNoteSchemeMlKem768 = 1;
inline constexpr std::uint32_t kNoteSchemeDevMirror = 100;

// Fields 1, 2, 6 = 1, 7, 8, 9 in this order, each written also when empty; checks nothing (the
// lengths are the caller's).
common::Bytes encode_encrypted_output_note_ml_kem(std::span<const std::uint8_t, 32> asset_id,
                                                  common::ByteSpan commitment, common::ByteSpan kem_ciphertext,
                                                  common::ByteSpan sealed_payload, common::ByteSpan context);

// Fields 1, 2, 6 = 100, 8 = digest32("dev-mirror-output-note-payload", [asset id, commitment,
// context]), 9; no field 7.
common::Bytes encode_encrypted_output_note_dev_mirror(std::span<const std::uint8_t, 32> asset_id,
                                                      common::ByteSpan commitment, common::ByteSpan context);

// The envelope of a note, owning its bytes; the scheme's value and the ciphertext's length are not
// checked here.
struct NoteEnvelopeFields {
  common::Bytes kem_ciphertext;  // empty when field 7 is absent
  common::Bytes sealed_payload;
  common::Bytes context;
  std::uint32_t scheme = 0;  // 0 when field 6 is absent
};

// The fields of a note as the tag loop sees them, borrowed from the note: whether a non-empty asset
// id and a commitment were seen (each asset field read as a Fixed32Value, each commitment checked
// with validate_commitment_message, their codes passing through), the last scheme (0 when absent)
// and the last fields 7, 8 and 9 (empty when absent). The readers below and the artifact reader
// apply their own checks to it. -11 for malformed wire data.
struct NoteFieldScan {
  bool asset_present = false;
  bool commitment_seen = false;
  std::uint32_t scheme = 0;
  common::ByteSpan kem_ciphertext;
  common::ByteSpan sealed_payload;
  common::ByteSpan context;
};
Expected<NoteFieldScan> scan_encrypted_output_note(common::ByteSpan note);

// -4 for an empty note, no asset id (or an empty Fixed32Value), no commitment, an empty field 8 or
// a field 9 that is not 32 bytes; the codes of the Fixed32Value and commitment readers pass
// through (every field-2 entry is checked); -11 for malformed wire data.
Expected<NoteEnvelopeFields> decode_encrypted_output_note_envelope(common::ByteSpan note);

// The last field 6 (low 32 bits), 0 when there is none or the note is empty; -11 for malformed wire
// data.
Expected<std::uint32_t> encrypted_output_note_scheme(common::ByteSpan note);

// The last field 2 decoded as a vector of two polynomials (its codes pass through); -4 for an empty
// note or no field 2.
Expected<lattice::PolyVec<2>> decode_encrypted_output_note_commitment_polyvec2(common::ByteSpan note);

}  // namespace murok::codec
