// The library's packed polynomial forms. The first byte picks the form: the 900-byte Q28 form and
// the 896-byte body re-encode an accepted input to exactly itself, and a writer refusing a
// polynomial leaves the caller's buffer untouched; the bit unpacker (count and width from the
// input) re-packs accepted bytes to themselves.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "murokcore/lattice/modq.h"
#include "murokcore/proofs/serialization.h"

namespace {

using namespace murok;

void check_q28_form(common::ByteSpan bytes) {
  const auto poly = proofs::read_poly_q28(bytes);
  if (!poly) return;
  common::Bytes out(proofs::kQ28PolySize, 0xA5);
  FUZZ_CHECK(proofs::write_poly_q28(*poly, out) == MUROK_OK);
  FUZZ_CHECK(out == common::Bytes(bytes.begin(), bytes.end()));
}

void check_refused_write(tarvel::fuzz::FuzzInput& input) {
  // Coefficients near q, one of them possibly at or above it; a domain of 0, 1 or 2.
  lattice::Poly poly;
  poly.domain = input.u8() % 3;
  for (auto& c : poly.coeffs) c = lattice::kQ - 4 + input.u8() % 8;
  common::Bytes out(proofs::kQ28PolySize, 0xA5);
  const MurokErrorCode code = proofs::write_poly_q28(poly, out);
  const bool valid = poly.domain <= 1 && std::all_of(poly.coeffs.begin(), poly.coeffs.end(),
                                                      [](std::uint64_t c) { return c < lattice::kQ; });
  FUZZ_CHECK((code == MUROK_OK) == valid);
  if (code != MUROK_OK) {
    FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xA5; }));
    common::Bytes appended{1, 2, 3};
    FUZZ_CHECK(proofs::append_poly_q28(poly, appended) == code && appended == (common::Bytes{1, 2, 3}));
  } else {
    FUZZ_CHECK(proofs::read_poly_q28(out) == poly);
  }
}

void check_body(common::ByteSpan bytes) {
  const auto poly = proofs::unpack_poly_mod_q_28(bytes);
  if (!poly) return;
  const auto again = proofs::pack_poly_mod_q_28(*poly);
  FUZZ_CHECK(again && *again == common::Bytes(bytes.begin(), bytes.end()));
}

void check_bit_packing(tarvel::fuzz::FuzzInput& input) {
  const unsigned width = 1 + input.u8() % 64;
  const std::size_t count = input.u16() % 2048;
  const common::ByteSpan bytes = input.rest();
  const auto values = proofs::unpack_values(bytes, count, width);
  if (!values) return;
  FUZZ_CHECK(values->size() == count);
  FUZZ_CHECK(proofs::pack_values(*values, width) == common::Bytes(bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  switch (input.u8() % 4) {
    case 0: check_q28_form(input.rest()); break;
    case 1: check_refused_write(input); break;
    case 2: check_body(input.rest()); break;
    case 3: check_bit_packing(input); break;
  }
  return 0;
}
