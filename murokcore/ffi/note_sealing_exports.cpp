// Sealing output notes, and the registration of an outside sealer. The sealer registry lives with
// the note encryption itself; these exports add the interface's range checks, result buffers and
// status texts.
#include "murokcore/ffi/conventions.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/proofs/note_encryption.h"

namespace {

using murok::MurokErrorCode;
using murok::ffi::fail_response;

// The failure of an export with two result buffers: the status goes into each one given.
MurokErrorCode fail_both(MurokErrorCode code, std::string_view text, MurokByteBuffer* first, MurokByteBuffer* second) {
  (void)fail_response(code, text, first);
  return fail_response(code, text, second);
}

}  // namespace

extern "C" {

MUROK_EXPORT std::int32_t murok_encrypt_note_ml_kem_768_aead_v1(
    const std::uint8_t* encapsulation_key, std::uint64_t key_len, const std::uint8_t* payload,
    std::uint64_t payload_len, const std::uint8_t* note_context, std::uint64_t note_context_len,
    MurokByteBuffer* kem_ciphertext_out, MurokByteBuffer* aead_ciphertext_out) {
  auto key = murok::ffi::input_range(encapsulation_key, key_len);
  auto plain = murok::ffi::input_range(payload, payload_len);
  auto context = murok::ffi::input_range(note_context, note_context_len);
  if (!key || !plain || !context) {
    return fail_both(MUROK_MP_ERR_INVALID_ARG, "note encrypt pointer is null", kem_ciphertext_out,
                     aead_ciphertext_out);
  }
  auto sealed = murok::proofs::encrypt_note_ml_kem_768_aead_v1(*key, *plain, *context);
  if (!sealed) return fail_both(sealed.error(), "ML-KEM note encrypt failed", kem_ciphertext_out, aead_ciphertext_out);
  // Each part goes to its record on its own, so a missing record costs only its own part.
  const MurokErrorCode kem = murok::ffi::write_response(sealed->kem_ciphertext, kem_ciphertext_out);
  const MurokErrorCode aead = murok::ffi::write_response(
      common::ByteSpan(sealed->aead_ciphertext.data(), sealed->aead_ciphertext.size()), aead_ciphertext_out);
  return kem == MUROK_OK && aead == MUROK_OK ? MUROK_OK : MUROK_MP_ERR_INVALID_ARG;
}

MUROK_EXPORT std::int32_t murok_register_crypto_provider(const MurokNoteProvider* provider) {
  if (provider == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  return murok::proofs::register_c_ml_kem_aead_provider({provider->context, provider->seal});
}

MUROK_EXPORT std::int32_t murok_register_ml_kem_aead_provider(const MurokNoteProvider* provider) {
  return murok_register_crypto_provider(provider);
}

MUROK_EXPORT void murok_clear_ml_kem_aead_provider(void) { murok::proofs::clear_c_ml_kem_aead_provider(); }

}  // extern "C"
