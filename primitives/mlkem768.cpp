#include "primitives/mlkem768.h"

#include <algorithm>
#include <utility>

#include "primitives/constant_time.h"
#include "primitives/keccak.h"
#include "primitives/mlkem768_poly.h"

namespace primitives::mlkem768 {
namespace {

using common::ZeroOnExit;

constexpr std::size_t kK = 3;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr int kDu = 10, kDv = 4;
constexpr std::size_t kUBytes = 32 * kDu, kVBytes = 32 * kDv;
static_assert(kEncapsulationKeySize == kPolyVecBytes + 32);
static_assert(kDecapsulationKeySize == kPolyVecBytes + kEncapsulationKeySize + 32 + 32);
static_assert(kCiphertextSize == kK * kUBytes + kVBytes);

// Offsets inside the 2,400-byte decapsulation key dk_pke || ek || H(ek) || z.
constexpr std::size_t kDkEkOffset = kPolyVecBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeySize;
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;

using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
using Seed32 = std::span<const std::uint8_t, 32>;

// Â[i][j] = SampleNTT(rho || j || i); the transpose swaps the two index bytes.
void sample_matrix(Matrix& a, Seed32 rho, bool transposed) {
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j) {
      const std::uint8_t index[2] = {std::uint8_t(transposed ? i : j), std::uint8_t(transposed ? j : i)};
      Shake128 xof;
      xof.absorb(rho).absorb(index);
      sample_ntt(a[i][j], xof);
    }
  }
}

// SamplePolyCBD_2(PRF_2(seed, nonce)), PRF_2 being SHAKE256 to 128 bytes.
void sample_noise(Poly& out, Seed32 seed, std::uint8_t nonce) {
  std::array<std::uint8_t, kCbdBytes> stream;
  ZeroOnExit wipe(stream);
  Shake256().absorb(seed).absorb(common::ByteSpan(&nonce, 1)).squeeze(stream);
  sample_cbd2(out, stream);
}

// G: SHA3-512 of a || b.
void hash_g(common::ByteSpan a, common::ByteSpan b, std::array<std::uint8_t, 64>& out) {
  Sha3_512Sponge().absorb(a).absorb(b).squeeze(out);
}

void decode_vector(PolyVec& v, common::ByteSpan bytes) {
  for (std::size_t i = 0; i < kK; ++i) from_bytes(v[i], bytes.subspan(i * kPolyBytes).first<kPolyBytes>());
}

void encode_vector(const PolyVec& v, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < kK; ++i) to_bytes(out.subspan(i * kPolyBytes).first<kPolyBytes>(), v[i]);
}

// What encryption under an encapsulation key computes with: Â^T and t̂ (public values).
struct EncryptionKey {
  Matrix a_transposed;
  PolyVec t;
};

// Decodes t̂ (ByteDecode_12, values taken mod q) and samples Â^T from an encoded key.
// REQUIRES: ek.size() == 1,184.
void load_encryption_key(EncryptionKey& key, common::ByteSpan ek) {
  decode_vector(key.t, ek.first(kPolyVecBytes));
  sample_matrix(key.a_transposed, ek.subspan(kPolyVecBytes).first<32>(), true);
}

// K-PKE.KeyGen(d): writes ek_pke (1,184 bytes) and dk_pke (1,152 bytes), and leaves in `key` the
// same values load_encryption_key(ek_pke) would give, so a caller that encrypts next need not
// sample the matrix again.
void pke_keygen(EncryptionKey& key, Seed32 d, std::span<std::uint8_t> ek, std::span<std::uint8_t> dk_pke) {
  const std::uint8_t k = kK;  // appended to d to separate parameter sets
  std::array<std::uint8_t, 64> rho_sigma;
  PolyVec s, e;
  ZeroOnExit wipe_seeds(rho_sigma);
  ZeroOnExit wipe_s(s);
  ZeroOnExit wipe_e(e);
  hash_g(d, common::ByteSpan(&k, 1), rho_sigma);
  ct::declassify(rho_sigma.data(), 32);  // rho is published in ek; sampling Â may branch on it
  const Seed32 rho(rho_sigma.data(), 32), sigma(rho_sigma.data() + 32, 32);

  Matrix& a = key.a_transposed;  // holds Â itself until the transpose at the end
  sample_matrix(a, rho, false);
  for (std::size_t i = 0; i < kK; ++i) sample_noise(s[i], sigma, std::uint8_t(i));
  for (std::size_t i = 0; i < kK; ++i) sample_noise(e[i], sigma, std::uint8_t(kK + i));
  for (std::size_t i = 0; i < kK; ++i) {
    ntt(s[i]);
    ntt(e[i]);
  }
  for (std::size_t i = 0; i < kK; ++i) {
    multiply_ntts_accumulate(key.t[i], a[i], s);
    to_montgomery(key.t[i]);
    add(key.t[i], e[i]);
  }
  encode_vector(key.t, ek.first(kPolyVecBytes));
  std::copy(rho.begin(), rho.end(), ek.begin() + kPolyVecBytes);
  encode_vector(s, dk_pke);
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = i + 1; j < kK; ++j) std::swap(a[i][j], a[j][i]);
  }
}

// K-PKE.Encrypt(ek, m, r) with ek in its loaded form.
void pke_encrypt(const EncryptionKey& key, Seed32 m, Seed32 r, std::span<std::uint8_t, kCiphertextSize> c) {
  PolyVec y, e1, u;
  Poly e2, v, mu;
  ZeroOnExit wipe_y(y);
  ZeroOnExit wipe_e1(e1);
  ZeroOnExit wipe_u(u);
  ZeroOnExit wipe_e2(e2);
  ZeroOnExit wipe_v(v);
  ZeroOnExit wipe_mu(mu);
  for (std::size_t i = 0; i < kK; ++i) sample_noise(y[i], r, std::uint8_t(i));
  for (std::size_t i = 0; i < kK; ++i) sample_noise(e1[i], r, std::uint8_t(kK + i));
  sample_noise(e2, r, std::uint8_t(2 * kK));
  for (auto& p : y) ntt(p);

  for (std::size_t i = 0; i < kK; ++i) {
    multiply_ntts_accumulate(u[i], key.a_transposed[i], y);
    inverse_ntt(u[i]);
    add(u[i], e1[i]);
    compress<kDu>(std::span(c).subspan(i * kUBytes).first<kUBytes>(), u[i]);
  }
  multiply_ntts_accumulate(v, key.t, y);
  inverse_ntt(v);
  add(v, e2);
  decompress<1>(mu, m);
  add(v, mu);
  compress<kDv>(std::span(c).subspan(kK * kUBytes).first<kVBytes>(), v);
}

// K-PKE.Decrypt(dk_pke, c): writes the 32-byte message.
void pke_decrypt(common::ByteSpan dk_pke, common::ByteSpan c, std::span<std::uint8_t, 32> m) {
  PolyVec s, u;
  Poly w, v;
  ZeroOnExit wipe_s(s);
  ZeroOnExit wipe_w(w);
  ZeroOnExit wipe_v(v);
  for (std::size_t i = 0; i < kK; ++i) {
    decompress<kDu>(u[i], c.subspan(i * kUBytes).first<kUBytes>());
    ntt(u[i]);
  }
  decode_vector(s, dk_pke);
  multiply_ntts_accumulate(w, s, u);
  inverse_ntt(w);
  decompress<kDv>(v, c.subspan(kK * kUBytes).first<kVBytes>());
  subtract(v, w);
  compress<1>(m, v);
}

// ML-KEM.KeyGen_internal(d, z), writing only the decapsulation key (which contains ek); `key` is
// left as for pke_keygen.
common::SecretBytes expand(EncryptionKey& key, std::span<const std::uint8_t, kSeedSize> seed_d_z) {
  common::SecretBytes dk(kDecapsulationKeySize);
  const std::span<std::uint8_t> out = dk.span();
  const std::span<std::uint8_t> ek = out.subspan(kDkEkOffset, kEncapsulationKeySize);
  pke_keygen(key, seed_d_z.first<32>(), ek, out.first(kPolyVecBytes));
  const auto ek_hash = sha3_256(ek);
  std::copy(ek_hash.begin(), ek_hash.end(), out.begin() + kDkHashOffset);
  std::copy(seed_d_z.begin() + 32, seed_d_z.end(), out.begin() + kDkZOffset);
  return dk;
}

// ML-KEM.Decaps_internal with a 2,400-byte key whose form has been checked and its ek loaded.
common::SecretBytes decapsulate_expanded(common::ByteSpan dk, const EncryptionKey& key, common::ByteSpan c) {
  const common::ByteSpan dk_pke = dk.first(kPolyVecBytes);
  const common::ByteSpan ek_hash = dk.subspan(kDkHashOffset, 32);
  const common::ByteSpan z = dk.subspan(kDkZOffset, 32);

  std::array<std::uint8_t, 32> m, rejection;
  std::array<std::uint8_t, 64> key_and_r;
  std::array<std::uint8_t, kCiphertextSize> reencrypted;
  ZeroOnExit wipe_m(m);
  ZeroOnExit wipe_rejection(rejection);
  ZeroOnExit wipe_kr(key_and_r);
  ZeroOnExit wipe_c(reencrypted);

  pke_decrypt(dk_pke, c, m);
  hash_g(m, ek_hash, key_and_r);
  Shake256().absorb(z).absorb(c).squeeze(rejection);
  pke_encrypt(key, m, Seed32(key_and_r.data() + 32, 32), reencrypted);

  common::SecretBytes shared(common::ByteSpan(key_and_r.data(), kSharedSecretSize));
  const std::uint8_t matches = ct::equal_mask(c, reencrypted);
  ct::conditional_move(shared.span(), rejection, std::uint8_t(~matches));
  return shared;
}

}  // namespace

KeyPair keypair_from_seed(std::span<const std::uint8_t, kSeedSize> seed_d_z) {
  // Only ek leaves; the seed stands for the rest of the decapsulation key, so H(ek) is not needed.
  KeyPair pair{{}, common::SecretBytes(seed_d_z)};
  EncryptionKey unused;
  std::array<std::uint8_t, kPolyVecBytes> dk_pke;
  ZeroOnExit wipe(dk_pke);
  pke_keygen(unused, seed_d_z.first<32>(), pair.encapsulation_key, dk_pke);
  return pair;
}

KeyPair generate_keypair(common::RandomSource& random) {
  common::SecretBytes seed(kSeedSize);
  random.fill(seed.span());
  return keypair_from_seed(seed.span().first<kSeedSize>());
}

common::SecretBytes expand_decapsulation_key(std::span<const std::uint8_t, kSeedSize> seed_d_z) {
  EncryptionKey unused;
  return expand(unused, seed_d_z);
}

bool encapsulation_key_is_valid(common::ByteSpan ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  bool reduced = true;
  for (std::size_t i = 0; i < kK; ++i) reduced &= bytes_are_reduced(ek.subspan(i * kPolyBytes).first<kPolyBytes>());
  return reduced;
}

common::Result<Encapsulation> encapsulate_with(common::ByteSpan ek, std::span<const std::uint8_t, 32> m) {
  if (ek.size() != kEncapsulationKeySize) {
    return common::fail("ml-kem-768: bad encapsulation key length: got={} want={}", ek.size(), kEncapsulationKeySize);
  }
  if (!encapsulation_key_is_valid(ek)) return common::fail("ml-kem-768: encapsulation key coefficient not below 3329");

  std::array<std::uint8_t, 64> key_and_r;
  ZeroOnExit wipe(key_and_r);
  hash_g(m, sha3_256(ek), key_and_r);
  Encapsulation result{{}, common::SecretBytes(common::ByteSpan(key_and_r.data(), kSharedSecretSize))};
  EncryptionKey key;
  load_encryption_key(key, ek);
  pke_encrypt(key, m, Seed32(key_and_r.data() + 32, 32), result.ciphertext);
  return result;
}

common::Result<Encapsulation> encapsulate(common::ByteSpan ek, common::RandomSource& random) {
  std::array<std::uint8_t, 32> m;
  ZeroOnExit wipe(m);
  random.fill(m);
  return encapsulate_with(ek, m);
}

common::Result<common::SecretBytes> decapsulate(common::ByteSpan dk, common::ByteSpan ciphertext) {
  if (ciphertext.size() != kCiphertextSize) {
    return common::fail("ml-kem-768: bad ciphertext length: got={} want={}", ciphertext.size(), kCiphertextSize);
  }
  if (dk.size() == kSeedSize) {
    // Re-encryption reuses the matrix that key generation sampled.
    EncryptionKey key;
    const common::SecretBytes expanded = expand(key, dk.first<kSeedSize>());
    return decapsulate_expanded(expanded.span(), key, ciphertext);
  }
  if (dk.size() != kDecapsulationKeySize) {
    return common::fail("ml-kem-768: bad decapsulation key length: got={} want={} or {}", dk.size(), kSeedSize,
                        kDecapsulationKeySize);
  }
  // The stored H(ek) and ek are both public, so this check may exit early.
  const auto ek_hash = sha3_256(dk.subspan(kDkEkOffset, kEncapsulationKeySize));
  if (!std::equal(ek_hash.begin(), ek_hash.end(), dk.begin() + kDkHashOffset)) {
    return common::fail("ml-kem-768: decapsulation key hash check failed");
  }
  EncryptionKey key;
  load_encryption_key(key, dk.subspan(kDkEkOffset, kEncapsulationKeySize));
  return decapsulate_expanded(dk, key, ciphertext);
}

}  // namespace primitives::mlkem768
