// Sealing notes (and opening what was sealed), and outside sealers, through the C signatures. The
// refusals of opening are note_exports_test.cpp's.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "murokcore/codec/status_message.h"
#include "murokcore/include/murokcore.h"

namespace murok::ffi {
namespace {

using common::Bytes;

// Seals notes and opens them again through the C exports, first with the built-in sealer and then
// with a scripted outside one. Helper functions wrap the raw calls: they pass vectors in, take
// ownership of the result buffers and return plain values to compare. The scripted sealer gets its
// Script through the context pointer, records what it saw there, and seals by calling the library
// again with itself unregistered. The registration outlives a single call, so the fixture clears
// it after each test.
Bytes status(std::uint32_t value, std::string_view text) { return codec::encode_status_message_pb(value, text); }

// Copies the bytes, frees the buffer and resets the record to empty, so the same record can be
// used again without a stale pointer.
Bytes take(MurokByteBuffer& out) {
  Bytes bytes(out.ptr, out.ptr + out.len);
  murok_free_byte_buffer(&out);
  out = {};
  return bytes;
}

// Turns an empty vector into a definite null pointer with length 0, since data() on an empty
// vector may or may not be null. The exports accept that pair as an empty range, so the empty
// cases reach the sealing stage.
const std::uint8_t* ptr(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

// A key pair made from a fixed seed pattern, so every Recipient holds the same keys and a failing
// test can be repeated. The byte vectors get their full size first because the export writes into
// them through bare pointers.
struct Recipient {
  Bytes public_key = Bytes(MUROK_ML_KEM_768_PUBLIC_KEY_BYTES);
  Bytes secret_key = Bytes(MUROK_ML_KEM_768_SECRET_KEY_BYTES);
  Recipient() {
    std::array<std::uint8_t, MUROK_ML_KEM_768_SECRET_KEY_BYTES> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(3 * i + 1);
    EXPECT_EQ(murok_kem_keypair_from_seed(seed.data(), public_key.data(), secret_key.data()), MUROK_OK);
  }
};

// Eleven bytes with a zero inside, so code that treated the payload as a C string would stop after
// nine and fail the comparison.
const Bytes kPayload = {'M', 'u', 'r', 'o', 'k', 'N', 'o', 't', 'e', 0x00, 0x42};
const Bytes kContext(32, 0x5C);

struct Sealed {
  std::int32_t code;
  Bytes kem, aead;
};

Sealed encrypt(const Bytes& key, const Bytes& payload, const Bytes& context) {
  MurokByteBuffer kem{}, aead{};
  const std::int32_t code = murok_encrypt_note_ml_kem_768_aead_v1(
      ptr(key), key.size(), ptr(payload), payload.size(), ptr(context), context.size(), &kem, &aead);
  // Members in a braced list are initialised from left to right, and each take empties its own
  // record. On a refusal both vectors hold the status message instead of ciphertext.
  return {code, take(kem), take(aead)};
}

struct Opened {
  std::int32_t code;
  Bytes payload;
};

Opened decrypt(const Bytes& key, const Bytes& kem, const Bytes& aead, const Bytes& context) {
  MurokByteBuffer out{};
  const std::int32_t code = murok_decrypt_note_ml_kem_768_aead_v1(ptr(key), key.size(), ptr(kem), kem.size(),
                                                                  ptr(aead), aead.size(), ptr(context),
                                                                  context.size(), &out);
  return {code, take(out)};
}

// One good note is opened, then three copies are tried with a single bit changed in the sealed
// bytes, the KEM ciphertext or the context. All three must give the same code and text, so the
// answer does not tell which part was altered.
TEST(NoteSealingExports, RoundTripAndTamperedNotes) {
  const Recipient r;
  const Sealed sealed = encrypt(r.public_key, kPayload, kContext);
  ASSERT_EQ(sealed.code, MUROK_OK);
  EXPECT_EQ(sealed.kem.size(), MUROK_ML_KEM_768_CIPHERTEXT_BYTES);
  // The sealed part is the payload plus a 16-byte authentication tag, here 11 + 16 = 27 bytes.
  EXPECT_EQ(sealed.aead.size(), kPayload.size() + 16);
  const Opened opened = decrypt(r.secret_key, sealed.kem, sealed.aead, kContext);
  ASSERT_EQ(opened.code, MUROK_OK);
  EXPECT_EQ(opened.payload, kPayload);

  const Bytes failed = status(13, "ML-KEM note decrypt failed");
  Bytes flipped_aead = sealed.aead;
  flipped_aead[3] ^= 0x01;
  Bytes flipped_kem = sealed.kem;
  // The length stays right, so decapsulation still yields a secret, only a different one. The note
  // then fails authentication, which is why a domain error is expected and not an invalid
  // argument.
  flipped_kem[700] ^= 0x80;
  Bytes other_context = kContext;
  other_context[31] ^= 0x01;
  for (const Opened& o : {decrypt(r.secret_key, sealed.kem, flipped_aead, kContext),
                          decrypt(r.secret_key, flipped_kem, sealed.aead, kContext),
                          decrypt(r.secret_key, sealed.kem, sealed.aead, other_context)}) {
    EXPECT_EQ(o.code, MUROK_MP_ERR_DOMAIN);
    EXPECT_EQ(o.payload, failed);
  }
  // Called directly because the decrypt helper always supplies a record.
  EXPECT_EQ(murok_decrypt_note_ml_kem_768_aead_v1(r.secret_key.data(), r.secret_key.size(), sealed.kem.data(),
                                                  sealed.kem.size(), sealed.aead.data(), sealed.aead.size(),
                                                  kContext.data(), kContext.size(), nullptr),
            MUROK_MP_ERR_INVALID_ARG);  // opened, but there is no record to fill
}

TEST(NoteSealingExports, EncryptRefusalsFillBothBuffers) {
  const Recipient r;
  // One byte short of the 1184 an ML-KEM-768 public key has.
  const Bytes short_key(r.public_key.begin(), r.public_key.end() - 1);
  Bytes unreduced_key = r.public_key;
  unreduced_key[0] = 0xFF;
  // Coefficients are packed in 12 bits, low bits first: 0xFF plus the low nibble 0xF gives 255 +
  // 15 * 256 = 4095, above the modulus 3329. The OR leaves the high nibble alone, as it belongs to
  // the second coefficient. The length is right, so the code is -4 and not -1.
  unreduced_key[1] |= 0x0F;  // first coefficient 4095
  const struct {
    const char* what;
    Bytes key, payload, context;
    std::int32_t code;
    Bytes response;
  } cases[] = {
      {"1183-byte key", short_key, kPayload, kContext, -1, status(10, "ML-KEM note encrypt failed")},
      {"empty payload", r.public_key, {}, kContext, -1, status(10, "ML-KEM note encrypt failed")},
      {"empty context", r.public_key, kPayload, {}, -1, status(10, "ML-KEM note encrypt failed")},
      {"unreduced key", unreduced_key, kPayload, kContext, -4, status(13, "ML-KEM note encrypt failed")},
  };
  // Both records must carry the full status message, so a caller can read the reason from either
  // one.
  for (const auto& c : cases) {
    const Sealed got = encrypt(c.key, c.payload, c.context);
    EXPECT_EQ(got.code, c.code) << c.what;
    EXPECT_EQ(got.kem, c.response) << c.what;
    EXPECT_EQ(got.aead, c.response) << c.what;
  }

  MurokByteBuffer kem{}, aead{};
  // Null with length 4 is stopped at the pointer check, whereas the empty payload above, null with
  // length 0, gets past it and is refused by the sealing.
  EXPECT_EQ(murok_encrypt_note_ml_kem_768_aead_v1(r.public_key.data(), r.public_key.size(), nullptr, 4,
                                                  kContext.data(), kContext.size(), &kem, &aead),
            MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(take(kem), status(10, "note encrypt pointer is null"));
  EXPECT_EQ(take(aead), status(10, "note encrypt pointer is null"));
}

// The return code reports the missing record, yet the part whose record was given is complete. A
// caller must therefore free a filled buffer even when the call returns an error.
TEST(NoteSealingExports, ANullResultPointerStillHandsOverTheOtherPart) {
  const Recipient r;
  MurokByteBuffer kem{}, aead{};
  EXPECT_EQ(murok_encrypt_note_ml_kem_768_aead_v1(r.public_key.data(), r.public_key.size(), kPayload.data(),
                                                  kPayload.size(), kContext.data(), kContext.size(), &kem, nullptr),
            MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(take(kem).size(), MUROK_ML_KEM_768_CIPHERTEXT_BYTES);
  EXPECT_EQ(murok_encrypt_note_ml_kem_768_aead_v1(r.public_key.data(), r.public_key.size(), kPayload.data(),
                                                  kPayload.size(), kContext.data(), kContext.size(), nullptr, &aead),
            MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(take(aead).size(), kPayload.size() + 16);
}

// An outside sealer that delegates to the library's own exports, then reports what its script
// says. It re-registers itself while sealing, which only works because the library calls it
// without its registry lock held.
struct Script {
  // The length to report in place of the true one; left empty, the true sealed length is reported.
  std::optional<std::uint64_t> reported;
  // A nonzero value makes the sealer return it before it seals anything or writes any output.
  std::int32_t code = 0;
  int calls = 0;
  std::uint64_t aead_capacity = 0;
  bool reentered = false;
};

// Counts the call, registers itself again, then either returns the scripted code or seals through
// the library and copies both parts into the caller's areas. The context pointer must refer to a
// live Script for as long as the sealer is registered.
extern "C" std::int32_t scripted_seal(void* context, const std::uint8_t* key, std::uint64_t key_len,
                                      const std::uint8_t* payload, std::uint64_t payload_len,
                                      const std::uint8_t* note_context, std::uint64_t note_context_len,
                                      std::uint8_t* kem_out, std::uint64_t kem_cap, std::uint8_t* aead_out,
                                      std::uint64_t aead_cap, std::uint64_t* written) {
  auto* script = static_cast<Script*>(context);
  ++script->calls;
  script->aead_capacity = aead_cap;
  const MurokNoteProvider self{context, scripted_seal};
  // Would deadlock or fail if the library held a non-recursive registry lock during this callback.
  script->reentered = murok_register_ml_kem_aead_provider(&self) == MUROK_OK;
  if (script->code != 0) return script->code;

  // Without this the nested encrypt call would come straight back into this function and recurse
  // without end.
  murok_clear_ml_kem_aead_provider();  // seal with the built-in sealer, then restore
  MurokByteBuffer kem{}, aead{};
  const std::int32_t rc = murok_encrypt_note_ml_kem_768_aead_v1(key, key_len, payload, payload_len, note_context,
                                                                note_context_len, &kem, &aead);
  (void)murok_register_ml_kem_aead_provider(&self);
  // The KEM part must fill its area exactly, while the sealed part may be shorter than its
  // capacity. Checking both before copying keeps the writes inside the caller's areas.
  if (rc == MUROK_OK && kem.len == kem_cap && aead.len <= aead_cap) {
    std::copy(kem.ptr, kem.ptr + kem.len, kem_out);
    std::copy(aead.ptr, aead.ptr + aead.len, aead_out);
    *written = script->reported.value_or(aead.len);
  }
  // Freed whatever the nested call returned, since a refusal fills these records as well, with
  // status messages.
  murok_free_byte_buffer(&kem);
  murok_free_byte_buffer(&aead);
  return rc;
}

class OutsideSealerExports : public testing::Test {
 protected:
  // The registry keeps a pointer to this fixture's script, which is destroyed after the test.
  // Clearing here keeps a later test from calling a sealer whose context is gone.
  void TearDown() override { murok_clear_ml_kem_aead_provider(); }
  void install() {
    const MurokNoteProvider provider{&script, scripted_seal};
    ASSERT_EQ(murok_register_crypto_provider(&provider), MUROK_OK);
  }
  Script script;
  Recipient r;
};

TEST_F(OutsideSealerExports, SealsWithoutTheLockHeldAndItsNotesOpen) {
  install();
  const Sealed sealed = encrypt(r.public_key, kPayload, kContext);
  ASSERT_EQ(sealed.code, MUROK_OK);
  EXPECT_EQ(script.calls, 1);
  EXPECT_TRUE(script.reentered);
  // The sealer is offered the payload size plus 512 bytes of room, here 11 + 512 = 523, though
  // only 27 are needed.
  EXPECT_EQ(script.aead_capacity, kPayload.size() + 512);
  EXPECT_EQ(decrypt(r.secret_key, sealed.kem, sealed.aead, kContext).payload, kPayload);
}

// The nested sealing succeeds and its bytes are copied, so the reported length of 0 alone causes
// the refusal. Both buffers must then hold the status message and no part of the note.
TEST_F(OutsideSealerExports, ZeroBytesReportedIsADomainError) {
  script.reported = 0;
  install();
  const Sealed sealed = encrypt(r.public_key, kPayload, kContext);
  EXPECT_EQ(sealed.code, MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(sealed.kem, status(13, "ML-KEM note encrypt failed"));
  EXPECT_EQ(sealed.aead, status(13, "ML-KEM note encrypt failed"));
}

// A script with a code set returns before it clears the registry, so it is still registered after
// the first call. The second call succeeds with the count still at 1, which shows that the
// built-in sealer did the work.
TEST_F(OutsideSealerExports, ItsOwnCodeIsReturnedAndClearingRestoresTheBuiltinSealer) {
  script.code = -13;
  install();
  EXPECT_EQ(encrypt(r.public_key, kPayload, kContext).code, MUROK_MP_ERR_SECURITY_POLICY);
  murok_clear_ml_kem_aead_provider();
  EXPECT_EQ(encrypt(r.public_key, kPayload, kContext).code, MUROK_OK);
  EXPECT_EQ(script.calls, 1);
}

// The null record is refused by the export before it reads any field, the missing function by the
// registration behind it. One registration export forwards to the other, so each case covers the
// path they share.
TEST(OutsideSealerRegistration, RefusesMissingRecordsAndFunctions) {
  EXPECT_EQ(murok_register_crypto_provider(nullptr), MUROK_MP_ERR_INVALID_ARG);
  const MurokNoteProvider no_function{nullptr, nullptr};
  EXPECT_EQ(murok_register_ml_kem_aead_provider(&no_function), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::ffi
