#pragma once
// Parameters of the Dilithium2 signature scheme (round-3 definition, version 3.1) and the byte
// sizes of every packed object, with the relations between them checked at compile time.

#include <cstddef>
#include <cstdint>

namespace primitives::dilithium2 {

inline constexpr std::size_t kSeedBytes = 32;        // key-generation seed, rho, K, tr, c~
inline constexpr std::size_t kPublicKeyBytes = 1312;
inline constexpr std::size_t kSecretKeyBytes = 2528;
inline constexpr std::size_t kSignatureBytes = 2420;

namespace detail {

inline constexpr int kN = 256;                  // coefficients per polynomial
inline constexpr std::int32_t kQ = 8380417;     // 2^23 - 2^13 + 1
inline constexpr int kD = 13;                   // bits dropped from t
inline constexpr int kK = 4;                    // rows of A
inline constexpr int kL = 4;                    // columns of A
inline constexpr std::int32_t kEta = 2;         // secret coefficients lie in [-eta, eta]
inline constexpr int kTau = 39;                 // +-1 entries of the challenge
inline constexpr std::int32_t kBeta = kTau * kEta;
inline constexpr std::int32_t kGamma1 = 1 << 17;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 88;
inline constexpr int kOmega = 80;               // most hint bits a signature may carry
inline constexpr std::int32_t kW1Max = (kQ - 1) / (2 * kGamma2) - 1;  // high parts lie in [0, 43]

inline constexpr std::size_t kCrhBytes = 64;    // mu and rho'

// Packed polynomial sizes: N coefficients of the given bit width.
inline constexpr std::size_t packed_bytes(int bits) { return std::size_t(kN) * std::size_t(bits) / 8; }
inline constexpr int kT1Bits = 23 - kD;   // 10
inline constexpr int kT0Bits = kD;        // 13
inline constexpr int kEtaBits = 3;        // 2 * eta + 1 = 5 values
inline constexpr int kZBits = 18;         // 2 * gamma1 values
inline constexpr int kW1Bits = 6;         // 44 values
inline constexpr std::size_t kPolyT1Bytes = packed_bytes(kT1Bits);
inline constexpr std::size_t kPolyT0Bytes = packed_bytes(kT0Bits);
inline constexpr std::size_t kPolyEtaBytes = packed_bytes(kEtaBits);
inline constexpr std::size_t kPolyZBytes = packed_bytes(kZBits);
inline constexpr std::size_t kPolyW1Bytes = packed_bytes(kW1Bits);
inline constexpr std::size_t kHintBytes = std::size_t(kOmega) + kK;

static_assert(kQ == (1 << 23) - (1 << 13) + 1);
static_assert(kBeta == 78 && kGamma2 == 95232 && kW1Max == 43);
static_assert((1 << kZBits) == 2 * kGamma1);
static_assert(kW1Max < (1 << kW1Bits) && (1 << (kEtaBits - 1)) >= 2 * kEta);
static_assert(kPublicKeyBytes == kSeedBytes + kK * kPolyT1Bytes);
static_assert(kSecretKeyBytes == 3 * kSeedBytes + (kL + kK) * kPolyEtaBytes + kK * kPolyT0Bytes);
static_assert(kSignatureBytes == kSeedBytes + kL * kPolyZBytes + kHintBytes);
static_assert(kN <= 256, "hint positions are stored in single bytes");

}  // namespace detail
}  // namespace primitives::dilithium2
