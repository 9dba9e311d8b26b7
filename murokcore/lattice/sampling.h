#pragma once
// Deterministic samplers: every polynomial of the lattice layer is derived from seeds and
// domain-separation tags (DST), so prover and verifier, or two runs of one prover, obtain
// bit-identical values. The input framing and the output decoding are part of the contract with
// peers and stored proofs: a different byte changes every commitment built on them.
//
// No sampler fails; every output coefficient is canonical. Buffers holding secret-derived bytes
// are wiped before they are released. Pure functions, safe on any number of threads.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/hash_builder.h"
#include "primitives/blake3.h"

namespace murok::lattice {

using Seed = std::array<std::uint8_t, 32>;
using SeedView = std::span<const std::uint8_t, 32>;
using Parts = std::span<const common::ByteSpan>;

inline constexpr std::string_view kUniformModQLabel = "Murok-Lattice-BLAKE3-XOF-UniformModQ-Rejection-v1";
inline constexpr std::string_view kMatADst = "Murok-Lattice-MatA-SHAKE128-v1";
inline constexpr std::string_view kCbdLabel = "Murok-Lattice-CBD-eta2-SHAKE256-v1";
inline constexpr std::string_view kCbdDefaultDst = "default";
inline constexpr std::string_view kContextBoundSeedLabel = "Murok-Lattice-CBD-context-bound-nonce-v2";
inline constexpr std::string_view kMaskingLabel = "Murok-Lattice-Masking-SHAKE256-Uniform-v1";

// Largest accepted 64-bit word for uniform residues mod q: 109951162122*q - 1, so w mod q is
// exactly uniform.
inline constexpr std::uint64_t kUniformModQBound = 0xFFFFFFFFFD999709ULL;
static_assert(kUniformModQBound == kBarrettM * kQ - 1);
inline constexpr std::uint32_t kMaskingBound = 1u << 19;  // masks are uniform in [-2^19, 2^19)

// ---- the shared rejection step and the byte-level decoders ----------------------------------

// BLAKE3 (plain) over: domain (no prefix), LP(label), LE64(parts.size()), LP(part) for each part,
// where LP(x) = LE64(|x|) || x. Then reads the extendable output in 8-byte little-endian words and
// returns w mod modulus for the first w <= bound. The scalar-field derivations share this.
std::uint64_t framed_blake3_rejection_sample(std::string_view domain, std::string_view label, Parts parts,
                                             std::uint64_t bound, std::uint64_t modulus);

// The same framing built one field at a time, for callers that draw many values whose leading
// parts are shared: the start (domain raw, LP(label), LE64(part_count)), then each part prefixed
// (`.prefixed(part)`), then `rejection_sample`. Copy a builder to share a prefix.
DigestBuilder rejection_sample_framing(std::string_view domain, std::string_view label, std::uint64_t part_count);
// The start of sample_uniform_mod_q_from_blake3_xof's framing.
DigestBuilder uniform_mod_q_framing(std::string_view label, std::uint64_t part_count);
// The first 8-byte little-endian word w <= bound of the extendable output of `framed`, mod modulus.
// REQUIRES: every part announced at the start has been absorbed.
std::uint64_t rejection_sample(const DigestBuilder& framed, std::uint64_t bound, std::uint64_t modulus);

// The rejection rule on one word stream: `next_word` yields u64 words; the first w <= bound is
// taken mod modulus.
template <typename NextWord>
std::uint64_t first_word_within(NextWord&& next_word, std::uint64_t bound, std::uint64_t modulus) {
  for (;;) {
    const std::uint64_t w = next_word();
    if (w <= bound) return w % modulus;
  }
}

// A 32-bit word of the NTT expansion: its low 28 bits when they are below q, else nothing.
inline std::optional<std::uint64_t> ntt_coefficient_from_word(std::uint32_t word) {
  const std::uint64_t x = word & 0x0FFFFFFFu;
  if (x < kQ) return x;
  return std::nullopt;
}

// One CBD byte to coefficients (2k, 2k+1): nibble bits b0..b3 give (b0 + b1) - (b2 + b3), stored
// mod q. Branch-free: the bytes are secret-derived.
std::pair<std::uint64_t, std::uint64_t> cbd_eta2_coefficients(std::uint8_t byte);

// Three masking bytes to the coefficient x - 2^19 mod q, x = c0 + 256*c1 + 65536*(c2 & 0x0F).
// Branch-free.
std::uint64_t masking_coefficient(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2);

// ---- samplers ---------------------------------------------------------------------------------

// One uniform residue in [0, q) from the label and the parts.
std::uint64_t sample_uniform_mod_q_from_blake3_xof(std::string_view label, Parts parts);
inline std::uint64_t sample_uniform_mod_q_from_blake3_xof(std::string_view label,
                                                          std::initializer_list<common::ByteSpan> parts) {
  return sample_uniform_mod_q_from_blake3_xof(label, Parts(parts.begin(), parts.size()));
}

// SHAKE128(dst || seed || LE16(row) || LE16(column)), 28-bit words below q taken as NTT slots
// directly (domain 1, no transform).
Poly expand_poly_ntt_with_dst(common::ByteSpan dst, SeedView seed, std::uint16_t row, std::uint16_t column);
// The 5x6 amount matrix under kMatADst, and a 2x2 matrix under the caller's DST.
PolyMat<5, 6> expand_mat_ntt_with_dst(SeedView seed);
PolyMat<2, 2> expand_mat_ntt_with_dst(common::ByteSpan dst, SeedView seed);

// Centred binomial eta = 2 from SHAKE256(kCbdLabel || LP(dst) || seed || LE16(nonce)); domain 0,
// coefficients in {-2..2} mod q.
Poly sample_cbd_eta2_poly_with_dst(SeedView seed, std::uint16_t nonce, common::ByteSpan dst);
Poly sample_cbd_eta2_poly(SeedView seed, std::uint16_t nonce);
// Member i: nonce i and DST dst || LE16(i). Defined for K = 5 and K = 6.
template <std::size_t K>
PolyVec<K> sample_cbd_eta2_poly_vec_with_dst(SeedView seed, common::ByteSpan dst);

// First 32 bytes of SHAKE256(kContextBoundSeedLabel || first || second || LP(dst) || LE16(index) ||
// LE16(role) || LE64(tweak)).
Seed derive_context_bound_cbd_seed(SeedView first, SeedView second, common::ByteSpan dst, std::uint16_t index,
                                   std::uint16_t role, std::uint64_t tweak);
// sample_cbd_eta2_poly_with_dst(derived seed, 0, dst); the derived seed is wiped.
Poly sample_cbd_eta2_poly_context_bound(SeedView first, SeedView second, common::ByteSpan dst, std::uint16_t index,
                                        std::uint16_t role, std::uint64_t tweak);

// Masks uniform over [-2^19, 2^19) mod q from SHAKE256(kMaskingLabel || LP(dst) || seed ||
// LE16(nonce)), three bytes per coefficient; domain 0.
Poly sample_masking_poly_uniform_with_dst(SeedView seed, std::uint16_t nonce, common::ByteSpan dst);

}  // namespace murok::lattice
