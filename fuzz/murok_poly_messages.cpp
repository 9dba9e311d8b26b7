// The library's polynomial byte forms and messages. A decoded polynomial is canonical and survives
// being written again; the validators and the decoders agree on what they accept; a ring set keeps
// its bytes and its members; the canonical and coefficient forms re-encode accepted bytes to
// themselves, and a refused polynomial leaves the caller's area untouched.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "murokcore/codec/poly_encoding.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/proofs/serialization.h"
#include "murokcore/proto_wire/wire.h"

namespace {

using namespace murok;
using common::Bytes;

void check_encoded_poly(common::ByteSpan bytes) {
  const auto poly = codec::decode_encoded_poly_to_core(bytes);
  if (!poly) return;
  FUZZ_CHECK(lattice::is_canonical(*poly));
  Bytes packed(codec::kPolyQ28Size);
  FUZZ_CHECK(proofs::write_poly_q28(*poly, packed) == MUROK_OK);
  common::ByteWriter again;
  proto_wire::wire_push_varint_field(again, 1, poly->domain + 1u);
  proto_wire::wire_push_bytes_field(again, 3, packed);
  FUZZ_CHECK(codec::decode_encoded_poly_to_core(again.view()) == *poly);
}

void check_vectors(common::ByteSpan bytes) {
  const auto count = codec::validate_encoded_polyvec_message(bytes);
  const auto pair = codec::decode_encoded_polyvec2_to_core(bytes);
  if (!count) {
    FUZZ_CHECK(!pair && pair.error() == count.error());
    return;
  }
  FUZZ_CHECK(pair.has_value() == (*count == 2));
  if (codec::validate_commitment_message(bytes) == MUROK_OK) {
    const auto decoded = codec::decode_commitment_polyvec2_message(bytes);
    FUZZ_CHECK(decoded || decoded.error() == MUROK_MP_ERR_DOMAIN);
  }
}

void check_ring(common::ByteSpan bytes) {
  const auto view = codec::decode_ring_commitment_set_view(bytes);
  const auto native = codec::decode_ring_commitment_set_for_native(bytes);
  if (view) {
    FUZZ_CHECK(view->set_bytes == Bytes(bytes.begin(), bytes.end()));
    for (const Bytes& member : view->members) FUZZ_CHECK(codec::validate_commitment_message(member) == MUROK_OK);
  }
  if (native && view) {
    FUZZ_CHECK(native->size() == view->members.size());
    for (std::size_t i = 0; i < native->size(); ++i) {
      FUZZ_CHECK(codec::decode_commitment_polyvec2_message(view->members[i]) == (*native)[i]);
    }
  }
}

void check_byte_forms(tarvel::fuzz::FuzzInput& input) {
  const bool coefficient_form = input.flag();
  const common::ByteSpan bytes = input.rest();
  Bytes out(coefficient_form ? codec::kPolyCoeffsSize : codec::kPolyCanonicalSize, 0xA5);
  if (coefficient_form) {
    const auto poly = codec::decode_poly_coeffs_le_u32(bytes, 0);
    if (poly) FUZZ_CHECK(codec::encode_poly_coeffs_le_u32(*poly, out) == MUROK_OK && out == Bytes(bytes.begin(), bytes.end()));
    return;
  }
  if (const auto poly = codec::decode_poly_canonical(bytes)) {
    FUZZ_CHECK(codec::encode_poly_canonical(*poly, out) == MUROK_OK && out == Bytes(bytes.begin(), bytes.end()));
    return;
  }
  // A polynomial near q, built from the input, possibly with a bad coefficient or form flag.
  lattice::Poly poly;
  poly.domain = bytes.empty() ? 0 : bytes[0] % 3;
  for (std::size_t i = 0; i < poly.coeffs.size(); ++i) poly.coeffs[i] = lattice::kQ - 4 + (i < bytes.size() ? bytes[i] % 8 : 0);
  const MurokErrorCode code = codec::encode_poly_canonical(poly, out);
  FUZZ_CHECK((code == MUROK_OK) == lattice::is_canonical(poly));
  if (code != MUROK_OK) FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xA5; }));
  if (code == MUROK_OK) FUZZ_CHECK(codec::decode_poly_canonical(out) == poly);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  switch (input.u8() % 4) {
    case 0: check_encoded_poly(input.rest()); break;
    case 1: check_vectors(input.rest()); break;
    case 2: check_ring(input.rest()); break;
    case 3: check_byte_forms(input); break;
  }
  return 0;
}
