#pragma once
// Byte encodings of Dilithium2 polynomials, keys and signatures. Coefficients are written as
// little-endian bit strings of a fixed width per format; keys and signatures concatenate them.
// Decoders of untrusted bytes (public keys, signatures) check every field a bit string can hold
// out of range; secret-key decoding checks in constant time.

#include <array>
#include <cstdint>
#include <span>

#include "primitives/dilithium2_poly.h"

namespace primitives::dilithium2::detail {

using Seed = std::array<std::uint8_t, kSeedBytes>;

// ---- polynomials ----
// t1: coefficients in [0, 2^10).
void pack_t1(std::span<std::uint8_t, kPolyT1Bytes> out, const Poly& a);
void unpack_t1(Poly& a, std::span<const std::uint8_t, kPolyT1Bytes> in);
// t0: coefficients in (-2^12, 2^12]; every bit string decodes to a value in range.
void pack_t0(std::span<std::uint8_t, kPolyT0Bytes> out, const Poly& a);
void unpack_t0(Poly& a, std::span<const std::uint8_t, kPolyT0Bytes> in);
// s1, s2: coefficients in [-eta, eta]. Decoding returns false (in constant time, after decoding
// everything) when a field holds a value above 2 eta.
void pack_eta(std::span<std::uint8_t, kPolyEtaBytes> out, const Poly& a);
[[nodiscard]] bool unpack_eta(Poly& a, std::span<const std::uint8_t, kPolyEtaBytes> in);
// z (and the mask y): coefficients in (-gamma1, gamma1]; every bit string decodes in range.
void pack_z(std::span<std::uint8_t, kPolyZBytes> out, const Poly& a);
void unpack_z(Poly& a, std::span<const std::uint8_t, kPolyZBytes> in);
// w1: coefficients in [0, 43].
void pack_w1(std::span<std::uint8_t, kPolyW1Bytes> out, const Poly& a);

// ---- keys and signatures ----

// rho ‖ t1.
void pack_public_key(std::span<std::uint8_t, kPublicKeyBytes> out, const Seed& rho, const VecK& t1);
void unpack_public_key(Seed& rho, VecK& t1, std::span<const std::uint8_t, kPublicKeyBytes> in);

// The unpacked secret key: rho ‖ K ‖ tr ‖ s1 ‖ s2 ‖ t0. Holders wipe it when done.
struct SecretKeyParts {
  Seed rho;
  Seed key;
  Seed tr;  // hash of the public key
  VecL s1;
  VecK s2;
  VecK t0;
};
void pack_secret_key(std::span<std::uint8_t, kSecretKeyBytes> out, const SecretKeyParts& sk);
// False when some s1 or s2 field is out of range. Constant time in the key's content.
[[nodiscard]] bool unpack_secret_key(SecretKeyParts& sk, std::span<const std::uint8_t, kSecretKeyBytes> in);

// c~ ‖ z ‖ hint. The hint is the positions of its set bits, polynomial by polynomial, followed by
// the running count after each polynomial. REQUIRES: at most omega bits of h are set, each h
// coefficient is 0 or 1.
void pack_signature(std::span<std::uint8_t, kSignatureBytes> out, const Seed& c_tilde, const VecL& z,
                    const VecK& h);
// False for a hint encoding that is not the unique encoding of some h: counts that decrease or
// exceed omega, positions not strictly increasing within a polynomial, or non-zero unused slots.
// z is not range-checked here.
[[nodiscard]] bool unpack_signature(Seed& c_tilde, VecL& z, VecK& h,
                                    std::span<const std::uint8_t, kSignatureBytes> in);

}  // namespace primitives::dilithium2::detail
