// ML-KEM-768 on fixed caller areas, and the size constants of the key-encapsulation and polynomial
// byte forms. The areas are never read or written before every pointer has been checked.
#include <span>

#include "murokcore/ffi/conventions.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/proofs/note_encryption.h"

namespace {

using murok::proofs::kMlKemCiphertextSize;
using murok::proofs::kMlKemPublicKeySize;
using murok::proofs::kMlKemSecretKeySize;
using murok::proofs::kMlKemSharedSecretSize;

// Callers size their areas by the header's macros, while the spans below take their extents from
// the proofs constants. If the two disagreed, an export could run past the end of a caller's area,
// so a mismatch stops the build.
static_assert(kMlKemPublicKeySize == MUROK_ML_KEM_768_PUBLIC_KEY_BYTES);
// The secret key here is the 64-byte seed form, not the 2400-byte expanded decapsulation key of
// FIPS 203. That is why the same constant also sizes the seed in murok_kem_keypair_from_seed.
static_assert(kMlKemSecretKeySize == MUROK_ML_KEM_768_SECRET_KEY_BYTES);
static_assert(kMlKemCiphertextSize == MUROK_ML_KEM_768_CIPHERTEXT_BYTES);
static_assert(kMlKemSharedSecretSize == MUROK_ML_KEM_768_SHARED_SECRET_BYTES);

// A fixed-size area given by its pointer alone: usable when non-null and not wrapping.
template <std::size_t Size, typename Byte>
bool area_ok(Byte* area) {
  // The caller passes no length, so the check can use only the address and the compile-time size.
  // That the area really holds Size bytes remains the caller's duty.
  return murok::ffi::buffer_shape_ok(area, Size);
}

// Byte is deduced from the pointer, so a const input gives a span that cannot be written through.
// Call it only after area_ok has accepted the same pointer with the same Size.
template <std::size_t Size, typename Byte>
std::span<Byte, Size> area(Byte* ptr) {
  return std::span<Byte, Size>(ptr, Size);
}

}  // namespace

extern "C" {

MUROK_EXPORT std::int32_t murok_ml_kem_768_public_key_bytes(void) { return MUROK_ML_KEM_768_PUBLIC_KEY_BYTES; }
MUROK_EXPORT std::int32_t murok_ml_kem_768_ciphertext_bytes(void) { return MUROK_ML_KEM_768_CIPHERTEXT_BYTES; }
MUROK_EXPORT std::int32_t murok_ml_kem_768_secret_key_bytes(void) { return MUROK_ML_KEM_768_SECRET_KEY_BYTES; }
MUROK_EXPORT std::int32_t murok_ml_kem_shared_secret_bytes(void) { return MUROK_ML_KEM_768_SHARED_SECRET_BYTES; }
// The two polynomial sizes belong to other messages of the library; nothing in the
// key-encapsulation calls below uses them.
MUROK_EXPORT std::int32_t murok_poly_canonical_bytes(void) { return MUROK_POLY_CANONICAL_BYTES; }
MUROK_EXPORT std::int32_t murok_poly_q28_compressed_bytes(void) { return MUROK_POLY_Q28_BYTES; }

// Writes a fresh pair into the two areas. The status of the proofs routine is returned unchanged,
// so a caller must check it before using either key.
MUROK_EXPORT std::int32_t murok_kem_generate_keypair(std::uint8_t* encapsulation_key_out,
                                                     std::uint8_t* decapsulation_key_out) {
  // Both areas are tested before the routine runs, so a bad second pointer cannot leave the first
  // area already filled.
  if (!area_ok<kMlKemPublicKeySize>(encapsulation_key_out) || !area_ok<kMlKemSecretKeySize>(decapsulation_key_out)) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  return murok::proofs::builtin_ml_kem_768_generate_keypair(area<kMlKemPublicKeySize>(encapsulation_key_out),
                                                            area<kMlKemSecretKeySize>(decapsulation_key_out));
}

// Deterministic: the same 64-byte seed gives the same pair. The decapsulation key written out
// equals the seed, so storing it is enough to rebuild the encapsulation key later.
MUROK_EXPORT std::int32_t murok_kem_keypair_from_seed(const std::uint8_t* seed, std::uint8_t* encapsulation_key_out,
                                                      std::uint8_t* decapsulation_key_out) {
  if (!area_ok<kMlKemSecretKeySize>(seed) || !area_ok<kMlKemPublicKeySize>(encapsulation_key_out) ||
      !area_ok<kMlKemSecretKeySize>(decapsulation_key_out)) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  return murok::proofs::builtin_ml_kem_768_keypair_from_seed(area<kMlKemSecretKeySize>(seed),
                                                             area<kMlKemPublicKeySize>(encapsulation_key_out),
                                                             area<kMlKemSecretKeySize>(decapsulation_key_out));
}

// The content of the encapsulation key can be refused too: a key with a coefficient of 3329 or
// more gives MUROK_MP_ERR_DOMAIN, and both output areas keep their former bytes.
MUROK_EXPORT std::int32_t murok_kem_encapsulate(const std::uint8_t* encapsulation_key, std::uint8_t* ciphertext_out,
                                                std::uint8_t* shared_secret_out) {
  if (!area_ok<kMlKemPublicKeySize>(encapsulation_key) || !area_ok<kMlKemCiphertextSize>(ciphertext_out) ||
      !area_ok<kMlKemSharedSecretSize>(shared_secret_out)) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  return murok::proofs::builtin_ml_kem_768_encapsulate(area<kMlKemPublicKeySize>(encapsulation_key),
                                                       area<kMlKemCiphertextSize>(ciphertext_out),
                                                       area<kMlKemSharedSecretSize>(shared_secret_out));
}

// MUROK_OK does not mean that the ciphertext was genuine. By the implicit rejection of ML-KEM, an
// altered ciphertext still gives a 32-byte secret, just not the sender's, so the mismatch has to
// surface in whatever uses the secret.
MUROK_EXPORT std::int32_t murok_kem_decapsulate(const std::uint8_t* decapsulation_key, const std::uint8_t* ciphertext,
                                                std::uint8_t* shared_secret_out) {
  if (!area_ok<kMlKemSecretKeySize>(decapsulation_key) || !area_ok<kMlKemCiphertextSize>(ciphertext) ||
      !area_ok<kMlKemSharedSecretSize>(shared_secret_out)) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  return murok::proofs::builtin_ml_kem_768_decapsulate(area<kMlKemSecretKeySize>(decapsulation_key),
                                                       area<kMlKemCiphertextSize>(ciphertext),
                                                       area<kMlKemSharedSecretSize>(shared_secret_out));
}

}  // extern "C"
