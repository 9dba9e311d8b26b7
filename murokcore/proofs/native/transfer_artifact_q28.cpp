/*
 * Turns a transfer's public inputs and proof into one byte string and reads that string back.
 * Writing runs front to back into a single buffer: tag, scalars, membership public part, range
 * public part, commitments, notes, extra data, then the proof parts and two closing digests.
 * Reading moves one cursor over the same sequence, so a change to a writer needs the same change
 * in its reader. The first error code ends either direction and is handed up. Nothing here
 * verifies a proof or compares a digest with its contents.
 */
#include "murokcore/proofs/native/transfer_artifact_q28.h"

#include <algorithm>
#include <utility>

#include "murokcore/proofs/native/hidden_amount_proof_q28.h"
#include "murokcore/proofs/native/hidden_range_q28.h"

namespace murok::proofs::native {
namespace {

void append_raw(common::Bytes& out, common::ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// At least the size of the artifact's encoding: every fixed-size part at its size, every amount proof
// at the size of the explicit form, the notes and extra data at theirs, and room for the tags, counts
// and lengths. The encoder writes into a buffer of this capacity, so the megabytes are written once
// instead of copied at every doubling of a growing list.
std::size_t encoded_size_bound(const NativeTransferPublicInputsV6& pub, const NativeTransferProofV6& proof) {
  constexpr std::size_t kFramingRoom = 4096;  // tags, counts, lengths and the closing digests
  const NativeRangeIpaMlweHiddenProofV5& range = proof.range_proof;
  std::size_t size = kFramingRoom + kMembershipPublicQ28Size + kMembershipProofQ28Size + kZeroOpeningQ28Size +
                     pub.range_public.commitments.size() * kAmountCommitmentQ28Size +
                     (range.input_proofs.size() + range.output_proofs.size() + 1) * kAmountProofQ28Size +
                     pub.output_commitments.size() * kQ28PolyVec2Size +
                     proof.note_consistency.size() * kOutputNoteConsistencyQ28Size + pub.extra_public_data.size();
  for (const EncryptedNoteEnvelope& note : pub.output_notes)
    size += kOutputNoteQ28MinSize + note.kem_ciphertext.size() + note.aead_ciphertext.size() + note.context.size();
  // The result is used just for reserve(), so a figure that is too low costs a reallocation and
  // never changes the bytes written.
  return size;
}

// Reserves the u64 length, lets `encode` append the element, then writes its length in place. The
// element is encoded straight into `out` (a range proof runs to megabytes).
template <typename Encode>
MurokErrorCode append_length_prefixed(common::Bytes& out, Encode&& encode) {
  // Kept as an offset, not a pointer, because `encode` may grow `out` and move its storage.
  const std::size_t length_at = out.size();
  append_u64_v8(out, 0);
  // On failure the zero placeholder and whatever `encode` appended stay in `out`; the caller has
  // to give up the whole buffer.
  if (MurokErrorCode rc = std::forward<Encode>(encode)(out); rc != MUROK_OK) return rc;
  // The 8 bytes of the length itself are not counted: with length_at 100 and a final size of 350,
  // the stored value is 242.
  common::store_le64(out.data() + length_at, out.size() - length_at - 8);
  return MUROK_OK;
}

// A u32 count, checked against the remaining bytes at `min_element_size` an element, then that many
// elements read with `decode` into `out`. An element takes more memory than its smallest encoding (a
// note holds a whole KEM ciphertext however short its encoding), so the list reserves no more than
// the remaining bytes would fill and grows as elements actually arrive.
template <typename T, typename Decode>
MurokErrorCode decode_list(TransferQ28Cursor& cursor, std::size_t min_element_size, Decode&& decode,
                           std::vector<T>& out) {
  Expected<std::uint32_t> n = cursor.count(min_element_size);
  if (!n) return n.error();
  out.clear();
  // The claimed count alone does not set the allocation: with 1000 bytes remaining and a 400-byte
  // T, at most 2 elements are reserved even if the count says 30.
  out.reserve(std::min<std::size_t>(*n, cursor.remaining() / sizeof(T)));
  for (std::uint32_t i = 0; i < *n; ++i) {
    Expected<T> element = decode(cursor);
    // Elements decoded before the failing one stay in `out`, so its contents mean something only
    // when MUROK_OK is returned.
    if (!element) return element.error();
    out.push_back(std::move(*element));
  }
  return MUROK_OK;
}

// Copies the bytes out of the artifact, replacing what the field held, so the decoded value does
// not depend on the input buffer staying alive. A zero length gives an empty field.
template <typename Bytes>
MurokErrorCode read_prefixed_into(TransferQ28Cursor& cursor, Bytes& out) {
  Expected<common::ByteSpan> bytes = cursor.bytes();
  if (!bytes) return bytes.error();
  out.assign(bytes->begin(), bytes->end());
  return MUROK_OK;
}

// Wraps the member function as a free function, since decode_list calls its decoder as
// decode(cursor).
Expected<PolyVec<2>> read_polyvec(TransferQ28Cursor& cursor) { return cursor.polyvec(); }

// Moves a decoded value into `field`; the code when there is none.
template <typename T>
MurokErrorCode take(Expected<T>&& decoded, T& field) {
  // On an error `field` keeps its former value.
  if (!decoded) return decoded.error();
  field = std::move(*decoded);
  return MUROK_OK;
}

// A u64 length, then the range proof read in place from exactly that many bytes.
MurokErrorCode read_prefixed_range_proof(TransferQ28Cursor& cursor, NativeRangeIpaMlweHiddenProofV5& proof) {
  // The proof is filled through the reference instead of being returned in an Expected, which
  // avoids building a second large object and moving it. The outer cursor is already past the
  // whole element here, whatever the inner reader consumes.
  Expected<common::ByteSpan> bytes = cursor.bytes();
  if (!bytes) return bytes.error();
  return read_native_range_ipa_mlwe_hidden_proof_q28_v8(*bytes, proof);
}

// A u64 length, then an element that `decode` reads from exactly that many bytes.
template <typename T, typename Decode>
MurokErrorCode decode_prefixed(TransferQ28Cursor& cursor, Decode&& decode, T& field) {
  // Unlike the decoders given to decode_list, `decode` receives a byte span and not the cursor, so
  // it cannot read into the element that follows.
  Expected<common::ByteSpan> bytes = cursor.bytes();
  if (!bytes) return bytes.error();
  return take(decode(*bytes), field);
}

}  // namespace

// ---- cursor -----------------------------------------------------------------------------------

MurokErrorCode TransferQ28Cursor::expect_tag(std::string_view tag) {
  // This is the cursor's own one-argument take(), not the helper above. The tag carries no length,
  // so the expected tag decides how many bytes are read; too few bytes give take()'s error, and
  // different bytes give MUROK_MP_ERR_DOMAIN.
  Expected<common::ByteSpan> bytes = take(tag.size());
  if (!bytes) return bytes.error();
  return std::ranges::equal(*bytes, common::as_bytes(tag)) ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

// Reads a u64 length and returns a view of that many bytes in the input, not a copy; the view is
// valid as long as the input buffer is.
Expected<common::ByteSpan> TransferQ28Cursor::bytes() {
  Expected<std::uint64_t> length = u64();
  if (!length) return std::unexpected(length.error());
  // Compared as 64 bits before the cast below. Where size_t has 32 bits, a length of 2^32 + 8
  // would otherwise shrink to 8 and pass. remaining() no longer includes the length field, and a
  // length equal to it is accepted.
  if (*length > remaining()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  return take(static_cast<std::size_t>(*length));
}

// REQUIRES: min_element_size > 0, as it is a divisor.
Expected<std::uint32_t> TransferQ28Cursor::count(std::size_t min_element_size) {
  Expected<std::uint32_t> n = u32();
  if (!n) return n;
  // Dividing avoids the overflow that n * min_element_size could have. With 100 bytes left and a
  // minimum of 28, counts up to 3 pass and 4 is refused before anything is allocated.
  if (*n > remaining() / min_element_size) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  return n;
}

// ---- writers ----------------------------------------------------------------------------------

void append_bytes_q28_v8(common::Bytes& out, common::ByteSpan bytes) {
  // The length is written even for an empty span, so the reader always finds 8 bytes to parse.
  append_u64_v8(out, bytes.size());
  append_raw(out, bytes);
}

// Each of the three byte strings has its own length, so the boundary between ciphertext and
// context cannot shift. The KEM ciphertext has a fixed size but is prefixed too, and the reader
// checks that length.
void append_output_note_q28_v8(common::Bytes& out, const EncryptedNoteEnvelope& note) {
  append_u32_v8(out, note.version);
  append_bytes_q28_v8(out, note.kem_ciphertext);
  append_bytes_q28_v8(out, note.aead_ciphertext);
  append_bytes_q28_v8(out, note.context);
}

// The field order is the wire format and must stay equal to the read_all() list in
// decode_output_note_consistency_q28_v8.
void append_output_note_consistency_q28_v8(common::Bytes& out, const OutputNoteConsistencyProofV1& p) {
  (void)append_fields_q28_v8(out, p.output_index, p.asset_id, p.commitment_digest, p.amount_commitment_digest,
                             p.note_amount_digest, p.same_amount_binding, p.encryption_context, p.envelope_digest,
                             p.payload_digest, p.opening_binding, p.consistency_digest);  // digests cannot fail
}

// The code from append_fields_q28_v8 is passed on here, not dropped as in the note consistency
// writer. The order pairs with decode_membership_public_q28_v8.
MurokErrorCode append_membership_public_q28_v8(common::Bytes& out, const LogMembershipPublicV3& s) {
  return append_fields_q28_v8(out, s.ring_root, s.action_commitment, s.nullifier, s.linking_tag, s.masked_anchor,
                              s.anchor_base, s.same_witness_seed, s.notes_digest);
}

// The level count is a constant, yet it is written so that the reader can refuse a proof made for
// a different number of levels.
MurokErrorCode append_membership_proof_q28_v8(common::Bytes& out, const LogMembershipProofV3& p) {
  append_u32_v8(out, kFoldLevels);
  for (const FoldLayerV3& layer : p.fold.layers)
    (void)append_fields_q28_v8(out, layer.left_digest, layer.right_digest, layer.folded_digest,
                               layer.challenge_seed);  // digests cannot fail
  MurokErrorCode rc = append_fields_q28_v8(out, p.fold.final_commitment, p.fold.final_opening,
                                           p.fold.fold_transcript_digest, p.w_same, p.w_linking, p.z_secret);
  // The second append runs only if the first group succeeded, so rc holds the earliest error.
  if (rc != MUROK_OK || (rc = append_poly_q28_v8(out, p.z_anchor_blinding)) != MUROK_OK) return rc;
  // No count precedes the path digests; the reader takes as many as its own LogMembershipProofV3
  // holds.
  for (const Digest& d : p.path_digests) append_digest_v8(out, d);
  append_digest_v8(out, p.hidden_inclusion_digest);
  append_digest_v8(out, p.transcript_digest);
  return MUROK_OK;
}

Expected<common::Bytes> encode_native_transfer_artifact_q28_v8(const NativeTransferPublicInputsV6& pub,
                                                               const NativeTransferProofV6& proof) {
  // A failed write leaves a partial encoding in this local buffer, which is dropped, so the caller
  // gets a complete artifact or an error code.
  common::Bytes out;
  if (MurokErrorCode rc = write_native_transfer_artifact_q28_v8(pub, proof, out); rc != MUROK_OK) {
    return std::unexpected(rc);
  }
  return out;
}

// Replaces the contents of `out`. On an error `out` holds an incomplete encoding that must not be
// used. `out` must not be a buffer inside `pub` or `proof`, such as extra_public_data, because it
// is cleared before they are read.
MurokErrorCode write_native_transfer_artifact_q28_v8(const NativeTransferPublicInputsV6& pub,
                                                     const NativeTransferProofV6& proof, common::Bytes& out) {
  out.clear();
  out.reserve(encoded_size_bound(pub, proof));
  // Written raw, with no length, to match expect_tag().
  append_raw(out, common::as_bytes(kTransferArtifactTagV8));
  (void)append_fields_q28_v8(out, pub.network_id, pub.statement_word, pub.asset_id, pub.action_commitment,
                             pub.fee);  // scalars cannot fail
  MurokErrorCode rc = append_membership_public_q28_v8(out, pub.membership_public);
  if (rc == MUROK_OK)
    rc = append_length_prefixed(out, [&](common::Bytes& b) {
      // `b` is `out` itself. The length prefix is needed because the matching decoder takes a span
      // and has to be told where the element ends.
      return encode_native_range_ipa_mlwe_hidden_public_q28_v8(b, pub.range_public);
    });
  if (rc != MUROK_OK) return rc;

  append_u32_v8(out, static_cast<std::uint32_t>(pub.output_commitments.size()));
  for (const PolyVec<2>& commitment : pub.output_commitments)
    if ((rc = append_polyvec_q28_v8(out, commitment)) != MUROK_OK) return rc;
  append_u32_v8(out, static_cast<std::uint32_t>(pub.output_notes.size()));
  for (const EncryptedNoteEnvelope& note : pub.output_notes) append_output_note_q28_v8(out, note);
  append_bytes_q28_v8(out, pub.extra_public_data);

  // The proof half starts here, with no marker between it and the extra public data; the length of
  // that data is what separates them.
  if ((rc = append_membership_proof_q28_v8(out, proof.membership_proof)) != MUROK_OK ||
      (rc = append_length_prefixed(out, [&](common::Bytes& b) {
         return encode_native_range_ipa_mlwe_hidden_proof_q28_v8(b, proof.range_proof);
       })) != MUROK_OK)
    return rc;
  append_u32_v8(out, static_cast<std::uint32_t>(proof.note_consistency.size()));
  for (const OutputNoteConsistencyProofV1& c : proof.note_consistency) append_output_note_consistency_q28_v8(out, c);
  // Both digests are copied from the proof as they stand. They are not computed from the bytes
  // written above.
  append_digest_v8(out, proof.transcript_digest);
  append_digest_v8(out, proof.profile_digest);
  return MUROK_OK;
}

// ---- readers ----------------------------------------------------------------------------------

Expected<LogMembershipPublicV3> decode_membership_public_q28_v8(TransferQ28Cursor& cursor) {
  LogMembershipPublicV3 s;
  // Fields are filled strictly in this order, since each read starts where the one before it
  // ended.
  const MurokErrorCode rc = cursor.read_all(s.ring_root, s.action_commitment, s.nullifier, s.linking_tag,
                                            s.masked_anchor, s.anchor_base, s.same_witness_seed, s.notes_digest);
  if (rc != MUROK_OK) return std::unexpected(rc);
  return s;
}

Expected<LogMembershipProofV3> decode_membership_proof_q28_v8(TransferQ28Cursor& cursor) {
  Expected<std::uint32_t> layers = cursor.u32();
  if (!layers) return std::unexpected(layers.error());
  // The layers go into the proof's own fixed set, so any count other than kFoldLevels is refused
  // before a layer is read, even if the bytes would suffice.
  if (*layers != kFoldLevels) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  LogMembershipProofV3 p;
  MurokErrorCode rc = MUROK_OK;
  for (FoldLayerV3& layer : p.fold.layers)
    if ((rc = cursor.read_all(layer.left_digest, layer.right_digest, layer.folded_digest, layer.challenge_seed)) !=
        MUROK_OK)
      return std::unexpected(rc);
  if ((rc = cursor.read_all(p.fold.final_commitment, p.fold.final_opening, p.fold.fold_transcript_digest, p.w_same,
                            p.w_linking, p.z_secret)) != MUROK_OK ||
      (rc = take(cursor.poly(), p.z_anchor_blinding)) != MUROK_OK)
    return std::unexpected(rc);
  // The number of digests comes from the freshly built `p`, not from the input, so the input
  // cannot change the path length.
  for (Digest& d : p.path_digests)
    if ((rc = cursor.read(d)) != MUROK_OK) return std::unexpected(rc);
  if ((rc = cursor.read_all(p.hidden_inclusion_digest, p.transcript_digest)) != MUROK_OK) return std::unexpected(rc);
  return p;
}

Expected<EncryptedNoteEnvelope> decode_output_note_q28_v8(TransferQ28Cursor& cursor) {
  EncryptedNoteEnvelope note;
  Expected<std::uint32_t> version = cursor.u32();
  if (!version) return std::unexpected(version.error());
  note.version = *version;
  Expected<common::ByteSpan> kem = cursor.bytes();
  if (!kem) return std::unexpected(kem.error());
  // The destination has a fixed size and the copy below does no bounds check of its own: a longer
  // input would run past the end, and a shorter one would leave a tail that was never read. The
  // AEAD ciphertext and context may have any length that fits the remaining bytes.
  if (kem->size() != note.kem_ciphertext.size()) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  std::ranges::copy(*kem, note.kem_ciphertext.begin());
  MurokErrorCode rc = read_prefixed_into(cursor, note.aead_ciphertext);
  if (rc == MUROK_OK) rc = read_prefixed_into(cursor, note.context);
  if (rc != MUROK_OK) return std::unexpected(rc);
  return note;
}

Expected<OutputNoteConsistencyProofV1> decode_output_note_consistency_q28_v8(TransferQ28Cursor& cursor) {
  OutputNoteConsistencyProofV1 p;
  const MurokErrorCode rc = cursor.read_all(p.output_index, p.asset_id, p.commitment_digest,
                                            p.amount_commitment_digest, p.note_amount_digest, p.same_amount_binding,
                                            p.encryption_context, p.envelope_digest, p.payload_digest,
                                            p.opening_binding, p.consistency_digest);
  if (rc != MUROK_OK) return std::unexpected(rc);
  return p;
}

// Fills `a` in place. After an error, the fields read before the failure already hold new values,
// so `a` should be used only on MUROK_OK.
MurokErrorCode read_native_transfer_artifact_q28_v8(common::ByteSpan artifact, NativeTransferArtifactV6& a) {
  TransferQ28Cursor cursor(artifact);
  NativeTransferPublicInputsV6& pub = a.public_inputs;
  NativeTransferProofV6& proof = a.proof;
  MurokErrorCode rc = MUROK_OK;
  // The chain relies on || evaluating left to right and stopping at the first true operand: each
  // step needs the cursor where the previous one left it, and rc keeps the code of the step that
  // failed. The steps mirror write_native_transfer_artifact_q28_v8 one for one, so neither list
  // can be reordered alone.
  if ((rc = cursor.expect_tag(kTransferArtifactTagV8)) != MUROK_OK ||
      (rc = cursor.read_all(pub.network_id, pub.statement_word, pub.asset_id, pub.action_commitment, pub.fee)) !=
          MUROK_OK ||
      (rc = take(decode_membership_public_q28_v8(cursor), pub.membership_public)) != MUROK_OK ||
      (rc = decode_prefixed(cursor, decode_native_range_ipa_mlwe_hidden_public_q28_v8, pub.range_public)) != MUROK_OK ||
      (rc = decode_list(cursor, kQ28PolyVec2Size, read_polyvec, pub.output_commitments)) != MUROK_OK ||
      (rc = decode_list(cursor, kOutputNoteQ28MinSize, decode_output_note_q28_v8, pub.output_notes)) != MUROK_OK ||
      (rc = read_prefixed_into(cursor, pub.extra_public_data)) != MUROK_OK ||
      (rc = take(decode_membership_proof_q28_v8(cursor), proof.membership_proof)) != MUROK_OK ||
      (rc = read_prefixed_range_proof(cursor, proof.range_proof)) != MUROK_OK ||
      (rc = decode_list(cursor, kOutputNoteConsistencyQ28Size, decode_output_note_consistency_q28_v8,
                        proof.note_consistency)) != MUROK_OK ||
      (rc = cursor.read_all(proof.transcript_digest, proof.profile_digest)) != MUROK_OK)
    return rc;
  // The artifact must be used up exactly; a single byte after the profile digest gives
  // MUROK_MP_ERR_DOMAIN. Otherwise different byte strings could decode to the same transfer just
  // by their tails.
  return cursor.remaining() == 0 ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

// Same decoding into a fresh object, so a partly filled artifact never reaches the caller.
Expected<NativeTransferArtifactV6> decode_native_transfer_artifact_q28_v8(common::ByteSpan artifact) {
  NativeTransferArtifactV6 a;
  if (MurokErrorCode rc = read_native_transfer_artifact_q28_v8(artifact, a); rc != MUROK_OK) return std::unexpected(rc);
  return a;
}

}  // namespace murok::proofs::native
