#pragma once
// The program's binding to libmurokcore: each export the program uses becomes an operation on byte
// strings that returns an error value, with the library's buffer rules applied in one place.
//
// Buffer rules: an empty input goes in as (NULL, 0). Every result buffer is copied into the
// program's own memory and handed back to murok_free_byte_buffer before the status is looked at, so
// nothing the library allocated outlives the call, on failure as on success. A buffer with a NULL
// pointer or a length of 0 yields the empty string and is not released.
//
// Errors: a non-zero status gives "murok <name> failed: rc=<status>" (the names are listed with
// each operation), returned beside the copied response; callers may decode that response as a
// StatusMessage to show the library's own words.
//
// Threading: every operation runs synchronously on the caller's thread and takes no lock; any
// number of threads may call at once (the library serialises its own state).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"
#include "murokcore/include/murokcore.h"

namespace tarvel::murokffi {

// What an export left in its result buffer, and the error its status maps to.
template <typename Payload>
struct Answer {
  Payload bytes;
  common::Status status;
};
using Response = Answer<common::Bytes>;

// "murok <name> failed: rc=<rc>" for a non-zero `rc`, success for 0. A status that says the
// library could not run the call (back end unavailable, invalid state, busy) is marked
// common::kOwnFailure: it says nothing of the input.
[[nodiscard]] common::Status status_of(std::string_view name, std::int32_t rc);

// Copies the buffer's bytes and releases it through murok_free_byte_buffer; empty (and not
// released) for a NULL pointer or length 0. The record is zeroed afterwards.
[[nodiscard]] common::Bytes take_buffer(MurokByteBuffer& buffer);
// The same into a buffer that is zeroed when released, for results that are secrets.
[[nodiscard]] common::SecretBytes take_secret_buffer(MurokByteBuffer& buffer);

// NULL for an empty range, so the library sees (NULL, 0).
inline const std::uint8_t* data_or_null(common::ByteSpan bytes) { return bytes.empty() ? nullptr : bytes.data(); }

// "global_init".
[[nodiscard]] common::Status global_init();
// "set_runtime_mode".
[[nodiscard]] common::Status set_runtime_mode(std::uint32_t mode);
// "set_proof_threads": how many threads one transfer's amounts may use in the library (1 to 64).
[[nodiscard]] common::Status set_proof_threads(std::uint32_t threads);
// "init": an InitConfig message in, the StatusMessage out.
[[nodiscard]] Response init(common::ByteSpan init_config);
// "load_crs": a CrsConfig message in, the StatusMessage out. Binds one at a time, and moves the
// binding generation on before the library is called and again after it returns.
[[nodiscard]] Response load_crs(common::ByteSpan crs_config);
// How many times load_crs has moved on, counting from 0: odd while a bind is under way. A result
// worked out against the bound CRS holds for that binding only when the generation was even and
// unchanged from before the work began to after it ended. Any thread.
[[nodiscard]] std::uint64_t crs_binding_generation();
// "transfer_proof_gen": a TransferProofGenRequest in (it holds spend secrets; the caller owns and
// wipes it), the TransferProofGenResponse or a StatusMessage out.
[[nodiscard]] Response transfer_proof_gen(common::ByteSpan request);
// "verify_transfer_tx": a VerifyTransferTxRequest in, the VerifyTransferResponse out.
[[nodiscard]] Response verify_transfer_tx(common::ByteSpan request);
// The two parts of a sealed output note.
struct SealedNote {
  common::Bytes kem_ciphertext;  // 1,088 bytes on success
  common::Bytes sealed_payload;  // the AEAD ciphertext: payload length + 16 bytes with the tag
};
// "encrypt_note_ml_kem_768_aead_v1": the recipient's 1,184-byte public key, the note payload (the
// caller owns and wipes it) and the note's context in; both parts of the sealed note out. The
// library answers a failure with a StatusMessage in each part.
[[nodiscard]] Answer<SealedNote> encrypt_note_ml_kem_768_aead_v1(common::ByteSpan public_key,
                                                                 common::ByteSpan payload,
                                                                 common::ByteSpan context);
// "decrypt_note_ml_kem_768_aead_v1": the 64-byte key seed, the KEM ciphertext, the sealed payload
// and the note's context in; the opened note payload out, in a zeroing buffer.
[[nodiscard]] Answer<common::SecretBytes> decrypt_note_ml_kem_768_aead_v1(common::ByteSpan private_key,
                                                                          common::ByteSpan kem_ciphertext,
                                                                          common::ByteSpan sealed_payload,
                                                                          common::ByteSpan context);
// "derive_membership_commitment_v19": the 32-byte same-witness seed and the encoded spend-secret
// vector in, the Commitment message out.
[[nodiscard]] Response derive_membership_commitment_v19(common::ByteSpan same_witness_seed,
                                                        common::ByteSpan spend_secret);
// "derive_linking_tag_v19": the encoded spend-secret vector in, the Commitment message of its
// linking tag out: the linking-tag field a transfer spending the secret carries.
[[nodiscard]] Response derive_linking_tag_v19(common::ByteSpan spend_secret);
// "validate_membership_commitment_v19": success only for a Commitment message in the exact form
// the derivation writes. No result buffer; an empty message is refused.
[[nodiscard]] common::Status validate_membership_commitment_v19(common::ByteSpan commitment);
// "self_test": the library's report (a StatusMessage).
[[nodiscard]] Response self_test();

// The library's build text; empty if the library gives none. Nothing is released.
std::string native_build_info();

// The library's plain words, read afresh on every call (none of them fails).
[[nodiscard]] std::uint32_t runtime_mode();                    // murok_get_runtime_mode
[[nodiscard]] std::uint32_t product_target_v19_rc1_status();   // the v19 readiness word
[[nodiscard]] std::uint32_t product_target_v20_rc1_status();   // the v20 readiness word
// Capability flags: non-zero means present.
[[nodiscard]] std::uint32_t v20_hidden_mlwe_logup_surface_available();
[[nodiscard]] std::uint32_t v20_hidden_mlwe_logup_surface_production_available();
[[nodiscard]] std::uint32_t v20_nextgen_production_available();

// Whether a v19 readiness word is ready: bits 22 and 23 both set.
[[nodiscard]] constexpr bool v19_rc1_word_ready(std::uint32_t word) {
  constexpr std::uint32_t kRequired = (1u << 22) | (1u << 23);
  return (word & kRequired) == kRequired;
}
// v19_rc1_word_ready of a fresh product_target_v19_rc1_status.
[[nodiscard]] bool product_target_v19_rc1_ready();

// Whether a v20 readiness word is ready: bits 0, 1 and 7 all set, and bit 5 set.
[[nodiscard]] constexpr bool v20_rc1_word_ready(std::uint32_t word) {
  constexpr std::uint32_t kRequired = (1u << 0) | (1u << 1) | (1u << 7) | (1u << 5);
  return (word & kRequired) == kRequired;
}
// v20_rc1_word_ready of murok_product_target_v20_rc1_status.
[[nodiscard]] bool product_target_v20_rc1_ready();

}  // namespace tarvel::murokffi
