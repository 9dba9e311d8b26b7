/*
 * Exercises note encryption from the bottom up: ML-KEM-768 keys, then payload, context, key and
 * nonce derivation, then whole envelopes, and finally an outside sealer called through a C
 * function pointer. Randomness comes from a counter with a chosen start, so a run can be repeated
 * and its outputs recomputed from the primitives. Encryption and opening meet through the shared
 * secret: it and the context give the AEAD key, while the KEM ciphertext and the context give the
 * nonce. The sealer registry outlives a single test, so the tests that register a sealer use a
 * fixture that clears it afterwards.
 */
#include "murokcore/proofs/note_encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "common/expected_test_support.h"
#include "common/secret.h"
#include "primitives/aead.h"
#include "primitives/blake3.h"
#include "primitives/mlkem768.h"

namespace murok::proofs {
namespace {

using common::Bytes;
using common::ByteSpan;
using common::testing::error_of;

// Deterministic randomness: a running byte counter from a chosen start.
class CountingRandom : public common::RandomSource {
 public:
  explicit CountingRandom(std::uint8_t start) : next_(start) {}
  // The counter carries on between calls and wraps from 255 to 0. Two 32-byte fills from start 0
  // therefore give the same 64 bytes as one long fill, while a change in the order of draws shows
  // up in the output.
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) b = next_++;
  }

 private:
  std::uint8_t next_;
};

// Both buffers are created at their exact sizes because the key functions write into spans and
// reject a wrong length instead of resizing.
struct KeyPair {
  Bytes public_key = Bytes(kMlKemPublicKeySize);
  Bytes secret_key = Bytes(kMlKemSecretKeySize);
};

KeyPair keypair_from(std::uint8_t tag) {
  Bytes seed(kMlKemSecretKeySize);
  // The cast keeps the low byte, so tag 1 starts the seed at 31 and tag 9 at 279 - 256 = 23. Since
  // 31 is odd, different tags always start at different bytes and give different seeds.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(tag * 31 + i);
  KeyPair pair;
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
  EXPECT_EQ(builtin_ml_kem_768_keypair_from_seed(seed, pair.public_key, pair.secret_key), MUROK_OK);
  return pair;
}

Bytes to_bytes(ByteSpan span) { return Bytes(span.begin(), span.end()); }

// Eight context bytes and seven payload bytes; the sizes expected further down follow from these,
// for instance 7 + 16 = 23 AEAD bytes.
const Bytes kContext = {'n', 'o', 't', 'e', '-', 'c', 't', 'x'};
const Bytes kPayload = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};

// ---- keys ----

TEST(NoteKeys, KeyPairFromSeedKeepsTheSeedAndIsDeterministic) {
  Bytes seed(64);
  std::iota(seed.begin(), seed.end(), 0);
  KeyPair a, b;
  ASSERT_EQ(builtin_ml_kem_768_keypair_from_seed(seed, a.public_key, a.secret_key), MUROK_OK);
  ASSERT_EQ(builtin_ml_kem_768_keypair_from_seed(seed, b.public_key, b.secret_key), MUROK_OK);
  // The secret key is stored as the 64-byte seed itself, not as the expanded decapsulation key.
  EXPECT_EQ(a.secret_key, seed);
  EXPECT_EQ(a.public_key, b.public_key);
}

TEST(NoteKeys, GeneratedKeyDrawsDThenZFromTheSource) {
  KeyPair generated;
  CountingRandom random(0);
  ASSERT_EQ(builtin_ml_kem_768_generate_keypair(generated.public_key, generated.secret_key, random), MUROK_OK);
  // A source starting at 0 must leave 0..63 in the secret key: d takes bytes 0..31 and z takes
  // 32..63. Drawing z first would put 32 at the front and fail the comparison.
  Bytes expected_seed(64);
  std::iota(expected_seed.begin(), expected_seed.end(), 0);
  EXPECT_EQ(generated.secret_key, expected_seed);
  KeyPair from_seed;
  ASSERT_EQ(builtin_ml_kem_768_keypair_from_seed(expected_seed, from_seed.public_key, from_seed.secret_key), MUROK_OK);
  EXPECT_EQ(generated.public_key, from_seed.public_key);
}

TEST(NoteKeys, EncapsulateAndDecapsulateAgree) {
  const KeyPair pair = keypair_from(1);
  Bytes ciphertext(kMlKemCiphertextSize), sent(32), received(32);
  CountingRandom random(9);
  ASSERT_EQ(builtin_ml_kem_768_encapsulate(pair.public_key, ciphertext, sent, random), MUROK_OK);
  ASSERT_EQ(builtin_ml_kem_768_decapsulate(pair.secret_key, ciphertext, received), MUROK_OK);
  EXPECT_EQ(sent, received);
  // Another key decapsulates to an unrelated secret, not an error.
  ASSERT_EQ(builtin_ml_kem_768_decapsulate(keypair_from(2).secret_key, ciphertext, received), MUROK_OK);
  // The second decapsulation has overwritten received, so this compares the sender's secret with
  // the one the wrong key produced.
  EXPECT_NE(sent, received);
}

TEST(NoteKeys, EveryWrongLengthIsInvalidArgument) {
  // Each call below gets one buffer that is a byte off and the others at their right size, so the
  // refusal can be pinned on that one argument.
  Bytes pk(1184), pk_short(1183), sk(64), sk_long(65), ct(1088), ct_short(1087), ss(32), ss_short(31), seed(64);
  CountingRandom random(0);
  EXPECT_EQ(builtin_ml_kem_768_generate_keypair(pk_short, sk, random), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_generate_keypair(pk, sk_long, random), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_keypair_from_seed(Bytes(63), pk, sk), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_keypair_from_seed(seed, pk_short, sk), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_keypair_from_seed(seed, pk, sk_long), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_encapsulate(pk_short, ct, ss, random), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_encapsulate(pk, ct_short, ss, random), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_encapsulate(pk, ct, ss_short, random), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_decapsulate(sk_long, ct, ss), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_decapsulate(sk, ct_short, ss), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(builtin_ml_kem_768_decapsulate(sk, ct, ss_short), MUROK_MP_ERR_INVALID_ARG);
}

TEST(NoteKeys, UnreducedPublicKeyIsADomainError) {
  Bytes bad = keypair_from(1).public_key;
  // A coefficient takes its low eight bits from byte 0 and its high four from the low half of byte
  // 1, giving 255 + 15 * 256 = 4095, above the ML-KEM modulus 3329. The OR leaves the upper half
  // of byte 1, which belongs to the second coefficient, as it was. The length stays right, so the
  // error is DOMAIN and not INVALID_ARG.
  bad[0] = 0xFF;
  bad[1] |= 0x0F;  // first 12-bit coefficient 4095
  Bytes ct(1088), ss(32);
  CountingRandom random(0);
  EXPECT_EQ(builtin_ml_kem_768_encapsulate(bad, ct, ss, random), MUROK_MP_ERR_DOMAIN);
  // The same code has to come up unchanged through the built-in sealer and through the public
  // encryption call.
  EXPECT_EQ(error_of(seal_note_ml_kem_768_with_builtin_provider(bad, kPayload, kContext, random)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(encrypt_note_ml_kem_768_aead_v1(bad, kPayload, kContext, random)), MUROK_MP_ERR_DOMAIN);
}

// ---- payload, context and derivations ----

TEST(NotePayload, LayoutOfASmallPayload) {
  AssetId asset;
  // Rising bytes from 0xA0 make a reversed or shifted asset id visible in the comparison.
  for (std::size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<std::uint8_t>(0xA0 + i);
  const common::WipedBytes payload = build_canonical_note_payload(asset, 5, common::as_bytes("ab"), {});
  // 18 label bytes + 32 asset bytes + 8 for the amount + 8 for the first length + 2 for "ab" + 8
  // for the second length = 76.
  ASSERT_EQ(payload.size(), 76u);
  Bytes expected = to_bytes(common::as_bytes("MurokNotePayloadV1"));
  expected.insert(expected.end(), asset.begin(), asset.end());
  // The amount 5, the length 2 and the length 0 are little-endian 64-bit numbers. An empty last
  // field still writes its eight length bytes.
  const Bytes tail = {5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), expected);
}

TEST(NoteContext, Framing) {
  AssetId asset{};
  asset[0] = 7;
  common::ByteWriter bytes;
  // The label and the fixed-size fields go in without a length. The values 3, 4 and 5 differ so
  // that swapped arguments would change the hash.
  bytes.text("Murok-NativeLattice-NoteEncryptionContext-v1").u32le(3).u64le(4).u64le(5).bytes(asset);
  // Each variable field is preceded by its length, the empty one included. That keeps ("x", "",
  // "yz") apart from ("x", "yz", ""), which would otherwise hash the same bytes.
  bytes.u64le(1).text("x").u64le(0).u64le(2).text("yz");
  EXPECT_EQ(build_note_encryption_context(3, 4, 5, asset, common::as_bytes("x"), {}, common::as_bytes("yz")),
            primitives::blake3(bytes.view()));
}

TEST(NoteDerivations, KeyAndNonceFraming) {
  const Bytes secret(32, 0x11);
  common::ByteWriter material;
  // The secret has a fixed size and goes in bare; the context varies and gets a length first, so
  // the material here is 32 + 8 + 8 = 48 bytes.
  material.bytes(secret).u64le(kContext.size()).bytes(kContext);
  // The key uses BLAKE3's derive-key mode with its own context string, whereas the nonce below is
  // a plain hash that carries its label as the first input bytes.
  primitives::Blake3 kdf = primitives::Blake3::derive_key("Murok ML-KEM-768 AEAD key v1");
  kdf.update(material.view());
  const auto expected_key = kdf.finalize();
  const common::SecretBytes key = derive_ml_kem_aead_key_v1(secret, kContext);
  EXPECT_TRUE(std::ranges::equal(key.span(), expected_key));

  const Bytes ciphertext(1088, 0x22);
  common::ByteWriter nonce_input;
  nonce_input.text("Murok ML-KEM-768 AEAD nonce v1").u64le(1088).bytes(ciphertext).u64le(kContext.size());
  nonce_input.bytes(kContext);
  const auto digest = primitives::blake3(nonce_input.view());
  const AeadNonce12 nonce = derive_ml_kem_aead_nonce_v1(ciphertext, kContext);
  // The nonce is the first 12 bytes of the 32-byte digest; the rest is dropped.
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), digest.begin()));
}

// ---- sealing and opening ----

TEST(NoteSealing, RoundTripAndDeterminismUnderAFixedSource) {
  const KeyPair pair = keypair_from(3);
  // Two sources with the same start, not one shared source: a second call on the first would
  // continue the counter and give another ciphertext.
  CountingRandom first(42), second(42);
  auto a = encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, first);
  auto b = encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, second);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->kem_ciphertext, b->kem_ciphertext);
  EXPECT_EQ(a->aead_ciphertext, b->aead_ciphertext);
  EXPECT_EQ(a->version, 1u);
  EXPECT_EQ(a->aead_ciphertext.size(), kPayload.size() + 16);
  EXPECT_EQ(Bytes(a->context.begin(), a->context.end()), kContext);

  auto opened = decrypt_note_ml_kem_768_aead_v1(pair.secret_key, a->kem_ciphertext, a->aead_ciphertext, kContext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_bytes(opened->span()), kPayload);
}

// The built-in sealer recomputed from its parts: encapsulation with the message the source gives,
// the derived key and nonce, and ChaCha20-Poly1305 with the context as associated data.
TEST(NoteSealing, BuiltinSealMatchesItsDefinition) {
  const KeyPair pair = keypair_from(9);
  CountingRandom random(200);
  auto env = seal_note_ml_kem_768_with_builtin_provider(pair.public_key, kPayload, kContext, random);
  ASSERT_TRUE(env.has_value());

  std::array<std::uint8_t, 32> m;
  // A fresh source replays what the sealer drew, bytes 200..231, since the one passed in has
  // already advanced. The match holds only while the sealer's first 32 drawn bytes are the
  // encapsulation message.
  CountingRandom(200).fill(m);
  auto encapsulation = primitives::mlkem768::encapsulate_with(pair.public_key, m);
  ASSERT_TRUE(encapsulation.has_value());
  EXPECT_EQ(env->kem_ciphertext, encapsulation->ciphertext);
  const common::SecretBytes key = derive_ml_kem_aead_key_v1(encapsulation->shared_secret.span(), kContext);
  const AeadNonce12 nonce = derive_ml_kem_aead_nonce_v1(encapsulation->ciphertext, kContext);
  auto expected = primitives::aead_seal(primitives::AeadAlgorithm::kChaCha20Poly1305, key.span().first<32>(), nonce,
                                        kContext, kPayload);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(Bytes(env->aead_ciphertext.begin(), env->aead_ciphertext.end()), *expected);
  EXPECT_EQ(env->version, 1u);
}

// A lone 16-byte tag is a sealed empty payload: it opens, to nothing, when the tag is right.
TEST(NoteSealing, ValidLoneTagOpensToAnEmptyPayload) {
  const KeyPair pair = keypair_from(10);
  Bytes kem(kMlKemCiphertextSize), secret(kMlKemSharedSecretSize);
  CountingRandom random(3);
  // Assembled by hand because both sealing functions refuse an empty payload, so neither can
  // produce this input for the opener.
  ASSERT_EQ(builtin_ml_kem_768_encapsulate(pair.public_key, kem, secret, random), MUROK_OK);
  const common::SecretBytes key = derive_ml_kem_aead_key_v1(secret, kContext);
  auto tag = primitives::aead_seal(primitives::AeadAlgorithm::kChaCha20Poly1305, key.span().first<32>(),
                                   derive_ml_kem_aead_nonce_v1(kem, kContext), kContext, {});
  ASSERT_TRUE(tag.has_value());
  ASSERT_EQ(tag->size(), 16u);
  auto opened = decrypt_note_ml_kem_768_aead_v1(pair.secret_key, kem, *tag, kContext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), 0u);
}

TEST(NoteSealing, OneBytePayloadGivesSeventeenAeadBytes) {
  const KeyPair pair = keypair_from(4);
  CountingRandom random(1);
  // One byte is the shortest payload the sealer takes: 1 + 16 tag bytes = 17.
  auto sealed = encrypt_note_ml_kem_768_aead_v1(pair.public_key, Bytes{0x5c}, kContext, random);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->aead_ciphertext.size(), 17u);
  auto opened = decrypt_note_ml_kem_768_aead_v1(pair.secret_key, sealed->kem_ciphertext, sealed->aead_ciphertext,
                                                kContext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_bytes(opened->span()), Bytes{0x5c});
}

TEST(NoteSealing, OpeningFailures) {
  const KeyPair pair = keypair_from(5);
  CountingRandom random(2);
  const EncryptedNoteEnvelope env = *encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, random);
  const Bytes aead(env.aead_ciphertext.begin(), env.aead_ciphertext.end());
  Bytes other_context = kContext;
  // One flipped bit is enough, as the context enters the key, the nonce and the associated data.
  other_context[3] ^= 1;
  Bytes flipped_tag = aead;
  flipped_tag.back() ^= 1;
  Bytes flipped_kem(env.kem_ciphertext.begin(), env.kem_ciphertext.end());
  // A KEM ciphertext of the right length still decapsulates, but to an unrelated secret. The
  // mismatch is therefore noticed at the AEAD tag, with the same code as a flipped tag.
  flipped_kem[100] ^= 1;
  const Bytes kem(env.kem_ciphertext.begin(), env.kem_ciphertext.end());

  struct Case {
    const char* name;
    Bytes secret_key;
    Bytes kem_ciphertext;
    Bytes aead_ciphertext;
    Bytes context;
    MurokErrorCode code;
  };
  // Two groups: INVALID_ARG for an empty AEAD part, an empty context or a wrong key or KEM length,
  // and DOMAIN for input that gets past those checks but does not authenticate. Fifteen AEAD bytes
  // fall in the second group, although they are too few to hold a tag.
  const Case cases[] = {
      {"context differs in one byte", pair.secret_key, kem, aead, other_context, MUROK_MP_ERR_DOMAIN},
      {"another recipient's key", keypair_from(6).secret_key, kem, aead, kContext, MUROK_MP_ERR_DOMAIN},
      {"flipped tag", pair.secret_key, kem, flipped_tag, kContext, MUROK_MP_ERR_DOMAIN},
      {"flipped KEM ciphertext", pair.secret_key, flipped_kem, aead, kContext, MUROK_MP_ERR_DOMAIN},
      {"15 AEAD bytes", pair.secret_key, kem, Bytes(aead.begin(), aead.begin() + 15), kContext, MUROK_MP_ERR_DOMAIN},
      {"a lone forged tag", pair.secret_key, kem, Bytes(16, 0), kContext, MUROK_MP_ERR_DOMAIN},
      {"empty AEAD", pair.secret_key, kem, {}, kContext, MUROK_MP_ERR_INVALID_ARG},
      {"empty context", pair.secret_key, kem, aead, {}, MUROK_MP_ERR_INVALID_ARG},
      {"secret key of 63 bytes", Bytes(63), kem, aead, kContext, MUROK_MP_ERR_INVALID_ARG},
      {"KEM ciphertext of 1087 bytes", pair.secret_key, Bytes(1087), aead, kContext, MUROK_MP_ERR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    auto opened = decrypt_note_ml_kem_768_aead_v1(c.secret_key, c.kem_ciphertext, c.aead_ciphertext, c.context);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.code) << c.name;
  }
}

TEST(NoteSealing, RefusedInputs) {
  const Bytes pk = keypair_from(7).public_key;
  CountingRandom random(0);
  EXPECT_EQ(error_of(encrypt_note_ml_kem_768_aead_v1(pk, {}, kContext, random)), MUROK_MP_ERR_INVALID_ARG);
  // The empty context is refused by this entry point, not by the sealer beneath it, as the last
  // check in this test shows.
  EXPECT_EQ(error_of(encrypt_note_ml_kem_768_aead_v1(pk, kPayload, {}, random)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(encrypt_note_ml_kem_768_aead_v1(Bytes(1185), kPayload, kContext, random)),
            MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(seal_note_ml_kem_768_with_builtin_provider(pk, {}, kContext, random)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(seal_note_ml_kem_768_with_builtin_provider(Bytes(1183), kPayload, kContext, random)),
            MUROK_MP_ERR_INVALID_ARG);
  // The built-in path itself accepts an empty context.
  EXPECT_TRUE(seal_note_ml_kem_768_with_builtin_provider(pk, kPayload, {}, random).has_value());
}

// ---- the outside sealer registry ----

// What a test sealer does and what it saw.
struct SealerScript {
  // Any nonzero value is returned at once, before the sealer writes any output.
  std::int32_t code = 0;
  std::optional<std::size_t> reported_length;  // report this instead of the true AEAD length
  int calls = 0;
  bool buffers_arrived_clean = false;
  std::size_t aead_capacity = 0;
  std::size_t public_key_length = 0;
  std::size_t kem_capacity = 0;
  // Holds the pointer the callback received, so a test can check that registration hands its host
  // context back unchanged.
  void* seen_context = nullptr;
};

// A faithful outside sealer: seals with the library's own algorithm, then follows its script.
extern "C" std::int32_t scripted_sealer(void* host_context, const std::uint8_t* public_key,
                                        std::uint64_t public_key_len, const std::uint8_t* payload,
                                        std::uint64_t payload_len, const std::uint8_t* context,
                                        std::uint64_t context_len, std::uint8_t* kem_out, std::uint64_t kem_cap,
                                        std::uint8_t* aead_out, std::uint64_t aead_cap, std::uint64_t* aead_len_out) {
  auto* script = static_cast<SealerScript*>(host_context);
  ++script->calls;
  script->seen_context = host_context;
  script->aead_capacity = aead_cap;
  script->public_key_length = public_key_len;
  script->kem_capacity = kem_cap;
  // Has to run before anything is written below. It scans both buffers over their full capacity
  // and also expects the length to start at zero.
  script->buffers_arrived_clean = *aead_len_out == 0 && std::all_of(kem_out, kem_out + kem_cap, [](auto b) { return b == 0; }) &&
                                  std::all_of(aead_out, aead_out + aead_cap, [](auto b) { return b == 0; });
  if (script->code != 0) return script->code;
  // The sealer uses its own source, so its output does not depend on the one the caller passed to
  // the encryption function.
  CountingRandom random(77);
  auto sealed = seal_note_ml_kem_768_with_builtin_provider(ByteSpan(public_key, public_key_len),
                                                           ByteSpan(payload, payload_len),
                                                           ByteSpan(context, context_len), random);
  if (!sealed) return sealed.error();
  std::copy(sealed->kem_ciphertext.begin(), sealed->kem_ciphertext.end(), kem_out);
  // The true bytes are written whatever length is then reported, so a scripted length changes just
  // the claim. For the 7-byte payload that is 23 bytes in a buffer of 519.
  std::copy(sealed->aead_ciphertext.begin(), sealed->aead_ciphertext.end(), aead_out);
  *aead_len_out = script->reported_length.value_or(sealed->aead_ciphertext.size());
  return 0;
}

class OutsideSealer : public testing::Test {
 protected:
  // Without this a later test would still call scripted_sealer, with the address of a script that
  // no longer exists.
  void TearDown() override { clear_c_ml_kem_aead_provider(); }
  // The registry receives the script's address, so the script must stay alive for every encryption
  // made while it is registered.
  void install(SealerScript& script) {
    ASSERT_EQ(register_c_ml_kem_aead_provider({&script, &scripted_sealer}), MUROK_OK);
  }
  const KeyPair pair = keypair_from(8);
  CountingRandom random{5};
};

TEST_F(OutsideSealer, AcceptedResultOpensWithTheRecipientKey) {
  SealerScript script;
  install(script);
  EXPECT_TRUE(ml_kem_provider_is_registered());
  auto sealed = encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, random);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(script.calls, 1);
  EXPECT_EQ(script.seen_context, &script);
  EXPECT_TRUE(script.buffers_arrived_clean);
  // The callee is given the payload size plus 512 bytes of room, 519 here, though only payload +
  // 16 is accepted as the result.
  EXPECT_EQ(script.aead_capacity, kPayload.size() + 512);
  EXPECT_EQ(script.public_key_length, 1184u);
  EXPECT_EQ(script.kem_capacity, 1088u);
  auto opened = decrypt_note_ml_kem_768_aead_v1(pair.secret_key, sealed->kem_ciphertext, sealed->aead_ciphertext,
                                                kContext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_bytes(opened->span()), kPayload);
}

TEST_F(OutsideSealer, ResultsThatCannotBeOpenedAreRefused) {
  // For the 7-byte payload these are 0, 7, 22, 24, 519 and 520, around the single accepted length
  // of 23. The last two are exactly the capacity and one past it.
  const std::size_t lengths[] = {0, kPayload.size(), kPayload.size() + 15, kPayload.size() + 17,
                                 kPayload.size() + 512, kPayload.size() + 513};
  for (std::size_t length : lengths) {
    SealerScript script;
    script.reported_length = length;
    // Replaces the registration of the previous round, whose script went out of scope with that
    // round.
    install(script);
    auto sealed = encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, random);
    ASSERT_FALSE(sealed.has_value()) << length;
    EXPECT_EQ(sealed.error(), MUROK_MP_ERR_DOMAIN) << length;
  }
}

TEST_F(OutsideSealer, ItsErrorCodeIsPassedThrough) {
  SealerScript script;
  script.code = 7;
  install(script);
  auto sealed = encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, random);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(static_cast<std::int32_t>(sealed.error()), 7);
}

TEST_F(OutsideSealer, RegistrationLifecycle) {
  // A null callback is refused and leaves the registry empty.
  EXPECT_EQ(register_c_ml_kem_aead_provider({nullptr, nullptr}), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_FALSE(ml_kem_provider_is_registered());
  clear_c_ml_kem_aead_provider();  // harmless with nothing registered

  SealerScript first, second;
  second.code = 9;
  install(first);
  install(second);  // replaces the first
  // Code 9 can only come from the second script; the first would have sealed normally.
  EXPECT_EQ(error_of(encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, random)), 9);
  EXPECT_EQ(first.calls, 0);

  clear_c_ml_kem_aead_provider();
  EXPECT_FALSE(ml_kem_provider_is_registered());
  EXPECT_TRUE(encrypt_note_ml_kem_768_aead_v1(pair.public_key, kPayload, kContext, random).has_value());
  EXPECT_EQ(second.calls, 1);  // the built-in sealer served the last call
}

}  // namespace
}  // namespace murok::proofs
