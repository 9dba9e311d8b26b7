#pragma once
// Readers of an output's encrypted note (the library's EncryptedOutputNote message) and of the
// opened note payload:
//
//   offset  size  field
//   0       18    "MurokNotePayloadV1"
//   18      32    asset id
//   50      8     value, u64 LE
//   58      8     a = commitment length, u64 LE (at least 1)
//   66      a     commitment
//   66+a    8     b = memo length, u64 LE
//   74+a    b     memo (the destination binding, holding the witness envelope)
//
// Bytes after the memo are ignored. Lengths are compared with what remains, never added, so no
// declared length can overflow or drive an allocation. Pure functions; results are copies.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace tarvel::wallet {

inline constexpr std::string_view kNotePayloadMagic = "MurokNotePayloadV1";
inline constexpr std::size_t kKemCiphertextBytes = 1088;

struct MurokEncryptedOutputNote {
  std::array<std::uint8_t, 32> asset_id{};
  common::Bytes raw_commitment;  // field 2
  std::uint64_t scheme = 0;      // field 6; 1 = ML-KEM-768 with AEAD
  common::Bytes kem_ciphertext;  // field 7, 1088 bytes
  common::Bytes ciphertext;      // field 8
  common::Bytes context;         // field 9
  common::Bytes raw;             // the whole message as given
};

// Errors: the protobuf reader's; "bad murok encrypted output note" (asset id not 32 bytes, a
// required field missing, scheme other than 1, KEM ciphertext not 1088 bytes).
[[nodiscard]] common::Result<MurokEncryptedOutputNote> parse_murok_encrypted_output_note(common::ByteSpan note);

struct MurokNotePayload {
  std::array<std::uint8_t, 32> asset_id{};
  std::uint64_t value = 0;
  common::Bytes commitment;
  common::WipedBytes memo;
  common::WipedBytes spend_secret;
  common::WipedBytes same_witness_seed;
  common::WipedBytes masking_seed;
};

// Errors: "bad murok note plaintext" (short, wrong prefix, commitment length 0, a length beyond
// the payload), "bad murok v3 witness envelope" (no well-formed envelope in the memo).
[[nodiscard]] common::Result<MurokNotePayload> decode_murok_note_payload(common::ByteSpan payload);

}  // namespace tarvel::wallet
