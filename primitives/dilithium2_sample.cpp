#include "primitives/dilithium2_sample.h"

#include "common/secret.h"
#include "primitives/constant_time.h"
#include "primitives/keccak.h"

namespace primitives::dilithium2::detail {
namespace {

constexpr std::size_t kShake128Rate = 168;
constexpr std::size_t kShake256Rate = 136;

std::array<std::uint8_t, 2> le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }

// Writes `value` at position `target` by scanning every position with a mask; a target of kN or
// more writes nothing. The loop has no data-dependent branch or address and vectorises.
DILITHIUM2_HOT void masked_store(Poly& a, std::uint32_t target, std::int32_t value) {
  for (std::uint32_t j = 0; j < std::uint32_t(kN); ++j) {
    const std::int32_t mask = -std::int32_t(j == target);
    a.c[j] ^= (a.c[j] ^ value) & mask;
  }
}

// Reads position `index` (below kN) the same way.
DILITHIUM2_HOT std::int32_t masked_load(const Poly& a, std::uint32_t index) {
  std::int32_t value = 0;
  for (std::uint32_t j = 0; j < std::uint32_t(kN); ++j) value |= a.c[j] & -std::int32_t(j == index);
  return value;
}

}  // namespace

void expand_matrix(Matrix& a, const Seed& rho) {
  // A multiple of both the rate and the 3-byte candidate size, so no candidate straddles blocks.
  std::array<std::uint8_t, kShake128Rate> block;
  static_assert(kShake128Rate % 3 == 0);
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kL; ++j) {
      Shake128 xof;
      xof.absorb(rho).absorb(le16(std::uint16_t(i << 8 | j)));
      Poly& p = a[i][j];
      int count = 0;
      while (count < kN) {
        xof.squeeze(block);
        for (std::size_t pos = 0; pos < block.size() && count < kN; pos += 3) {
          const std::int32_t t = std::int32_t((block[pos] | block[pos + 1] << 8 | block[pos + 2] << 16) & 0x7fffff);
          if (t < kQ) p.c[count++] = t;
        }
      }
    }
  }
}

void sample_eta(Poly& a, const CrhSeed& seed, std::uint16_t nonce) {
  static_assert(kEta == 2, "the nibble mapping below is the one for eta = 2");
  Shake256 xof;
  xof.absorb(seed).absorb(le16(nonce));
  std::array<std::uint8_t, kShake256Rate> block;
  common::ZeroOnExit wipe(block);
  a = Poly{};
  // Each nibble below 15 gives one coefficient 2 - (nibble mod 5); 15 is rejected. `count` tells
  // only how many nibbles were rejected, which says nothing about the accepted values.
  std::uint32_t count = 0;
  while (ct::declassified(count) < std::uint32_t(kN)) {
    xof.squeeze(block);
    for (std::uint8_t byte : block) {
      for (std::uint32_t nibble : {std::uint32_t(byte & 15), std::uint32_t(byte >> 4)}) {
        const std::uint32_t accept = std::uint32_t(ct::negative_mask(std::int32_t(nibble) - 15)) & 1u;  // nibble < 15
        const std::int32_t value = kEta - std::int32_t(nibble - (205 * nibble >> 10) * 5);
        // A rejected nibble targets position kN + count, which masked_store ignores.
        masked_store(a, count + (1u - accept) * kN, value);
        count += accept;
      }
    }
  }
}

void sample_gamma1(Poly& a, const CrhSeed& seed, std::uint16_t nonce) {
  std::array<std::uint8_t, kPolyZBytes> bytes;
  common::ZeroOnExit wipe(bytes);
  Shake256().absorb(seed).absorb(le16(nonce)).squeeze(bytes);
  unpack_z(a, bytes);
}

void sample_challenge(Poly& c, const Seed& c_tilde) {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::array<std::uint8_t, 8> sign_bytes;
  common::ZeroOnExit wipe(sign_bytes);
  xof.squeeze(sign_bytes);
  std::uint64_t signs = common::load_le64(sign_bytes.data());

  c = Poly{};
  for (std::uint32_t i = kN - kTau; i < std::uint32_t(kN); ++i) {
    std::uint8_t b;
    do {
      xof.squeeze(std::span(&b, 1));
    } while (b > i);
    // Move c[b] to c[i], then set c[b] to the next sign; b <= i, and c[i] is still zero.
    c.c[i] = masked_load(c, b);
    masked_store(c, b, 1 - 2 * std::int32_t(signs & 1));
    signs >>= 1;
  }
  common::secure_zero(&signs, sizeof(signs));
}

}  // namespace primitives::dilithium2::detail
