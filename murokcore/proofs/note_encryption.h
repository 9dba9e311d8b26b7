#pragma once
// Output notes sealed to a recipient's ML-KEM-768 key with ChaCha20-Poly1305.
//
// A note (asset, amount and the bytes that tie it to its commitment and transaction) is sealed by
// encapsulating a fresh shared secret to the recipient, deriving an AEAD key from the secret and
// the note's context and a nonce from the KEM ciphertext and the context, and encrypting the
// payload with the context as associated data. Only the holder of the 64-byte secret key seed
// d ‖ z can open it; the expanded decapsulation key is regenerated per opening and never kept.
//
// A host may register an outside sealer (a C function) that replaces the built-in one for
// encryption; opening never uses it. The registry is the only shared state: one lock, held only to
// read or replace the registration, never while a sealer runs.
//
// Randomness (key generation, encapsulation) comes from an injectable RandomSource, so tests can
// be deterministic. Secrets (shared secrets, AEAD keys and nonces, payloads) are zeroed before
// their memory is released. All functions are safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/random.h"
#include "common/secret.h"
#include "murokcore/error/status.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/transfer_request.h"

namespace murok::proofs {

inline constexpr std::size_t kMlKemPublicKeySize = 1184;
inline constexpr std::size_t kMlKemSecretKeySize = 64;  // the seed d ‖ z
inline constexpr std::size_t kMlKemCiphertextSize = 1088;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;
inline constexpr std::size_t kNoteAeadTagSize = 16;
// Extra AEAD capacity an outside sealer is given beyond the payload length.
inline constexpr std::size_t kOutsideSealerSlack = 512;
inline constexpr std::uint32_t kNoteEnvelopeVersion = 1;

using KemCiphertext = std::array<std::uint8_t, kMlKemCiphertextSize>;
using AeadNonce12 = std::array<std::uint8_t, 12>;

// A sealed output note. aead_ciphertext and context are zeroed over their whole capacity when
// released; the KEM ciphertext is public.
struct EncryptedNoteEnvelope {
  KemCiphertext kem_ciphertext{};
  common::WipedBytes aead_ciphertext;  // encrypted payload ‖ 16-byte tag
  common::WipedBytes context;          // the associated data the note was sealed under
  std::uint32_t version = kNoteEnvelopeVersion;

  friend bool operator==(const EncryptedNoteEnvelope&, const EncryptedNoteEnvelope&) = default;
};

// ---- key encapsulation (every length must match exactly, else MUROK_MP_ERR_INVALID_ARG) ----

// Draws d, then z (32 bytes each) from `random`; writes the 1184-byte public key and the 64-byte
// secret key d ‖ z.
[[nodiscard]] MurokErrorCode builtin_ml_kem_768_generate_keypair(std::span<std::uint8_t> public_key_out,
                                                                 std::span<std::uint8_t> secret_key_out,
                                                                 common::RandomSource& random = common::os_random());
// The key pair of the 64-byte seed d ‖ z; the secret key written is the seed itself.
[[nodiscard]] MurokErrorCode builtin_ml_kem_768_keypair_from_seed(common::ByteSpan seed,
                                                                  std::span<std::uint8_t> public_key_out,
                                                                  std::span<std::uint8_t> secret_key_out);
// MUROK_MP_ERR_DOMAIN for a public key that fails the encapsulation-key modulus check.
[[nodiscard]] MurokErrorCode builtin_ml_kem_768_encapsulate(common::ByteSpan public_key,
                                                            std::span<std::uint8_t> ciphertext_out,
                                                            std::span<std::uint8_t> shared_secret_out,
                                                            common::RandomSource& random = common::os_random());
// Implicit rejection: any 1088-byte ciphertext yields a secret (an unrelated one when it was not
// made for this key), never an error.
[[nodiscard]] MurokErrorCode builtin_ml_kem_768_decapsulate(common::ByteSpan secret_key, common::ByteSpan ciphertext,
                                                            std::span<std::uint8_t> shared_secret_out);

// ---- derivations ----

// BLAKE3 key derivation over shared secret ‖ u64 context length ‖ context. 32 bytes.
common::SecretBytes derive_ml_kem_aead_key_v1(common::ByteSpan shared_secret, common::ByteSpan context);
// The first 12 bytes of BLAKE3 over the nonce label and the length-prefixed ciphertext and context.
AeadNonce12 derive_ml_kem_aead_nonce_v1(common::ByteSpan kem_ciphertext, common::ByteSpan context);

// "MurokNotePayloadV1" ‖ identifier ‖ u64 value ‖ u64 |first| ‖ first ‖ u64 |second| ‖ second.
common::WipedBytes build_canonical_note_payload(const AssetId& identifier, std::uint64_t value, common::ByteSpan first,
                                                common::ByteSpan second);
// The 32-byte context that binds a note to its transaction and output.
Digest build_note_encryption_context(std::uint32_t word32, std::uint64_t word64, std::uint64_t output_index,
                                       const AssetId& identifier, common::ByteSpan first, common::ByteSpan second,
                                       common::ByteSpan third);

// ---- sealers ----

struct SealedNote {
  KemCiphertext kem_ciphertext{};
  common::WipedBytes aead_ciphertext;
};

class MlKem768AeadProvider {
 public:
  virtual ~MlKem768AeadProvider() = default;
  // Seals `payload` to `public_key` under `context`.
  virtual Expected<SealedNote> seal_ml_kem_768_aead_v1(std::span<const std::uint8_t, kMlKemPublicKeySize> public_key,
                                                       common::ByteSpan payload,
                                                       common::ByteSpan context) const = 0;
};

// The library's own sealer. Its AEAD ciphertext is always the payload length plus 16.
class BuiltinMlKem768AeadProvider final : public MlKem768AeadProvider {
 public:
  // `random` supplies the encapsulation message; it must outlive the provider.
  explicit BuiltinMlKem768AeadProvider(common::RandomSource& random = common::os_random()) : random_(random) {}
  // MUROK_MP_ERR_DOMAIN for a public key that fails the modulus check or a payload beyond the
  // cipher's limit.
  Expected<SealedNote> seal_ml_kem_768_aead_v1(std::span<const std::uint8_t, kMlKemPublicKeySize> public_key,
                                               common::ByteSpan payload, common::ByteSpan context) const override;

 private:
  common::RandomSource& random_;
};

// The built-in path: MUROK_MP_ERR_INVALID_ARG for a public key not 1184 bytes or an empty payload.
Expected<EncryptedNoteEnvelope> seal_note_ml_kem_768_with_builtin_provider(
    common::ByteSpan public_key, common::ByteSpan payload, common::ByteSpan context,
    common::RandomSource& random = common::os_random());

// Seals with the registered outside sealer when there is one, else with the built-in sealer.
// MUROK_MP_ERR_INVALID_ARG for an empty payload or context or a public key not 1184 bytes.
// An outside sealer's non-zero code is returned unchanged; an outside result whose AEAD length is
// not the payload length plus 16 is refused with MUROK_MP_ERR_DOMAIN (such a note could never be
// opened). `random` serves the built-in sealer only.
Expected<EncryptedNoteEnvelope> encrypt_note_ml_kem_768_aead_v1(common::ByteSpan public_key, common::ByteSpan payload,
                                                                common::ByteSpan context,
                                                                common::RandomSource& random = common::os_random());

// Opens a note: MUROK_MP_ERR_INVALID_ARG for an empty context or AEAD ciphertext or a key or KEM
// ciphertext of the wrong length; MUROK_MP_ERR_DOMAIN for fewer than 16 AEAD bytes or a failed
// tag check (which is also the result for a note sealed to another key). The tag is compared in
// constant time.
Expected<common::SecretBytes> decrypt_note_ml_kem_768_aead_v1(common::ByteSpan secret_key,
                                                              common::ByteSpan kem_ciphertext,
                                                              common::ByteSpan aead_ciphertext,
                                                              common::ByteSpan context);

// ---- the outside sealer registry ----

// The outside sealer's C signature, as the interface publishes it (murokcore.h, MurokNoteSealFn):
// it seals payload to public_key under context (the associated data). Both output buffers arrive
// zero-filled and the written count is 0; it returns 0 on success with the count set to the AEAD
// bytes written. Must be safe to call from several threads at once.
using CMlKemSealFn = ::MurokNoteSealFn;

struct CMlKemAeadProvider {
  void* host_context = nullptr;  // owned by the host, passed back unchanged
  CMlKemSealFn seal = nullptr;   // null: no sealer
};

// Replaces any earlier registration. MUROK_MP_ERR_INVALID_ARG for a null seal. The host keeps
// host_context valid and seal callable for as long as an encryption may have read it.
[[nodiscard]] MurokErrorCode register_c_ml_kem_aead_provider(const CMlKemAeadProvider& provider);
void clear_c_ml_kem_aead_provider();
bool ml_kem_provider_is_registered();

}  // namespace murok::proofs
