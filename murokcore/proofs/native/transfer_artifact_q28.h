#pragma once
// The Q28 v8 native transfer artifact: a transfer's public inputs and proof as one byte string,
// which peers and stored transactions depend on byte for byte. Integers are little-endian, fields
// follow each other without gaps, a digest is 32 raw bytes, a polynomial is the 900-byte Q28 form
// and a rank-2 vector two of them, both in the coefficient domain.
//
//   tag "MKNTRV6Q28V8" and a zero byte (13)   network_id u32, statement_word u64, asset_id,
//   action_commitment, fee u64                membership statement (5,560)
//   u64 L, the range statement's Q28 v8 form (L bytes)
//   u32 count, output commitments (1,800 each)    u32 count, output notes (28 bytes and more each)
//   u64 length, extra_public_data             membership proof (10,960)
//   u64 L, the range proof's Q28 v8 form      u32 count, consistency proofs (328 each)
//   transcript_digest, profile_digest         (the end)
//
// Membership statement: ring_root, action_commitment, nullifier, linking_tag, masked_anchor,
// anchor_base, same_witness_seed, notes_digest. Membership proof: u32 layer count (always 6), six
// layers (left, right, folded digest, challenge seed), final_commitment, final_opening,
// fold_transcript_digest, w_same, w_linking, z_secret, z_anchor_blinding (one polynomial of either
// domain), six path digests, hidden_inclusion_digest, transcript_digest. Output note: u32 version,
// then the KEM ciphertext, the AEAD ciphertext and the context, each after its u64 length.
// Consistency proof: u64 output_index, then its ten digests in field order.
//
// Readers return -1 (MUROK_MP_ERR_INVALID_ARG) when the bytes end early, or a length or count runs
// past them; -4 (MUROK_MP_ERR_DOMAIN) for a wrong tag, bytes left after profile_digest, a layer
// count other than 6, a polynomial outside the Q28 form or a vector member not in the coefficient
// domain, and a KEM ciphertext that is not 1,088 bytes (the note type holds exactly one ML-KEM-768
// ciphertext); the range codecs' codes pass through. A count is believed only as far as the
// remaining bytes can hold that many elements at their smallest size, and is refused (-1) before
// anything is reserved for it. Counts of commitments, notes and consistency proofs are read
// independently: their agreement is the verifier's check.
//
// Writers append to a caller-owned buffer and fail only for a polynomial that cannot be written
// (-4) or with a range encoder's code; the artifact encoder then returns nothing of its partial
// buffer. Pure functions; a cursor belongs to one decode on one thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/native/log_membership.h"
#include "murokcore/proofs/native/range_q28_codec.h"
#include "murokcore/proofs/native/transfer_proof.h"

namespace murok::proofs::native {

inline constexpr std::string_view kTransferArtifactTagV8{"MKNTRV6Q28V8\0", 13};
inline constexpr std::size_t kQ28PolyVec2Size = 2 * kQ28PolySize;  // 1800
inline constexpr std::size_t kMembershipPublicQ28Size = 3 * 32 + 3 * kQ28PolyVec2Size + 2 * 32;
inline constexpr std::size_t kMembershipProofQ28Size =
    4 + kFoldLevels * 4 * 32 + 2 * kQ28PolyVec2Size + 32 + 3 * kQ28PolyVec2Size + kQ28PolySize + kFoldLevels * 32 +
    2 * 32;
inline constexpr std::size_t kOutputNoteQ28MinSize = 4 + 3 * 8;
inline constexpr std::size_t kOutputNoteConsistencyQ28Size = 8 + 10 * 32;
inline constexpr std::size_t kTransferArtifactHeaderSize = 13 + 4 + 8 + 32 + 32 + 8;
static_assert(kMembershipPublicQ28Size == 5560 && kMembershipProofQ28Size == 10960 && kOutputNoteQ28MinSize == 28 &&
              kOutputNoteConsistencyQ28Size == 328 && kTransferArtifactHeaderSize == 97);

// The reading position over an artifact: the range codec's cursor (u32, u64, digest, poly,
// polyvec<K>, read_all) with the artifact's own reads added. Its bytes are borrowed.
class TransferQ28Cursor : public RangeQ28Cursor {
 public:
  explicit TransferQ28Cursor(common::ByteSpan bytes) : RangeQ28Cursor(bytes) {}

  // tag.size() bytes that must equal `tag`: -1 when fewer remain, -4 when they differ.
  [[nodiscard]] MurokErrorCode expect_tag(std::string_view tag);
  // The next n raw bytes, borrowed.
  Expected<common::ByteSpan> take(std::size_t n) { return RangeQ28Cursor::bytes(n); }
  // A u64 length, then that many bytes, borrowed: -1 when the length runs past the end.
  Expected<common::ByteSpan> bytes();
  // A u32 element count that the remaining bytes can hold at `min_element_size` bytes an element;
  // -1 otherwise. REQUIRES: min_element_size > 0.
  Expected<std::uint32_t> count(std::size_t min_element_size);
  Expected<PolyVec<2>> polyvec() { return RangeQ28Cursor::polyvec<2>(); }
};

// ---- writers ----------------------------------------------------------------------------------

// u64 length, then the bytes.
void append_bytes_q28_v8(common::Bytes& out, common::ByteSpan bytes);
void append_output_note_q28_v8(common::Bytes& out, const EncryptedNoteEnvelope& note);
void append_output_note_consistency_q28_v8(common::Bytes& out, const OutputNoteConsistencyProofV1& proof);
// -4 for a vector or polynomial outside the form, leaving what was appended before it.
[[nodiscard]] MurokErrorCode append_membership_public_q28_v8(common::Bytes& out, const LogMembershipPublicV3& statement);
[[nodiscard]] MurokErrorCode append_membership_proof_q28_v8(common::Bytes& out, const LogMembershipProofV3& proof);

// The whole artifact; -4 for a polynomial that cannot be written, or a range encoder's code.
Expected<common::Bytes> encode_native_transfer_artifact_q28_v8(const NativeTransferPublicInputsV6& public_inputs,
                                                               const NativeTransferProofV6& proof);
// The same into `out`, overwritten whole, whose space serves again: a generator that keeps one buffer
// writes the megabytes of each artifact into memory it has already touched. On failure `out` holds
// what was written before the failing element.
[[nodiscard]] MurokErrorCode write_native_transfer_artifact_q28_v8(const NativeTransferPublicInputsV6& public_inputs,
                                                                   const NativeTransferProofV6& proof,
                                                                   common::Bytes& out);

// ---- readers ----------------------------------------------------------------------------------

Expected<LogMembershipPublicV3> decode_membership_public_q28_v8(TransferQ28Cursor& cursor);
// z_anchor_blinding is taken with either domain (the membership verifier refuses domain 1).
Expected<LogMembershipProofV3> decode_membership_proof_q28_v8(TransferQ28Cursor& cursor);
Expected<EncryptedNoteEnvelope> decode_output_note_q28_v8(TransferQ28Cursor& cursor);
Expected<OutputNoteConsistencyProofV1> decode_output_note_consistency_q28_v8(TransferQ28Cursor& cursor);

struct NativeTransferArtifactV6 {
  NativeTransferPublicInputsV6 public_inputs;
  NativeTransferProofV6 proof;
};
// The whole artifact, which must end exactly after profile_digest.
Expected<NativeTransferArtifactV6> decode_native_transfer_artifact_q28_v8(common::ByteSpan artifact);
// The same into a caller's record, which holds what was read so far when the read fails. A record
// used again is overwritten whole, and the space of its lists is used again: a verifier that reads
// one artifact after another into one record allocates nothing after the first.
MurokErrorCode read_native_transfer_artifact_q28_v8(common::ByteSpan artifact, NativeTransferArtifactV6& out);

}  // namespace murok::proofs::native
