#include "primitives/dilithium2.h"

#include <algorithm>
#include <memory>

#include "primitives/constant_time.h"
#include "primitives/dilithium2_pack.h"
#include "primitives/dilithium2_sample.h"
#include "primitives/keccak.h"

namespace primitives::dilithium2 {
namespace {

using namespace detail;

// ---- shared steps ----

// The public key and t0 of (rho, s1, s2): t = A s1 + s2, split by Power2Round into t1 and t0.
struct PublicPart {
  VecK t1;
  VecK t0;
};

void compute_public_part(PublicPart& out, const Matrix& a, const VecL& s1, const VecK& s2) {
  VecL s1_hat = s1;
  common::ZeroOnExit wipe_s1_hat(s1_hat);
  for_each_poly(s1_hat, ntt);

  VecK t;
  common::ZeroOnExit wipe_t(t);
  multiply_matrix(t, a, s1_hat);
  for (int i = 0; i < kK; ++i) {
    reduce(t[i]);
    invntt_to_mont(t[i]);
    add(t[i], t[i], s2[i]);
    caddq(t[i]);
    for (int j = 0; j < kN; ++j) out.t1[i].c[j] = power2round(out.t0[i].c[j], t[i].c[j]);
  }
}

Seed hash_public_key(std::span<const std::uint8_t, kPublicKeyBytes> public_key) {
  Seed tr;
  shake256(public_key, tr);
  return tr;
}

// Validates the length and field ranges of a secret key and unpacks it.
common::Status unpack_checked(SecretKeyParts& parts, common::ByteSpan secret_key) {
  if (secret_key.size() != kSecretKeyBytes) return common::fail("bad dilithium2 private key size");
  if (!ct::declassified(unpack_secret_key(parts, secret_key.first<kSecretKeyBytes>()))) {
    return common::fail("malformed dilithium2 private key");
  }
  return {};
}

// mu = CRH(tr ‖ message).
std::array<std::uint8_t, kCrhBytes> message_representative(const Seed& tr, common::ByteSpan message) {
  std::array<std::uint8_t, kCrhBytes> mu;
  Shake256().absorb(tr).absorb(message).squeeze(mu);
  return mu;
}

// c~ = H(mu ‖ w1 packed). While signing, w1 of a rejected attempt is never published, so its
// packed form is wiped too.
Seed challenge_seed(const std::array<std::uint8_t, kCrhBytes>& mu, const VecK& w1) {
  std::array<std::uint8_t, kK * kPolyW1Bytes> packed;
  common::ZeroOnExit wipe(packed);
  for (int i = 0; i < kK; ++i) {
    pack_w1(std::span(packed).subspan(std::size_t(i) * kPolyW1Bytes).first<kPolyW1Bytes>(), w1[i]);
  }
  Seed c_tilde;
  Shake256().absorb(mu).absorb(packed).squeeze(c_tilde);
  return c_tilde;
}

// ---- key generation ----

// Everything secret that key generation touches, wiped as one object.
struct KeyGenState {
  std::array<std::uint8_t, 2 * kSeedBytes + kCrhBytes> expanded;  // rho ‖ rho' ‖ K
  CrhSeed rho_prime;
  SecretKeyParts sk;
  PublicPart pub;
};

// ---- signing ----

// The secret state of one signing call, wiped as one object on every path.
struct SigningState {
  SecretKeyParts sk;
  std::array<std::uint8_t, kCrhBytes> mu;
  CrhSeed rho_prime;
  VecL s1_hat;
  VecK s2_hat, t0_hat;
  VecL y, z;
  VecK w0, w1, h;
  Poly c;
  Seed c_tilde;
};

// One attempt with mask nonce `nonce`; true when the candidate passes every rejection test, leaving
// c~, z and h in the state. The checks are combined before the single branch, so a rejection reveals
// neither which test failed nor where.
bool try_sign(SigningState& s, const Matrix& a, std::uint16_t nonce) {
  for (int i = 0; i < kL; ++i) sample_gamma1(s.y[i], s.rho_prime, std::uint16_t(kL * nonce + i));

  // w = A y, split into high and low parts.
  s.z = s.y;
  for_each_poly(s.z, ntt);
  multiply_matrix(s.w1, a, s.z);
  for (int i = 0; i < kK; ++i) {
    reduce(s.w1[i]);
    invntt_to_mont(s.w1[i]);
    caddq(s.w1[i]);
    for (int j = 0; j < kN; ++j) s.w1[i].c[j] = decompose(s.w0[i].c[j], s.w1[i].c[j]);
  }
  s.c_tilde = challenge_seed(s.mu, s.w1);
  // The challenge sampler may reveal how many bytes of c~ its rejection step skips (see there).
  ct::declassify(s.c_tilde.data(), s.c_tilde.size());
  sample_challenge(s.c, s.c_tilde);
  ntt(s.c);

  // z = y + c s1 must not reveal s1.
  for (int i = 0; i < kL; ++i) {
    pointwise_montgomery(s.z[i], s.c, s.s1_hat[i]);
    invntt_to_mont(s.z[i]);
    add(s.z[i], s.z[i], s.y[i]);
    reduce(s.z[i]);
  }
  bool reject = exceeds_norm(s.z, kGamma1 - kBeta);

  // w0 - c s2 must keep the high bits of w and hide s2; c t0 must stay small.
  for (int i = 0; i < kK; ++i) {
    pointwise_montgomery(s.h[i], s.c, s.s2_hat[i]);
    invntt_to_mont(s.h[i]);
    sub(s.w0[i], s.w0[i], s.h[i]);
    reduce(s.w0[i]);
  }
  reject |= exceeds_norm(s.w0, kGamma2 - kBeta);
  for (int i = 0; i < kK; ++i) {
    pointwise_montgomery(s.h[i], s.c, s.t0_hat[i]);
    invntt_to_mont(s.h[i]);
    reduce(s.h[i]);
  }
  reject |= exceeds_norm(s.h, kGamma2);

  // Hints that let the verifier recover w1 from w - c s2 + c t0.
  std::uint32_t hint_count = 0;
  for (int i = 0; i < kK; ++i) {
    add(s.w0[i], s.w0[i], s.h[i]);
    for (int j = 0; j < kN; ++j) {
      s.h[i].c[j] = std::int32_t(make_hint(s.w0[i].c[j], s.w1[i].c[j]));
      hint_count += std::uint32_t(s.h[i].c[j]);
    }
  }
  reject |= hint_count > std::uint32_t(kOmega);
  return !ct::declassified(reject);  // only the verdict of the attempt is revealed
}

Signature sign_unpacked(SigningState& s, common::ByteSpan message) {
  const SecretKeyParts& sk = s.sk;
  s.mu = message_representative(sk.tr, message);
  // Deterministic randomness: rho' = CRH(K ‖ mu).
  Shake256().absorb(sk.key).absorb(s.mu).squeeze(s.rho_prime);

  auto a = std::make_unique<Matrix>();
  expand_matrix(*a, sk.rho);
  s.s1_hat = sk.s1;
  s.s2_hat = sk.s2;
  s.t0_hat = sk.t0;
  for_each_poly(s.s1_hat, ntt);
  for_each_poly(s.s2_hat, ntt);
  for_each_poly(s.t0_hat, ntt);

  std::uint16_t nonce = 0;
  while (!try_sign(s, *a, nonce)) ++nonce;
  ct::declassify(&s.h, sizeof s.h);  // the accepted hint is published; encoding it branches on it

  Signature signature;
  pack_signature(signature, s.c_tilde, s.z, s.h);
  return signature;
}

}  // namespace

KeyPair keypair_from_seed(std::span<const std::uint8_t, kSeedBytes> seed) {
  auto state = std::make_unique<KeyGenState>();
  common::ZeroOnExit wipe(*state);
  SecretKeyParts& sk = state->sk;

  shake256(seed, state->expanded);
  const auto expanded = std::span(state->expanded);
  std::ranges::copy(expanded.first<kSeedBytes>(), sk.rho.begin());
  ct::declassify(sk.rho.data(), sk.rho.size());  // published in the public key; ExpandA branches on it
  std::ranges::copy(expanded.subspan<kSeedBytes, kCrhBytes>(), state->rho_prime.begin());
  std::ranges::copy(expanded.last<kSeedBytes>(), sk.key.begin());

  auto a = std::make_unique<Matrix>();
  expand_matrix(*a, sk.rho);
  std::uint16_t nonce = 0;
  for (Poly& p : sk.s1) sample_eta(p, state->rho_prime, nonce++);
  for (Poly& p : sk.s2) sample_eta(p, state->rho_prime, nonce++);
  compute_public_part(state->pub, *a, sk.s1, sk.s2);
  sk.t0 = state->pub.t0;

  KeyPair pair{common::SecretBytes(kSecretKeyBytes), {}};
  pack_public_key(pair.public_key, sk.rho, state->pub.t1);
  sk.tr = hash_public_key(pair.public_key);
  pack_secret_key(pair.secret_key.span().first<kSecretKeyBytes>(), sk);
  return pair;
}

KeyPair generate_keypair(common::RandomSource& source) {
  std::array<std::uint8_t, kSeedBytes> seed;
  common::ZeroOnExit wipe(seed);
  source.fill(seed);
  return keypair_from_seed(seed);
}

common::Result<Signature> sign(common::ByteSpan secret_key, common::ByteSpan message) {
  auto state = std::make_unique<SigningState>();
  common::ZeroOnExit wipe(*state);
  if (auto unpacked = unpack_checked(state->sk, secret_key); !unpacked) return common::fail(unpacked.error());
  return sign_unpacked(*state, message);
}

bool verify(common::ByteSpan public_key, common::ByteSpan message, common::ByteSpan signature) {
  if (public_key.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) return false;
  const auto pk = public_key.first<kPublicKeyBytes>();

  struct {
    Seed rho, c_tilde;
    VecK t1, w1, h;
    VecL z;
    Poly c;
    Matrix a;
  } v;
  unpack_public_key(v.rho, v.t1, pk);
  if (!unpack_signature(v.c_tilde, v.z, v.h, signature.first<kSignatureBytes>())) return false;
  if (exceeds_norm(v.z, kGamma1 - kBeta)) return false;

  const auto mu = message_representative(hash_public_key(pk), message);
  sample_challenge(v.c, v.c_tilde);
  expand_matrix(v.a, v.rho);

  // w' = A z - c t1 2^d, whose high parts, corrected by the hint, must give back c~.
  for_each_poly(v.z, ntt);
  multiply_matrix(v.w1, v.a, v.z);
  ntt(v.c);
  for (int i = 0; i < kK; ++i) {
    shift_left_d(v.t1[i]);
    ntt(v.t1[i]);
    pointwise_montgomery(v.t1[i], v.c, v.t1[i]);
    sub(v.w1[i], v.w1[i], v.t1[i]);
    reduce(v.w1[i]);
    invntt_to_mont(v.w1[i]);
    caddq(v.w1[i]);
    for (int j = 0; j < kN; ++j) v.w1[i].c[j] = use_hint(v.w1[i].c[j], std::uint32_t(v.h[i].c[j]));
  }
  return challenge_seed(mu, v.w1) == v.c_tilde;
}

common::Result<PublicKey> public_key_from_secret(common::ByteSpan secret_key) {
  struct State {
    SecretKeyParts sk;
    PublicPart pub;
  };
  auto state = std::make_unique<State>();
  common::ZeroOnExit wipe(*state);
  if (auto unpacked = unpack_checked(state->sk, secret_key); !unpacked) return common::fail(unpacked.error());

  auto a = std::make_unique<Matrix>();
  expand_matrix(*a, state->sk.rho);
  compute_public_part(state->pub, *a, state->sk.s1, state->sk.s2);

  PublicKey public_key;
  pack_public_key(public_key, state->sk.rho, state->pub.t1);
  // t0 is secret: compare in constant time and reveal only the verdict.
  const bool consistent = ct::equal(hash_public_key(public_key), state->sk.tr) &
                          ct::equal(ct::object_bytes(state->sk.t0), ct::object_bytes(state->pub.t0));
  if (!ct::declassified(consistent)) return common::fail("inconsistent dilithium2 private key");
  return public_key;
}

}  // namespace primitives::dilithium2
