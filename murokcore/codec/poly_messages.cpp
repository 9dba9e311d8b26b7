/*
 * Reads and writes the nested messages that carry polynomials, vectors, commitments and ring sets.
 * Readers are stacked: a ring reader calls a commitment reader for each member, that one reads a
 * vector, and the vector reader ends in decode_encoded_poly_to_core, where the coefficients are
 * checked. Writers mirror this from the inside out, with encoded_poly_message producing the
 * innermost message in packed form for both real values and placeholders. No state is kept between
 * calls.
 */
#include "murokcore/codec/poly_messages.h"

#include <array>
#include <string_view>

#include "common/protowire.h"
#include "murokcore/codec/poly_encoding.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/lattice/hash_builder.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/serialization.h"
#include "murokcore/proto_wire/wire.h"
#include "primitives/blake3.h"

namespace murok::codec {
namespace {

using proto_wire::Field;

constexpr std::uint32_t kDomainField = 1;
constexpr std::uint32_t kRawField = 2;
constexpr std::uint32_t kPackedField = 3;
constexpr std::uint32_t kEntryField = 1;  // the repeated or single field of the other messages

// Domain numbers on the wire are one higher than the lattice form flags: 1 stands for flag 0 and 2
// for flag 1. Inside this namespace the plain kNttDomain is the wire number, so the flag needs its
// lattice:: prefix.
constexpr std::uint32_t kCoefficientDomain = 1;
constexpr std::uint32_t kNttDomain = 2;

constexpr std::string_view kPlaceholderStreamLabel = "Murok pseudo public polynomial from digest v1";
constexpr std::string_view kPlaceholderCoeffLabel = "proto-wire.encoded-poly-from-digest.coeff.v2";
constexpr std::size_t kPlaceholderCoefficients = 8;

// Calls `visit(bytes)` for every field-1 entry of wire type 2; others are skipped.
template <typename Visit>
MurokErrorCode for_each_entry(common::ByteSpan message, Visit&& visit) {
  return proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    return f.is_bytes(kEntryField) ? visit(f.bytes) : MUROK_OK;
  });
}

// An EncodedPoly of `domain` carrying `poly` in the packed form (field 1, then field 3).
// REQUIRES: poly canonical, its form flag the one `domain` names.
common::Bytes encoded_poly_message(const lattice::Poly& poly, std::uint32_t domain) {
  std::array<std::uint8_t, kPolyQ28Size> packed;
  (void)proofs::write_poly_q28(poly, packed);  // cannot fail for a canonical polynomial
  // The fields take 2 bytes for the domain and 1 + 2 + 900 for the packed form, 905 in all, within
  // the 916 reserved.
  common::ByteWriter out(kPolyQ28Size + 16);
  common::protowire::wire_push_varint_field(out, kDomainField, domain);
  common::protowire::wire_push_bytes_field(out, kPackedField, packed);
  return out.take();
}

common::Bytes concat(common::ByteSpan a, common::ByteSpan b) {
  common::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Expected<lattice::Poly> decode_encoded_poly_to_core(common::ByteSpan message) {
  if (message.empty()) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  // Optionals keep an absent field apart from a present but empty one: an empty raw field is
  // refused for its length with -1, a missing one with -4. Judging only after the loop makes the
  // field order irrelevant and lets the last occurrence count.
  std::optional<std::uint32_t> domain;
  std::optional<common::ByteSpan> raw;
  std::optional<common::ByteSpan> packed;
  const MurokErrorCode rc = proto_wire::for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    // Keeps the low 32 bits, so 2^32 + 1 reads as domain 1.
    if (f.is_varint(kDomainField)) domain = std::uint32_t(f.varint);
    if (f.is_bytes(kRawField)) raw = f.bytes;
    if (f.is_bytes(kPackedField)) packed = f.bytes;
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  if (!domain || (*domain != kCoefficientDomain && *domain != kNttDomain)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  const std::uint8_t form = *domain == kNttDomain ? lattice::kNttDomain : lattice::kCoeffDomain;
  if (raw) {
    if (packed) return std::unexpected(MUROK_MP_ERR_DOMAIN);
    // The raw form has no flag of its own, so the form comes from the domain field alone.
    return decode_poly_coeffs_le_u32(*raw, form);
  }
  if (!packed) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  auto poly = proofs::read_poly_q28(*packed);
  // The packed form repeats the flag in its header, and the two must agree: domain 2 with flag 0
  // is refused.
  if (poly && poly->domain != form) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return poly;
}

Expected<std::uint64_t> validate_encoded_polyvec_message(common::ByteSpan message) {
  std::uint64_t count = 0;
  const MurokErrorCode rc = for_each_entry(message, [&](common::ByteSpan entry) -> MurokErrorCode {
    if (auto poly = decode_encoded_poly_to_core(entry); !poly) return poly.error();
    ++count;
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return count;
}

Expected<lattice::PolyVec<2>> decode_encoded_polyvec2_to_core(common::ByteSpan message) {
  lattice::PolyVec<2> vec;
  std::uint64_t count = 0;
  const MurokErrorCode rc = for_each_entry(message, [&](common::ByteSpan entry) -> MurokErrorCode {
    auto poly = decode_encoded_poly_to_core(entry);
    if (!poly) return poly.error();
    // Polynomials past the second are still decoded but not stored. A broken third one therefore
    // reports its own code, while a valid third one is refused by the count check below.
    if (count < vec.size()) vec[count] = *poly;
    ++count;
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  if (count != vec.size()) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return vec;
}

MurokErrorCode validate_commitment_message(common::ByteSpan message) {
  if (message.empty()) return MUROK_MP_ERR_DOMAIN;
  std::size_t vectors = 0;
  const MurokErrorCode rc = for_each_entry(message, [&](common::ByteSpan entry) -> MurokErrorCode {
    auto count = validate_encoded_polyvec_message(entry);
    if (!count) return count.error();
    // The vector reader accepts an empty vector as 0 polynomials; a commitment does not. Lengths
    // other than two pass here and are refused only by the readers that build a PolyVec<2>.
    if (*count == 0) return MUROK_MP_ERR_DOMAIN;
    ++vectors;
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return rc;
  // Counted after the walk, so a malformed second vector reports its own code before the duplicate
  // is refused.
  return vectors == 1 ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

Expected<lattice::PolyVec<2>> decode_commitment_polyvec2_message(common::ByteSpan message) {
  // Takes the last field 1 where validate_commitment_message refuses a repeated one, so this
  // decoder does not replace that check.
  return proto_wire::decode_last_bytes_field(message, kEntryField, decode_encoded_polyvec2_to_core);
}

Expected<RingCommitmentSetView> decode_ring_commitment_set_view(common::ByteSpan message) {
  RingCommitmentSetView view;
  const MurokErrorCode rc = for_each_entry(message, [&](common::ByteSpan member) -> MurokErrorCode {
    if (MurokErrorCode valid = validate_commitment_message(member); valid != MUROK_OK) return valid;
    // Members are copied, so the view stays usable after the message's buffer is gone.
    view.members.emplace_back(member.begin(), member.end());
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  view.set_bytes.assign(message.begin(), message.end());
  return view;
}

// The member count is left to the caller: a list shorter or longer than the ring size is returned
// as it is.
Expected<std::vector<lattice::PolyVec<2>>> decode_ring_commitment_set_for_native(common::ByteSpan message) {
  std::vector<lattice::PolyVec<2>> members;
  members.reserve(MUROK_RING_SIZE);  // the ring a transfer spends from, read without regrowing the list
  const MurokErrorCode rc = for_each_entry(message, [&](common::ByteSpan member) -> MurokErrorCode {
    auto vec = decode_commitment_polyvec2_message(member);
    if (!vec) return vec.error();
    members.push_back(*vec);
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return members;
}

Expected<common::Bytes> encode_polyvec2_from_core_for_proto(const lattice::PolyVec<2>& vector) {
  // This check meets the precondition of encoded_poly_message, which drops the packer's result.
  if (!lattice::validate_polyvec_coeff_domain(vector)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  common::ByteWriter out(2 * (kPolyQ28Size + 16));
  for (const lattice::Poly& poly : vector.polys) {
    common::protowire::wire_push_bytes_field(out, kEntryField, encoded_poly_message(poly, kCoefficientDomain));
  }
  return out.take();
}

Expected<common::Bytes> encode_commitment_from_polyvec2(const lattice::PolyVec<2>& vector) {
  auto encoded = encode_polyvec2_from_core_for_proto(vector);
  if (!encoded) return encoded;
  // A commitment is a single bytes field numbered 1, the same shape as a bytes value, so that
  // writer serves here.
  return proto_wire::encode_bytes_value(*encoded);
}

// Pass domain 1 or 2. Another number is written into field 1 as given, with form flag 0, and
// decode_encoded_poly_to_core refuses the message.
common::Bytes encode_encoded_poly_from_digest(common::ByteSpan input, std::uint32_t domain) {
  std::array<std::uint8_t, 8 * kPlaceholderCoefficients> pieces;
  lattice::DigestBuilder(kPlaceholderStreamLabel).raw(input).finalize(pieces);
  std::array<std::uint8_t, 4> domain_le;
  common::store_le32(domain_le.data(), domain);

  lattice::Poly poly;
  poly.domain = domain == kNttDomain ? lattice::kNttDomain : lattice::kCoeffDomain;
  for (std::uint32_t i = 0; i < kPlaceholderCoefficients; ++i) {
    std::array<std::uint8_t, 4> index_le;
    common::store_le32(index_le.data(), i);
    // Piece i is bytes 8 * i to 8 * i + 7 of the 64, so coefficient 3 uses bytes 24 to 31. The
    // sampler's results lie below q, which keeps the polynomial canonical for the packer.
    poly.coeffs[i] = lattice::sample_uniform_mod_q_from_blake3_xof(
        kPlaceholderCoeffLabel, {input, domain_le, index_le, common::ByteSpan(pieces).subspan(8 * i, 8)});
  }
  return encoded_poly_message(poly, domain);
}

common::Bytes encode_encoded_polyvec2_from_digest(common::ByteSpan input) {
  common::ByteWriter out(2 * (kPolyQ28Size + 24));
  // The suffixes make the two polynomials differ: input "note" is expanded as "note:0" and
  // "note:1".
  for (std::string_view suffix : {":0", ":1"}) {
    const common::Bytes poly =
        encode_encoded_poly_from_digest(concat(input, common::as_bytes(suffix)), kCoefficientDomain);
    common::protowire::wire_push_bytes_field(out, kEntryField, poly);
  }
  return out.take();
}

common::Bytes encode_commitment_from_digest(common::ByteSpan input) {
  return proto_wire::encode_bytes_value(encode_encoded_polyvec2_from_digest(input));
}

common::Bytes encode_ring_commitment_set_from_seed(common::ByteSpan seed, bool substitute, std::uint64_t index,
                                                   std::optional<common::ByteSpan> member) {
  // A placeholder member takes 1,822 bytes with its framing: two 908-byte entries, then 3 bytes
  // for the vector and 3 for the ring entry. The reserve allows 1,864 for each.
  common::ByteWriter out(MUROK_RING_SIZE * (2 * kPolyQ28Size + 64));
  for (std::uint64_t i = 0; i < MUROK_RING_SIZE; ++i) {
    // With substitute set but no member given, or an index of 64 or more, the position keeps its
    // placeholder. The given member is written without a check.
    if (substitute && i == index && member) {
      common::protowire::wire_push_bytes_field(out, kEntryField, *member);
      continue;
    }
    std::array<std::uint8_t, 8> index_le;
    // The index is a fixed 8 bytes, low byte first, so member 1 hashes the seed followed by 01 and
    // seven zero bytes.
    common::store_le64(index_le.data(), i);
    common::protowire::wire_push_bytes_field(out, kEntryField, encode_commitment_from_digest(concat(seed, index_le)));
  }
  return out.take();
}

}  // namespace murok::codec
