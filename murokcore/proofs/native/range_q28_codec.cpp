/*
 * Reads and writes the fixed-order fields of the Q28 v8 encodings. Every cursor read goes through
 * bytes(), which holds the only bounds check and the only advance of the position. Records are
 * written by append_fields_q28_v8 and read by read_all, and both pick the encoding from the
 * field's type. The two field lists of a record must therefore keep the same order and types, or
 * encoded bytes no longer decode to the same record.
 */
#include "murokcore/proofs/native/range_q28_codec.h"

#include <algorithm>

namespace murok::proofs::native {

// ---- cursor -----------------------------------------------------------------------------------

Expected<common::ByteSpan> RangeQ28Cursor::bytes(std::size_t n) {
  // Comparing n with what remains avoids the sum position_ + n, which could wrap for a huge n. The
  // position moves only after this check, so a short read consumes nothing.
  if (n > remaining()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  const common::ByteSpan out = bytes_.subspan(position_, n);
  position_ += n;
  return out;
}

Expected<std::uint8_t> RangeQ28Cursor::u8() {
  Expected<common::ByteSpan> b = bytes(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

Expected<std::uint32_t> RangeQ28Cursor::u32() {
  Expected<common::ByteSpan> b = bytes(4);
  if (!b) return std::unexpected(b.error());
  return common::load_le32(b->data());
}

Expected<std::uint64_t> RangeQ28Cursor::u64() {
  Expected<common::ByteSpan> b = bytes(8);
  if (!b) return std::unexpected(b.error());
  return common::load_le64(b->data());
}

Expected<Digest32> RangeQ28Cursor::digest() {
  Expected<common::ByteSpan> b = bytes(32);
  if (!b) return std::unexpected(b.error());
  Digest32 d;
  // The digest is copied out, so it does not depend on the borrowed bytes staying alive.
  std::copy(b->begin(), b->end(), d.begin());
  return d;
}

Expected<Poly> RangeQ28Cursor::poly() {
  Poly p;
  if (MurokErrorCode rc = read(p); rc != MUROK_OK) return std::unexpected(rc);
  return p;
}

MurokErrorCode RangeQ28Cursor::read(Poly& out) {
  // The 900 bytes are consumed before they are decoded: a malformed form leaves the cursor behind
  // it, a short one leaves it in place.
  Expected<common::ByteSpan> b = bytes(kQ28PolySize);
  if (!b) return b.error();
  return read_poly_q28(*b, out);
}

// ---- appenders --------------------------------------------------------------------------------

void append_u32_v8(common::Bytes& out, std::uint32_t value) {
  std::uint8_t le[4];
  common::store_le32(le, value);
  out.insert(out.end(), le, le + 4);
}

void append_u64_v8(common::Bytes& out, std::uint64_t value) {
  std::uint8_t le[8];
  common::store_le64(le, value);
  out.insert(out.end(), le, le + 8);
}

void append_digest_v8(common::Bytes& out, const Digest32& digest) { out.insert(out.end(), digest.begin(), digest.end()); }

MurokErrorCode append_poly_q28_v8(common::Bytes& out, const Poly& p) { return append_poly_q28(p, out); }

MurokErrorCode append_mlwe_amount_commitment_q28_v8(common::Bytes& out,
                                                    const lattice::MlweAmountCommitmentV5& commitment) {
  return append_fields_q28_v8(out, commitment.role, commitment.index, commitment.commitment,
                              commitment.commitment_digest, commitment.crs_digest);
}

MurokErrorCode append_zero_opening_q28_v8(common::Bytes& out, const lattice::MlweZeroOpeningV5& opening) {
  // The 6 + 5 + 5 polynomials take 14,400 bytes, the three u64 values 24 and the digest 32,
  // together 14,456.
  return append_fields_q28_v8(out, opening.witness_response, opening.error_response, opening.mask_commitment,
                              opening.challenge_tag, opening.witness_linf, opening.error_linf,
                              opening.opening_digest);
}

// ---- readers ----------------------------------------------------------------------------------

MurokErrorCode read_mlwe_amount_commitment_q28_v8(RangeQ28Cursor& cursor, lattice::MlweAmountCommitmentV5& c) {
  // A failure in the commitment vector stops the chain, so both digests stay unread and role and
  // index are already set.
  return cursor.read_all(c.role, c.index, c.commitment, c.commitment_digest, c.crs_digest);
}

Expected<lattice::MlweAmountCommitmentV5> decode_mlwe_amount_commitment_q28_v8(RangeQ28Cursor& cursor) {
  return read_new<lattice::MlweAmountCommitmentV5>(cursor, read_mlwe_amount_commitment_q28_v8);
}

MurokErrorCode read_zero_opening_q28_v8(RangeQ28Cursor& cursor, lattice::MlweZeroOpeningV5& o) {
  return cursor.read_all(o.witness_response, o.error_response, o.mask_commitment, o.challenge_tag, o.witness_linf,
                         o.error_linf, o.opening_digest);
}

Expected<lattice::MlweZeroOpeningV5> decode_zero_opening_q28_v8(RangeQ28Cursor& cursor) {
  return read_new<lattice::MlweZeroOpeningV5>(cursor, read_zero_opening_q28_v8);
}

}  // namespace murok::proofs::native
