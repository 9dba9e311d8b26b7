// Exports a wallet needs around a transfer: the ring leaf (v19 membership commitment) and the linking
// tag of a spend secret, and the opening of an output note sealed to its ML-KEM-768 key.
#include "murokcore/codec/poly_messages.h"
#include "murokcore/ffi/conventions.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/native/membership_leaf.h"
#include "murokcore/proofs/note_encryption.h"

namespace {

using murok::MurokErrorCode;
using murok::ffi::fail_response;

// Three C entry points with one shape: pointer and length pairs become ranges, a library call
// works on those ranges, and the result or a status text goes into the caller's out record. The
// two derivations first decode the spend secret into a vector of two polynomials and wipe it on
// the way out, while the note opening hands its ranges straight on. Each stage returns at once
// when it fails, with its own text and, past the argument checks, the library's own error code.
// The exports share no state, so they can be called in any order.
constexpr std::size_t kSeedBytes = 32;

}  // namespace

extern "C" {

MUROK_EXPORT std::int32_t murok_derive_membership_commitment_v19(const std::uint8_t* seed, std::uint64_t seed_len,
                                                                 const std::uint8_t* secret, std::uint64_t secret_len,
                                                                 MurokByteBuffer* out) {
  // A null pointer is refused here only when its length is not zero. Null with length 0 passes as
  // an empty range, so an empty seed is turned away by the size check below and gets that check's
  // text.
  auto seed_range = murok::ffi::input_range(seed, seed_len);
  auto secret_range = murok::ffi::input_range(secret, secret_len);
  if (!seed_range || !secret_range) {
    return fail_response(MUROK_MP_ERR_INVALID_ARG, "v19 commitment derivation pointer is null", out);
  }
  // The fixed-size first<kSeedBytes>() further down requires at least 32 bytes. Testing for
  // equality also refuses a longer seed, which would otherwise be cut to its first 32 bytes
  // without notice.
  if (seed_range->size() != kSeedBytes) {
    return fail_response(MUROK_MP_ERR_INVALID_ARG, "same-witness seed must be 32 bytes", out);
  }
  auto vector = murok::codec::decode_encoded_polyvec2_to_core(*secret_range);
  if (!vector) return fail_response(vector.error(), "invalid v19 spend secret polyvec", out);
  // Placed after the error check because a failed decode holds no vector to refer to. Declared
  // after the vector, it is destroyed before it, so the wipe runs on live storage on each return
  // below.
  const common::ZeroOnExit wipe(*vector);
  // The decoder lets a well-formed secret in NTT form through; such a secret is refused here,
  // under this stage's text.
  auto leaf = murok::proofs::native::derive_native_membership_selected_commitment(*vector,
                                                                                  seed_range->first<kSeedBytes>());
  if (!leaf) return fail_response(leaf.error(), "v19 membership commitment derivation failed", out);
  auto commitment = murok::codec::encode_commitment_from_polyvec2(*leaf);
  if (!commitment) return fail_response(commitment.error(), "v19 commitment encode failed", out);
  return murok::ffi::write_response(*commitment, out);
}

MUROK_EXPORT std::int32_t murok_derive_linking_tag_v19(const std::uint8_t* secret, std::uint64_t secret_len,
                                                       MurokByteBuffer* out) {
  auto secret_range = murok::ffi::input_range(secret, secret_len);
  if (!secret_range) return fail_response(MUROK_MP_ERR_INVALID_ARG, "v19 linking tag derivation pointer is null", out);
  auto vector = murok::codec::decode_encoded_polyvec2_to_core(*secret_range);
  if (!vector) return fail_response(vector.error(), "invalid v19 spend secret polyvec", out);
  // Needed before the derivation, so that the failure returns below wipe the secret too.
  const common::ZeroOnExit wipe(*vector);
  auto tag = murok::proofs::native::derive_linking_tag(*vector);
  if (!tag) return fail_response(tag.error(), "v19 linking tag derivation failed", out);
  // The artifact's linking-tag field is written by this same encoder (transfer_generation.cpp).
  auto message = murok::codec::encode_commitment_from_polyvec2(*tag);
  if (!message) return fail_response(message.error(), "v19 linking tag encode failed", out);
  return murok::ffi::write_response(*message, out);
}

MUROK_EXPORT std::int32_t murok_decrypt_note_ml_kem_768_aead_v1(const std::uint8_t* secret_key,
                                                                std::uint64_t secret_key_len,
                                                                const std::uint8_t* kem_ciphertext,
                                                                std::uint64_t kem_ciphertext_len,
                                                                const std::uint8_t* aead_ciphertext,
                                                                std::uint64_t aead_ciphertext_len,
                                                                const std::uint8_t* context, std::uint64_t context_len,
                                                                MurokByteBuffer* out) {
  auto key = murok::ffi::input_range(secret_key, secret_key_len);
  auto kem = murok::ffi::input_range(kem_ciphertext, kem_ciphertext_len);
  auto aead = murok::ffi::input_range(aead_ciphertext, aead_ciphertext_len);
  auto note_context = murok::ffi::input_range(context, context_len);
  // One text covers all four inputs, so the caller learns that a pointer was null but not which.
  // Wrong lengths pass this check and are refused by the decryption, with its own code and text.
  if (!key || !kem || !aead || !note_context) {
    return fail_response(MUROK_MP_ERR_INVALID_ARG, "note decrypt pointer is null", out);
  }
  auto payload = murok::proofs::decrypt_note_ml_kem_768_aead_v1(*key, *kem, *aead, *note_context);
  if (!payload) return fail_response(payload.error(), "ML-KEM note decrypt failed", out);
  return murok::ffi::write_response(payload->span(), out);
}

}  // extern "C"
