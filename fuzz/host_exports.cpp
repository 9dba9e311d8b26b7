// The host exports that read outside bytes, through their C signatures. The first byte picks the
// export. Ring-leaf validation: an accepted commitment decodes and is exactly what the library
// writes for its vector. Canonical polynomial bytes: an accepted polynomial writes back to the same
// bytes, a refusal leaves the caller's record untouched. Note opening (the note_opening target's
// recipient): an opened payload is the AEAD length less the tag, a refusal hands over the status
// message of its code.

#include <algorithm>
#include <array>

#include "fuzz/fuzz.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/include/murokcore.h"

namespace {

using common::Bytes;

void check_ring_leaf(common::ByteSpan bytes) {
  const std::uint8_t any = 0;
  const std::int32_t code = murok_validate_membership_commitment_v19(bytes.empty() ? &any : bytes.data(), bytes.size());
  const auto vector = murok::codec::decode_commitment_polyvec2_message(bytes);
  if (!vector) {
    FUZZ_CHECK(code == vector.error());
    return;
  }
  const auto written = murok::codec::encode_commitment_from_polyvec2(*vector);
  const bool canonical = written && std::ranges::equal(*written, bytes);
  FUZZ_CHECK((code == MUROK_OK) == canonical);
  if (code != MUROK_OK) FUZZ_CHECK(code == MUROK_MP_ERR_DOMAIN);
}

void check_canonical_poly(common::ByteSpan bytes) {
  MurokPoly sentinel;
  std::fill(std::begin(sentinel.coeffs), std::end(sentinel.coeffs), 0x5A5A5A5Au);
  sentinel.form = 9;
  MurokPoly poly = sentinel;
  const std::int32_t code = murok_poly_from_canonical_bytes(bytes.data(), bytes.size(), &poly);
  if (code != MUROK_OK) {
    FUZZ_CHECK(std::ranges::equal(poly.coeffs, sentinel.coeffs) && poly.form == sentinel.form);
    return;
  }
  Bytes again(MUROK_POLY_CANONICAL_BYTES);
  FUZZ_CHECK(murok_poly_to_canonical_bytes(&poly, again.data(), again.size()) == MUROK_OK);
  FUZZ_CHECK(std::ranges::equal(again, bytes));
  FUZZ_CHECK(murok_lattice_poly_mod_reduced_check(&poly) == (poly.form == 0 ? MUROK_OK : MUROK_MP_ERR_DOMAIN));
}

// The key pair whose 64-byte seed is 0x00, 0x01, ..., 0x3F (the note_opening seeds are sealed to it).
const std::array<std::uint8_t, MUROK_ML_KEM_768_SECRET_KEY_BYTES>& recipient_seed() {
  static const auto seed = [] {
    std::array<std::uint8_t, MUROK_ML_KEM_768_SECRET_KEY_BYTES> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i);
    return s;
  }();
  return seed;
}

void check_note_opening(tarvel::fuzz::FuzzInput& input) {
  const common::ByteSpan kem = input.take(MUROK_ML_KEM_768_CIPHERTEXT_BYTES);
  const common::ByteSpan context = input.short_part();
  const common::ByteSpan aead = input.rest();
  const auto& key = recipient_seed();
  MurokByteBuffer out{};
  const std::int32_t code = murok_decrypt_note_ml_kem_768_aead_v1(key.data(), key.size(), kem.data(), kem.size(),
                                                                  aead.data(), aead.size(), context.data(),
                                                                  context.size(), &out);
  const Bytes answer(out.ptr, out.ptr + out.len);
  murok_free_byte_buffer(&out);
  if (code == MUROK_OK) {
    FUZZ_CHECK(answer.size() + 16 == aead.size());
    return;
  }
  FUZZ_CHECK(answer == murok::codec::encode_status_message_pb(murok::codec::status_for_low_level_error(code),
                                                             "ML-KEM note decrypt failed"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  switch (input.u8() % 3) {
    case 0: check_ring_leaf(input.rest()); break;
    case 1: check_canonical_poly(input.rest()); break;
    case 2: check_note_opening(input); break;
  }
  return 0;
}
