/*
 * Seals note payloads to an ML-KEM-768 public key and opens them again. Encryption checks its
 * arguments, takes a copy of the registered outside sealer and calls it, or falls back to the
 * built-in path: encapsulate, derive key and nonce, then seal with ChaCha20-Poly1305. Opening
 * decapsulates and repeats the same two derivations, so any change to their labels, field order or
 * length prefixes makes existing notes impossible to open. The registration is the one piece of
 * state shared between calls.
 */
#include "murokcore/proofs/note_encryption.h"

#include <algorithm>
#include <mutex>

#include "murokcore/lattice/hash_builder.h"
#include "primitives/aead.h"
#include "primitives/blake3.h"
#include "primitives/mlkem768.h"

namespace murok::proofs {
namespace {

namespace mlkem = primitives::mlkem768;
// The public header states these sizes as its own numbers; a mismatch with the primitive stops the
// build here instead of letting the length checks below admit wrong buffers.
static_assert(mlkem::kEncapsulationKeySize == kMlKemPublicKeySize);
static_assert(mlkem::kSeedSize == kMlKemSecretKeySize);
static_assert(mlkem::kCiphertextSize == kMlKemCiphertextSize);
static_assert(mlkem::kSharedSecretSize == kMlKemSharedSecretSize);

constexpr std::string_view kPayloadLabel = "MurokNotePayloadV1";

// The caller must have made sure of at least 64 bytes, since first<N>() on a shorter span is
// undefined. Both callers pass exactly 64.
std::span<const std::uint8_t, kMlKemSecretKeySize> as_seed(common::ByteSpan bytes) {
  return bytes.first<kMlKemSecretKeySize>();
}

// Copies without checking the room in the outputs, so callers must have verified both lengths
// first.
void write_key_pair(const mlkem::KeyPair& pair, std::span<std::uint8_t> public_key_out,
                    std::span<std::uint8_t> secret_key_out) {
  std::ranges::copy(pair.encapsulation_key, public_key_out.begin());
  std::ranges::copy(pair.decapsulation_key.span(), secret_key_out.begin());
}

// Encapsulation after the length checks: a shared secret and its ciphertext, or the domain code
// for a key that fails the modulus check.
Expected<mlkem::Encapsulation> encapsulate(common::ByteSpan public_key, common::RandomSource& random) {
  if (!mlkem::encapsulation_key_is_valid(public_key)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  auto encapsulation = mlkem::encapsulate(public_key, random);
  if (!encapsulation) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return std::move(*encapsulation);
}

// ---- the registry ----

// The registration behind one lock. Nothing done while the lock is held can fail (a plain copy of
// two pointers), so the lock can never be left behind by a failing holder and needs no failure
// mark; the sealer itself always runs after the lock is released.
class SealerRegistry {
 public:
  // Function and host context are replaced together under the lock, so a reader never gets one
  // registration's function with another's context.
  void set(const CMlKemAeadProvider& provider) {
    std::lock_guard lock(mutex_);
    registration_ = provider;
  }
  // An empty registration has a null seal, which is how the rest of the code recognises that no
  // sealer is set.
  void clear() {
    std::lock_guard lock(mutex_);
    registration_ = {};
  }
  // Returns a copy, so the caller can run the sealer without the lock. A call that took its copy
  // before a set or clear still uses the old registration.
  CMlKemAeadProvider get() const {
    std::lock_guard lock(mutex_);
    return registration_;
  }

 private:
  mutable std::mutex mutex_;
  CMlKemAeadProvider registration_;  // guarded by mutex_
};

SealerRegistry& registry() {
  // Built on first use; C++ makes this initialisation happen once even when several threads arrive
  // together.
  static SealerRegistry instance;
  return instance;
}

// Runs the host's function on buffers owned here and builds an envelope only if both its code and
// its reported length are acceptable.
Expected<EncryptedNoteEnvelope> seal_with_outside_sealer(const CMlKemAeadProvider& sealer, common::ByteSpan public_key,
                                                         common::ByteSpan payload, common::ByteSpan context) {
  common::WipedBytes kem_out(kMlKemCiphertextSize, 0);
  // Room beyond the tag does not widen what is accepted: for a 100-byte payload the buffer holds
  // 612 bytes, yet only a reported length of 116 passes.
  common::WipedBytes aead_out(payload.size() + kOutsideSealerSlack, 0);
  // Starting from 0 means that a sealer which reports success without setting the count is refused
  // below.
  std::uint64_t aead_len = 0;
  const std::int32_t code =
      sealer.seal(sealer.host_context, public_key.data(), public_key.size(), payload.data(), payload.size(),
                  context.data(), context.size(), kem_out.data(), kem_out.size(), aead_out.data(), aead_out.size(),
                  &aead_len);
  if (code != MUROK_OK) return std::unexpected(static_cast<MurokErrorCode>(code));
  // Anything but payload + tag cannot be a ChaCha20-Poly1305 sealing of this payload, so the
  // recipient could never open it: refuse rather than publish a dead note.
  if (aead_len != payload.size() + kNoteAeadTagSize) return std::unexpected(MUROK_MP_ERR_DOMAIN);

  EncryptedNoteEnvelope envelope;
  std::ranges::copy(kem_out, envelope.kem_ciphertext.begin());
  // The length check above also keeps this range inside aead_out, because the 16-byte tag is
  // smaller than the 512-byte slack.
  envelope.aead_ciphertext.assign(aead_out.begin(), aead_out.begin() + static_cast<std::ptrdiff_t>(aead_len));
  // The context travels with the note because opening needs the same bytes for the key, the nonce
  // and the associated data.
  envelope.context.assign(context.begin(), context.end());
  return envelope;
}

}  // namespace

// ---- key encapsulation ----

MurokErrorCode builtin_ml_kem_768_generate_keypair(std::span<std::uint8_t> public_key_out,
                                                   std::span<std::uint8_t> secret_key_out,
                                                   common::RandomSource& random) {
  // Checked before any randomness is drawn, so a refused call does not advance the source.
  if (public_key_out.size() != kMlKemPublicKeySize || secret_key_out.size() != kMlKemSecretKeySize) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  common::SecretBytes seed(kMlKemSecretKeySize);
  // The order of the two draws matters with a deterministic source: swapping them would give a
  // different key pair from the same random stream.
  random.fill(seed.span().first(32));  // d
  random.fill(seed.span().last(32));   // z
  write_key_pair(mlkem::keypair_from_seed(as_seed(seed.span())), public_key_out, secret_key_out);
  return MUROK_OK;
}

MurokErrorCode builtin_ml_kem_768_keypair_from_seed(common::ByteSpan seed, std::span<std::uint8_t> public_key_out,
                                                    std::span<std::uint8_t> secret_key_out) {
  if (seed.size() != kMlKemSecretKeySize || public_key_out.size() != kMlKemPublicKeySize ||
      secret_key_out.size() != kMlKemSecretKeySize) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  // No randomness is involved: the same seed gives the same pair, which is why 64 bytes suffice as
  // the stored secret key.
  write_key_pair(mlkem::keypair_from_seed(as_seed(seed)), public_key_out, secret_key_out);
  return MUROK_OK;
}

MurokErrorCode builtin_ml_kem_768_encapsulate(common::ByteSpan public_key, std::span<std::uint8_t> ciphertext_out,
                                              std::span<std::uint8_t> shared_secret_out,
                                              common::RandomSource& random) {
  if (public_key.size() != kMlKemPublicKeySize || ciphertext_out.size() != kMlKemCiphertextSize ||
      shared_secret_out.size() != kMlKemSharedSecretSize) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  // Both outputs are written only after this succeeds; on an error they keep their earlier
  // contents.
  auto encapsulation = encapsulate(public_key, random);
  if (!encapsulation) return encapsulation.error();
  std::ranges::copy(encapsulation->ciphertext, ciphertext_out.begin());
  std::ranges::copy(encapsulation->shared_secret.span(), shared_secret_out.begin());
  return MUROK_OK;
}

MurokErrorCode builtin_ml_kem_768_decapsulate(common::ByteSpan secret_key, common::ByteSpan ciphertext,
                                              std::span<std::uint8_t> shared_secret_out) {
  if (secret_key.size() != kMlKemSecretKeySize || ciphertext.size() != kMlKemCiphertextSize ||
      shared_secret_out.size() != kMlKemSharedSecretSize) {
    return MUROK_MP_ERR_INVALID_ARG;
  }
  auto secret = mlkem::decapsulate(secret_key, ciphertext);
  if (!secret) return MUROK_MP_ERR_INVALID_ARG;  // unreachable after the length checks
  std::ranges::copy(secret->span(), shared_secret_out.begin());
  return MUROK_OK;
}

// ---- derivations ----

common::SecretBytes derive_ml_kem_aead_key_v1(common::ByteSpan shared_secret, common::ByteSpan context) {
  // The key material is streamed into the hasher, which wipes its state when destroyed, so no
  // separate copy of the secret is made.
  const DigestBuilder kdf = DigestBuilder(primitives::Blake3::derive_key("Murok ML-KEM-768 AEAD key v1"))
                               .raw(shared_secret)
                               .prefixed(context);
  // 32 bytes is the ChaCha20-Poly1305 key size. The shared secret is hashed without a length
  // because the callers here pass a fixed 32 bytes, while the context can vary in length and so
  // carries a prefix.
  common::SecretBytes key(32);
  kdf.finalize(key.span());
  return key;
}

// The nonce is computed instead of sent: the recipient has the same ciphertext and context and
// arrives at the same 12 bytes. Each sealing encapsulates afresh, which changes the ciphertext and
// with it the nonce.
AeadNonce12 derive_ml_kem_aead_nonce_v1(common::ByteSpan kem_ciphertext, common::ByteSpan context) {
  Digest digest =
      DigestBuilder("Murok ML-KEM-768 AEAD nonce v1").prefixed(kem_ciphertext).prefixed(context).finalize();
  // Only 12 of the digest's 32 bytes are returned; the whole digest is wiped on exit, and callers
  // wipe their own nonce.
  common::ZeroOnExit wipe_digest(digest);
  AeadNonce12 nonce;
  std::copy_n(digest.begin(), nonce.size(), nonce.begin());
  return nonce;
}

common::WipedBytes build_canonical_note_payload(const AssetId& identifier, std::uint64_t value, common::ByteSpan first,
                                                common::ByteSpan second) {
  common::WipedBytes payload;
  // The 24 covers three u64 fields: the value and the two lengths. Reserving the exact total keeps
  // the payload in one block instead of copying it through growing ones. With first of 2 bytes and
  // second of 3, that is 18 + identifier + 24 + 5.
  payload.reserve(kPayloadLabel.size() + identifier.size() + 24 + first.size() + second.size());
  auto append = [&](common::ByteSpan bytes) { payload.insert(payload.end(), bytes.begin(), bytes.end()); };
  auto append_u64 = [&](std::uint64_t v) {
    std::uint8_t le[8];
    common::store_le64(le, v);
    append(le);
  };
  append(common::as_bytes(kPayloadLabel));
  append(identifier);
  append_u64(value);
  // The lengths keep the boundary between the two fields: without them, "ab" with "c" and "a" with
  // "bc" would give the same payload.
  append_u64(first.size());
  append(first);
  append_u64(second.size());
  append(second);
  return payload;
}

// The integers and the identifier have fixed widths and need no prefix; the three spans can vary,
// so each carries its length. The output index gives two outputs with otherwise equal inputs
// different contexts.
Digest build_note_encryption_context(std::uint32_t word32, std::uint64_t word64, std::uint64_t output_index,
                                       const AssetId& identifier, common::ByteSpan first, common::ByteSpan second,
                                       common::ByteSpan third) {
  return DigestBuilder("Murok-NativeLattice-NoteEncryptionContext-v1")
      .u32(word32)
      .u64(word64)
      .u64(output_index)
      .raw(identifier)
      .prefixed(first)
      .prefixed(second)
      .prefixed(third)
      .finalize();
}

// ---- sealing and opening ----

Expected<SealedNote> BuiltinMlKem768AeadProvider::seal_ml_kem_768_aead_v1(
    std::span<const std::uint8_t, kMlKemPublicKeySize> public_key, common::ByteSpan payload,
    common::ByteSpan context) const {
  auto encapsulation = encapsulate(public_key, random_);
  if (!encapsulation) return std::unexpected(encapsulation.error());
  // The context enters here, in the nonce and as associated data, so opening under a different one
  // fails the tag check.
  const common::SecretBytes key = derive_ml_kem_aead_key_v1(encapsulation->shared_secret.span(), context);
  AeadNonce12 nonce = derive_ml_kem_aead_nonce_v1(encapsulation->ciphertext, context);
  common::ZeroOnExit wipe_nonce(nonce);
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kChaCha20Poly1305, key.span().first<32>(), nonce,
                                      context, payload);
  if (!sealed) return std::unexpected(MUROK_MP_ERR_DOMAIN);

  SealedNote note;
  // The recipient needs this ciphertext twice: to recover the shared secret and to recompute the
  // nonce.
  note.kem_ciphertext = encapsulation->ciphertext;
  note.aead_ciphertext.assign(sealed->begin(), sealed->end());
  // The note now has its own copy, so the cipher's buffer is zeroed before it is released.
  common::secure_zero(sealed->data(), sealed->size());
  return note;
}

Expected<EncryptedNoteEnvelope> seal_note_ml_kem_768_with_builtin_provider(common::ByteSpan public_key,
                                                                           common::ByteSpan payload,
                                                                           common::ByteSpan context,
                                                                           common::RandomSource& random) {
  if (public_key.size() != kMlKemPublicKeySize || payload.empty()) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  // The size check above makes first<N>() valid. The provider lives only for this call, so its
  // reference to random cannot outlast the caller's source.
  auto sealed = BuiltinMlKem768AeadProvider(random).seal_ml_kem_768_aead_v1(public_key.first<kMlKemPublicKeySize>(),
                                                                            payload, context);
  if (!sealed) return std::unexpected(sealed.error());
  EncryptedNoteEnvelope envelope;
  envelope.kem_ciphertext = sealed->kem_ciphertext;
  envelope.aead_ciphertext = std::move(sealed->aead_ciphertext);
  envelope.context.assign(context.begin(), context.end());
  return envelope;
}

Expected<EncryptedNoteEnvelope> encrypt_note_ml_kem_768_aead_v1(common::ByteSpan public_key, common::ByteSpan payload,
                                                                common::ByteSpan context,
                                                                common::RandomSource& random) {
  // These checks come before the choice of sealer, so an outside one is never called with an empty
  // payload or context or a key of the wrong length.
  if (payload.empty() || context.empty() || public_key.size() != kMlKemPublicKeySize) {
    return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  }
  // One copy serves both the null test and the call, so a clear on another thread cannot turn the
  // function null in between. An error from the outside sealer is returned as it is, with no
  // second attempt by the built-in one.
  const CMlKemAeadProvider sealer = registry().get();
  if (sealer.seal == nullptr) return seal_note_ml_kem_768_with_builtin_provider(public_key, payload, context, random);
  return seal_with_outside_sealer(sealer, public_key, payload, context);
}

// Reverses the built-in sealing. A note from an outside sealer opens only if that sealer used the
// same key and nonce derivations and the same associated data.
Expected<common::SecretBytes> decrypt_note_ml_kem_768_aead_v1(common::ByteSpan secret_key,
                                                              common::ByteSpan kem_ciphertext,
                                                              common::ByteSpan aead_ciphertext,
                                                              common::ByteSpan context) {
  if (context.empty() || aead_ciphertext.empty() || secret_key.size() != kMlKemSecretKeySize ||
      kem_ciphertext.size() != kMlKemCiphertextSize) {
    return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  }
  common::SecretBytes shared_secret(kMlKemSharedSecretSize);
  // A ciphertext made for another key still yields a secret here; the mismatch shows only when the
  // tag is checked below.
  if (MurokErrorCode code = builtin_ml_kem_768_decapsulate(secret_key, kem_ciphertext, shared_secret.span());
      code != MUROK_OK) {
    return std::unexpected(code);
  }
  const common::SecretBytes key = derive_ml_kem_aead_key_v1(shared_secret.span(), context);
  AeadNonce12 nonce = derive_ml_kem_aead_nonce_v1(kem_ciphertext, context);
  common::ZeroOnExit wipe_nonce(nonce);
  // The cipher checks the tag in constant time and returns no plaintext when it fails; a short
  // input fails the same way.
  auto payload = primitives::aead_open(primitives::AeadAlgorithm::kChaCha20Poly1305, key.span().first<32>(), nonce,
                                       context, aead_ciphertext);
  if (!payload) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return std::move(*payload);
}

// ---- the registry ----

MurokErrorCode register_c_ml_kem_aead_provider(const CMlKemAeadProvider& provider) {
  // A null seal already stands for no registration, so removing a sealer has to go through
  // clear_c_ml_kem_aead_provider.
  if (provider.seal == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  registry().set(provider);
  return MUROK_OK;
}

// Does not wait for encryptions in progress: one that has already copied the registration may
// still call the old function with its host context.
void clear_c_ml_kem_aead_provider() { registry().clear(); }

// Answers for the moment of the call only; another thread may change the registration straight
// afterwards, so encryption takes its own copy.
bool ml_kem_provider_is_registered() { return registry().get().seal != nullptr; }

}  // namespace murok::proofs
