#pragma once
// The verifiable description of a transparent ("nothing up my sleeve") common reference string:
// its seed and public anchor, and the digest that binds them to a parameter and version. The
// transaction statement recomputes this digest before it trusts a CRS.
// Plain values; all functions are pure and safe on any thread.

#include <array>
#include <cstdint>

#include "murokcore/proofs/digest_builder.h"

namespace murok::proofs {

using Seed32 = std::array<std::uint8_t, 32>;

// The public default anchor, "Murok-NUMS-anchor-v1-test-seed!!" (32 bytes).
Seed32 default_crs_anchor();

// BLAKE3 over the NUMS label, the format, parameter, version and matrix shape, the seed, the
// anchor and the amount-commitment CRS digest of the seed.
Digest derive_nums_crs_digest(std::uint32_t parameter, std::uint32_t version, const Seed32& seed,
                                const Seed32& anchor);

struct VerifiableCrs {
  Seed32 anchor{};
  Seed32 seed{};
  Digest digest{};
  std::uint32_t format = 1;  // always 1 for a derived value
  std::uint32_t parameter = 0;
  std::uint32_t version = 0;

  static VerifiableCrs derive(std::uint32_t parameter, std::uint32_t version, const Seed32& seed, const Seed32& anchor);
  // derive with version 5 and the default anchor.
  static VerifiableCrs derive_default(std::uint32_t parameter, const Seed32& seed);

  // False for a format other than 1 (without hashing); otherwise whether the stored digest is the
  // NUMS digest of the stored fields.
  [[nodiscard]] bool verify() const;
};

}  // namespace murok::proofs
