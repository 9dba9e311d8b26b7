/*
 * Turns seeds, labels and byte strings into lattice polynomials and residues by hashing them and
 * decoding the hash output. Two routes reject candidates: BLAKE3 words become single residues, and
 * SHAKE128 words fill NTT-domain matrix entries. The CBD and masking samplers instead squeeze a
 * fixed number of SHAKE256 bytes and decode them without rejection. The vector and context-bound
 * variants only vary the DST, nonce or seed, then go through the same CBD sampler. No state is
 * kept between calls.
 */
#include "murokcore/lattice/sampling.h"

#include "common/secret.h"
#include "primitives/blake3.h"
#include "primitives/keccak.h"

namespace murok::lattice {
namespace {

// SHAKE256 over label || LP(dst) || seed || LE16(nonce): the framing of the CBD and masking samplers.
primitives::Shake256 seeded_shake256(std::string_view label, common::ByteSpan dst, SeedView seed, std::uint16_t nonce) {
  // The caller's dst varies in length, so it carries a prefix; seed and nonce are fixed-width and
  // need none. The label keeps CBD and masking streams apart when dst, seed and nonce are equal.
  return HashBuilder<primitives::Shake256>(label).prefixed(dst).raw(seed).u16(nonce).take();
}

// Fills coefficients from a stream of 28-bit candidates until 256 are accepted.
Poly expand_uniform_ntt(primitives::Shake128& xof) {
  Poly p;
  p.domain = kNttDomain;
  // 168 bytes hold exactly 42 words, so no word straddles two squeezes.
  std::uint8_t block[168];  // one SHAKE128 block of words at a time
  std::size_t taken = 0;
  while (taken < kN) {
    xof.squeeze(block);
    for (std::size_t off = 0; off + 4 <= sizeof(block) && taken < kN; off += 4) {
      // A rejected word does not use up a slot, so a coefficient's place in the stream depends on
      // the rejections before it. Words left over after the last slot are dropped.
      if (const auto c = ntt_coefficient_from_word(common::load_le32(block + off))) p.coeffs[taken++] = *c;
    }
  }
  return p;
}

}  // namespace

// The count is hashed ahead of the parts, so callers must know it before absorbing the first one.
// Nothing here compares it with what is absorbed later.
DigestBuilder rejection_sample_framing(std::string_view domain, std::string_view label, std::uint64_t part_count) {
  DigestBuilder framed(domain);
  framed.prefixed(label).u64(part_count);
  return framed;
}

DigestBuilder uniform_mod_q_framing(std::string_view label, std::uint64_t part_count) {
  return rejection_sample_framing(kUniformModQLabel, label, part_count);
}

// The result is uniform only if bound + 1 is a multiple of modulus, and modulus must not be zero.
// With kUniformModQBound and q, w = bound gives q - 1, while w = bound + 1 is redrawn. The builder
// is const, so a second call on it returns the same value.
std::uint64_t rejection_sample(const DigestBuilder& framed, std::uint64_t bound, std::uint64_t modulus) {
  primitives::Blake3Reader reader = framed.reader();
  return first_word_within(
      [&reader] {
        std::uint8_t word[8];
        reader.read(word);
        return common::load_le64(word);
      },
      bound, modulus);
}

std::uint64_t framed_blake3_rejection_sample(std::string_view domain, std::string_view label, Parts parts,
                                             std::uint64_t bound, std::uint64_t modulus) {
  DigestBuilder framed = rejection_sample_framing(domain, label, parts.size());
  for (common::ByteSpan part : parts) framed.prefixed(part);
  return rejection_sample(framed, bound, modulus);
}

// Example: byte 0xC3 has low nibble 3, giving 2 - 0 = 2, and high nibble 12, giving 0 - 2, stored
// as q - 2.
std::pair<std::uint64_t, std::uint64_t> cbd_eta2_coefficients(std::uint8_t byte) {
  auto nibble_value = [](unsigned n) {
    const std::uint64_t plus = (n & 1) + ((n >> 1) & 1);
    const std::uint64_t minus = ((n >> 2) & 1) + ((n >> 3) & 1);
    // Adding q before subtracting keeps the unsigned value from wrapping when minus exceeds plus.
    return csub_q(plus + kQ - minus);  // in [q - 2, q + 2], so one conditional subtraction reduces it
  };
  return {nibble_value(byte & 0x0F), nibble_value(byte >> 4)};
}

// Examples: x = 0 gives q - 2^19, which stands for -2^19; x = 2^19 sums to exactly q and becomes
// 0.
std::uint64_t masking_coefficient(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2) {
  const std::uint64_t x = c0 | std::uint64_t{c1} << 8 | std::uint64_t(c2 & 0x0F) << 16;
  return csub_q(x + (kQ - kMaskingBound));  // x < 2^20, so the sum is below 2q
}

std::uint64_t sample_uniform_mod_q_from_blake3_xof(std::string_view label, Parts parts) {
  return framed_blake3_rejection_sample(kUniformModQLabel, label, parts, kUniformModQBound, kQ);
}

Poly expand_poly_ntt_with_dst(common::ByteSpan dst, SeedView seed, std::uint16_t row, std::uint16_t column) {
  primitives::Shake128 xof;
  std::uint8_t indices[4];
  common::store_le16(indices, row);
  common::store_le16(indices + 2, column);
  // dst has no length prefix here, but the 36 bytes after it are fixed-width, so the input still
  // splits in only one way.
  xof.absorb(dst).absorb(seed).absorb(common::ByteSpan(indices, 4));
  return expand_uniform_ntt(xof);
}

PolyMat<5, 6> expand_mat_ntt_with_dst(SeedView seed) {
  PolyMat<5, 6> m;
  // Every entry has its own XOF input, so the fill order does not affect the values.
  for (std::uint16_t i = 0; i < 5; ++i)
    for (std::uint16_t j = 0; j < 6; ++j) m.at(i, j) = expand_poly_ntt_with_dst(common::as_bytes(kMatADst), seed, i, j);
  return m;
}

PolyMat<2, 2> expand_mat_ntt_with_dst(common::ByteSpan dst, SeedView seed) {
  PolyMat<2, 2> m;
  for (std::uint16_t i = 0; i < 2; ++i)
    for (std::uint16_t j = 0; j < 2; ++j) m.at(i, j) = expand_poly_ntt_with_dst(dst, seed, i, j);
  return m;
}

Poly sample_cbd_eta2_poly_with_dst(SeedView seed, std::uint16_t nonce, common::ByteSpan dst) {
  primitives::Shake256 xof = seeded_shake256(kCbdLabel, dst, seed, nonce);
  std::uint8_t bytes[kN / 2];
  // Declared before the squeeze, so the buffer is wiped however the function is left.
  common::ZeroOnExit wipe(bytes);
  xof.squeeze(bytes);
  Poly p;
  for (std::size_t k = 0; k < kN / 2; ++k) {
    const auto [low, high] = cbd_eta2_coefficients(bytes[k]);
    p.coeffs[2 * k] = low;
    p.coeffs[2 * k + 1] = high;
  }
  return p;
}

Poly sample_cbd_eta2_poly(SeedView seed, std::uint16_t nonce) {
  return sample_cbd_eta2_poly_with_dst(seed, nonce, common::as_bytes(kCbdDefaultDst));
}

template <std::size_t K>
PolyVec<K> sample_cbd_eta2_poly_vec_with_dst(SeedView seed, common::ByteSpan dst) {
  // One buffer serves all members: the dst is copied once and only the two index bytes at its end
  // change.
  common::SecretBytes member_dst(dst.size() + 2);
  std::copy(dst.begin(), dst.end(), member_dst.data());
  PolyVec<K> v;
  for (std::uint16_t i = 0; i < K; ++i) {
    common::store_le16(member_dst.data() + dst.size(), i);
    // The index enters twice, as nonce and as DST suffix, so member i differs from a direct call
    // with nonce i and the bare dst.
    v[i] = sample_cbd_eta2_poly_with_dst(seed, i, member_dst.span());
  }
  return v;
}
// The template body is in this source file, so other files can link only against the sizes
// instantiated here. A new K needs its own line.
template PolyVec<5> sample_cbd_eta2_poly_vec_with_dst<5>(SeedView, common::ByteSpan);
template PolyVec<6> sample_cbd_eta2_poly_vec_with_dst<6>(SeedView, common::ByteSpan);

// The two seeds are absorbed in order, so swapping them yields a different result.
Seed derive_context_bound_cbd_seed(SeedView first, SeedView second, common::ByteSpan dst, std::uint16_t index,
                                   std::uint16_t role, std::uint64_t tweak) {
  primitives::Shake256 xof = HashBuilder<primitives::Shake256>(kContextBoundSeedLabel)
                                 .raw(first)
                                 .raw(second)
                                 .prefixed(dst)
                                 .u16(index)
                                 .u16(role)
                                 .u64(tweak)
                                 .take();
  Seed seed;
  xof.squeeze(seed);
  return seed;
}

Poly sample_cbd_eta2_poly_context_bound(SeedView first, SeedView second, common::ByteSpan dst, std::uint16_t index,
                                        std::uint16_t role, std::uint64_t tweak) {
  Seed seed = derive_context_bound_cbd_seed(first, second, dst, index, role, tweak);
  common::ZeroOnExit wipe(seed);
  // Nonce 0 can stay constant because index, role and tweak are already bound into the derived
  // seed.
  return sample_cbd_eta2_poly_with_dst(seed, 0, dst);
}

Poly sample_masking_poly_uniform_with_dst(SeedView seed, std::uint16_t nonce, common::ByteSpan dst) {
  primitives::Shake256 xof = seeded_shake256(kMaskingLabel, dst, seed, nonce);
  std::uint8_t bytes[3 * kN];  // all triples in one squeeze, wiped on exit
  common::ZeroOnExit wipe(bytes);
  xof.squeeze(bytes);
  Poly p;
  // Each coefficient uses its own three bytes, and the top four bits of the third are ignored.
  for (std::size_t i = 0; i < kN; ++i)
    p.coeffs[i] = masking_coefficient(bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]);
  return p;
}

}  // namespace murok::lattice
