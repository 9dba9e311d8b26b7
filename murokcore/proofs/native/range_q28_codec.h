#pragma once
// The Q28 v8 building blocks of the range-proof encodings: byte appenders, the reading cursor
// `RangeQ28Cursor`, and the forms of an amount commitment (4,569 bytes) and of a zero opening
// (14,456 bytes). Every polynomial travels in the 900-byte Q28 form (domain byte, three zero bytes,
// 256 coefficients of 28 bits); every integer is little-endian; fields stand in a fixed order with no
// tags.
//
// Encoders append to a caller-owned byte list. On failure they return a code and leave what they had
// already appended; the caller discards the whole buffer. Decoders read through a cursor over
// borrowed bytes and return an owned record or a code: -1 (MUROK_MP_ERR_INVALID_ARG) when bytes run
// out, -4 (MUROK_MP_ERR_DOMAIN) for a polynomial outside the form.
//
// Pure functions over caller-owned values; a cursor belongs to one decode on one thread.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/openings.h"
#include "murokcore/proofs/serialization.h"

namespace murok::proofs::native {

using lattice::Digest32;
using lattice::Poly;
using lattice::PolyVec;

inline constexpr std::size_t kAmountCommitmentQ28Size = 1 + 4 + 5 * kQ28PolySize + 32 + 32;  // 4569
inline constexpr std::size_t kZeroOpeningQ28Size = (6 + 5 + 5) * kQ28PolySize + 3 * 8 + 32;  // 14456
static_assert(kAmountCommitmentQ28Size == 4569 && kZeroOpeningQ28Size == 14456);

// A reading position over borrowed bytes. A read of n bytes needs n more bytes (-1 otherwise) and
// then advances by n; a failed read leaves the position where it was, except where noted.
class RangeQ28Cursor {
 public:
  explicit RangeQ28Cursor(common::ByteSpan bytes, std::size_t position = 0) : bytes_(bytes), position_(position) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return position_ <= bytes_.size() ? bytes_.size() - position_ : 0; }

  // The next n bytes, borrowed.
  Expected<common::ByteSpan> bytes(std::size_t n);
  Expected<std::uint8_t> u8();
  Expected<std::uint32_t> u32();
  Expected<std::uint64_t> u64();
  Expected<Digest32> digest();

  // One 900-byte form: -4 for a non-zero reserved byte, a domain byte above 1 or a coefficient above
  // q - 1, and then the cursor stands behind the 900 bytes. The domain read is kept (0 or 1).
  Expected<Poly> poly();
  // K forms in member order, returning the first failure; then every member must have domain 0
  // (-4 otherwise, with all K forms consumed).
  template <std::size_t K>
  Expected<PolyVec<K>> polyvec() {
    PolyVec<K> v;
    if (MurokErrorCode rc = read(v); rc != MUROK_OK) return std::unexpected(rc);
    return v;
  }

  // Reads the next field into `out` by its type (u8, u32 and u64 little-endian, a 32-byte digest, a
  // polynomial as poly() reads it, a coefficient-domain PolyVec as polyvec() does). On failure it
  // returns the code; a scalar or digest is left as it was, a polynomial or vector holds what was read
  // so far (the caller discards the record). Polynomials are written in place: a proof holds
  // megabytes of them, which no intermediate value should copy.
  MurokErrorCode read(std::uint8_t& out) { return assign(u8(), out); }
  MurokErrorCode read(std::uint32_t& out) { return assign(u32(), out); }
  MurokErrorCode read(std::uint64_t& out) { return assign(u64(), out); }
  MurokErrorCode read(Digest32& out) { return assign(digest(), out); }
  MurokErrorCode read(Poly& out);
  template <std::size_t K>
  MurokErrorCode read(PolyVec<K>& out) {
    for (Poly& member : out.polys)
      if (MurokErrorCode rc = read(member); rc != MUROK_OK) return rc;
    return lattice::validate_polyvec_coeff_domain(out) ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
  }
  // Reads the fields in order; stops at the first failure and returns its code.
  template <typename... Fields>
  MurokErrorCode read_all(Fields&... fields) {
    MurokErrorCode rc = MUROK_OK;
    (void)((rc = read(fields), rc == MUROK_OK) && ...);
    return rc;
  }

 private:
  template <typename T>
  static MurokErrorCode assign(Expected<T>&& value, T& out) {
    if (!value) return value.error();
    out = std::move(*value);
    return MUROK_OK;
  }

  common::ByteSpan bytes_;
  std::size_t position_;
};

// ---- appenders --------------------------------------------------------------------------------

void append_u32_v8(common::Bytes& out, std::uint32_t value);
void append_u64_v8(common::Bytes& out, std::uint64_t value);
void append_digest_v8(common::Bytes& out, const Digest32& digest);

// One 900-byte form; the domain byte may be 0 or 1. -4 (nothing appended) for a domain above 1 or a
// coefficient above q - 1.
[[nodiscard]] MurokErrorCode append_poly_q28_v8(common::Bytes& out, const Poly& p);
// K forms (K = 2, 5, 6). Every member is checked first: -4, with nothing appended, unless all are
// in the coefficient domain and reduced.
template <std::size_t K>
[[nodiscard]] MurokErrorCode append_polyvec_q28_v8(common::Bytes& out, const PolyVec<K>& v) {
  if (!lattice::validate_polyvec_coeff_domain(v)) return MUROK_MP_ERR_DOMAIN;
  out.reserve(out.size() + K * kQ28PolySize);
  for (const Poly& p : v.polys) (void)append_poly_q28(p, out);  // cannot fail: validated above
  return MUROK_OK;
}

// Appends one field by its type, as RangeQ28Cursor::read reads it back; only a PolyVec can fail.
inline MurokErrorCode append_field_q28_v8(common::Bytes& out, std::uint8_t value) {
  out.push_back(value);
  return MUROK_OK;
}
inline MurokErrorCode append_field_q28_v8(common::Bytes& out, std::uint32_t value) {
  append_u32_v8(out, value);
  return MUROK_OK;
}
inline MurokErrorCode append_field_q28_v8(common::Bytes& out, std::uint64_t value) {
  append_u64_v8(out, value);
  return MUROK_OK;
}
inline MurokErrorCode append_field_q28_v8(common::Bytes& out, const Digest32& digest) {
  append_digest_v8(out, digest);
  return MUROK_OK;
}
template <std::size_t K>
MurokErrorCode append_field_q28_v8(common::Bytes& out, const PolyVec<K>& v) {
  return append_polyvec_q28_v8(out, v);
}
// Appends the fields in order; stops at the first failure (-4), leaving what came before it.
template <typename... Fields>
[[nodiscard]] MurokErrorCode append_fields_q28_v8(common::Bytes& out, const Fields&... fields) {
  MurokErrorCode rc = MUROK_OK;
  (void)((rc = append_field_q28_v8(out, fields), rc == MUROK_OK) && ...);
  return rc;
}

// role (1), index (u32), commitment (PolyVec<5>), commitment digest, CRS digest. -4 from the
// commitment, after the first five bytes.
[[nodiscard]] MurokErrorCode append_mlwe_amount_commitment_q28_v8(common::Bytes& out,
                                                                  const lattice::MlweAmountCommitmentV5& commitment);
// witness response (PolyVec<6>), error response, mask commitment (PolyVec<5> each), challenge tag,
// witness and error norms (u64 each), opening digest. -4 from a PolyVec.
[[nodiscard]] MurokErrorCode append_zero_opening_q28_v8(common::Bytes& out, const lattice::MlweZeroOpeningV5& opening);

// ---- readers ----------------------------------------------------------------------------------

// Each record has two readers: read_* fills a caller's record in place and returns the code (the
// record then holds what was read so far), decode_* returns a new record. The decoders of the larger
// records below read their parts in place, so a proof's bytes are written once, where they stay.

// A new record of type T filled by `read`, or the reader's code.
template <typename T, typename Cursor, typename Read>
Expected<T> read_new(Cursor& cursor, Read&& read) {
  T out;
  if (MurokErrorCode rc = read(cursor, out); rc != MUROK_OK) return std::unexpected(rc);
  return out;
}

// The amount commitment form, fields as written; role, index and digests are taken as read.
MurokErrorCode read_mlwe_amount_commitment_q28_v8(RangeQ28Cursor& cursor, lattice::MlweAmountCommitmentV5& out);
Expected<lattice::MlweAmountCommitmentV5> decode_mlwe_amount_commitment_q28_v8(RangeQ28Cursor& cursor);
MurokErrorCode read_zero_opening_q28_v8(RangeQ28Cursor& cursor, lattice::MlweZeroOpeningV5& out);
Expected<lattice::MlweZeroOpeningV5> decode_zero_opening_q28_v8(RangeQ28Cursor& cursor);

// The size the library's range-proof estimates count for a zero opening: the raw images of a
// PolyVec<6> and two PolyVec<5> (2,049 bytes a polynomial) plus three u64 and a digest, 32,840 bytes.
// It measures the raw image, not the 14,456-byte Q28 form.
constexpr std::size_t mlwe_zero_opening_estimated_wire_bytes_v7() {
  return (6 + 5 + 5) * lattice::kPolyImageSize + 3 * 8 + 32;
}
static_assert(mlwe_zero_opening_estimated_wire_bytes_v7() == 32840);

}  // namespace murok::proofs::native
