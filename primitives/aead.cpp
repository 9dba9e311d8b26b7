/*
 * Seals and opens single messages through OpenSSL's EVP interface. Both directions follow one
 * order: start keys a fresh context, update feeds the associated data without output and then the
 * text, and a final call completes the tag. Sealing reads the tag after that call; opening must
 * supply it before, because the final call does the comparison. Each message has its own context,
 * so calls share no cipher state.
 */
#include "primitives/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace primitives {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* cipher_of(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::kChaCha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

// Both limits come from a 32-bit block counter. ChaCha20 spends one 64-byte block on the Poly1305
// key, leaving (2^32 - 1) * 64 = 2^38 - 64; GCM has (2^32 - 2) blocks of 16 bytes, which is 2^36 -
// 32.
std::uint64_t max_plaintext(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::kChaCha20Poly1305 ? (std::uint64_t(1) << 38) - 64
                                                       : (std::uint64_t(1) << 36) - 32;
}

// A context keyed for one message in the given direction, or null on an OpenSSL failure.
CipherCtx start(AeadAlgorithm algorithm, bool encrypt, AeadKey key, AeadNonce nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is chosen first without a key, since the nonce length must be set before the nonce
  // is read; the second init passes a null cipher to keep that choice.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher_of(algorithm), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(kAeadNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return CipherCtx(nullptr, EVP_CIPHER_CTX_free);
  }
  return ctx;
}

// Feeds `in` through the cipher in pieces that fit OpenSSL's int lengths. With out == nullptr the
// bytes are authenticated only (associated data); otherwise in.size() bytes are written to out.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, common::ByteSpan in) {
  // 2^30 is below INT_MAX, so the cast is exact; 2^30 + 5 bytes take two passes, of 2^30 and 5.
  // Empty input makes no call and succeeds.
  constexpr std::size_t kPiece = std::size_t(1) << 30;
  for (std::size_t at = 0; at < in.size(); at += kPiece) {
    const int n = int(std::min(kPiece, in.size() - at));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + at, &written, in.data() + at, n) != 1) return false;
    // The next piece is written at offset at + kPiece, so a short write would leave a gap in the
    // output.
    if (out != nullptr && written != n) return false;
  }
  return true;
}

}  // namespace

common::Result<common::Bytes> aead_seal(AeadAlgorithm algorithm, AeadKey key, AeadNonce nonce,
                                        common::ByteSpan aad, common::ByteSpan plaintext) {
  if (plaintext.size() > max_plaintext(algorithm)) return common::fail("aead: plaintext too long");
  common::Bytes sealed(plaintext.size() + kAeadTagSize);
  CipherCtx ctx = start(algorithm, true, key, nonce);
  int final_len = 0;
  // The final call points at the tag's place but must write nothing; the tag then fills those 16
  // bytes.
  if (!ctx || !update(ctx.get(), nullptr, aad) || !update(ctx.get(), sealed.data(), plaintext) ||
      EVP_CipherFinal_ex(ctx.get(), sealed.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), sealed.data() + plaintext.size()) !=
          1) {
    return common::fail("aead: openssl encryption failed");
  }
  return sealed;
}

common::Result<common::SecretBytes> aead_open(AeadAlgorithm algorithm, AeadKey key, AeadNonce nonce,
                                              common::ByteSpan aad, common::ByteSpan sealed) {
  if (sealed.size() < kAeadTagSize) return common::fail("aead: sealed message shorter than its tag");
  const common::ByteSpan ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  std::uint8_t tag[kAeadTagSize];
  // A copy is needed because the OpenSSL control call takes a non-const pointer.
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag);

  // Decrypted bytes go straight into zeroing storage, which is released (wiped) on failure.
  common::SecretBytes plaintext(ciphertext.size());
  CipherCtx ctx = start(algorithm, false, key, nonce);
  if (!ctx) return common::fail("aead: openssl decryption failed");
  std::uint8_t final_sink[kAeadTagSize];  // stream modes write nothing at the end
  int final_len = 0;
  // Until the final call succeeds, plaintext holds unverified bytes and must not be used.
  const bool ok = update(ctx.get(), nullptr, aad) && update(ctx.get(), plaintext.data(), ciphertext) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), final_sink, &final_len) == 1;
  if (!ok) return common::fail("aead: message authentication failed");
  return plaintext;
}

}  // namespace primitives
