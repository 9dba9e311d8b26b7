/*
 * Implements the Keccak permutation and a sponge over its 25 lanes of 64 bits. Absorbing XORs
 * input into the first Rate bytes of the state and permutes at each full block. The first squeeze
 * adds the padding, permutes and switches phase; later squeezes continue the output stream.
 * offset_ serves both phases, so all input must be absorbed before the first squeeze. The one-shot
 * functions chain both calls on a temporary sponge, whose destructor wipes the state.
 */
#include "primitives/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/secret.h"

namespace primitives {
namespace {

// One constant per round, used in order; the length of this array sets the number of rounds.
// Without them every round would be identical.
constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, following lane 1 around.
constexpr std::array<int, 24> kRho = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                      27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Entry i is the lane that receives the carried value, rotated by kRho[i]. Lane 1 goes to lane 10
// rotated by 1, then the old lane 10 goes to lane 7 rotated by 3, until lane 1 is filled last.
// Lane 0 neither moves nor rotates.
constexpr std::array<int, 24> kPi = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                     15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& lanes) {
  // The rounds run on a local copy with every loop unrolled, so all lane indices are constants
  // and the compiler keeps the state in registers instead of reloading it from memory.
  std::uint64_t a[25];
  for (int i = 0; i < 25; ++i) a[i] = lanes[i];
  for (std::uint64_t round_constant : kRoundConstants) {
    // theta
    std::uint64_t c[5];
#pragma GCC unroll 5
    // All five column parities are taken before any lane changes, because each column is updated
    // from two others.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      // (x + 4) % 5 is the column to the left without a negative index: column 0 uses columns 4
      // and 1.
      std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    std::uint64_t carried = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      // The old value is saved before it is overwritten, which lets the whole cycle run in place.
      std::uint64_t next = a[kPi[i]];
      a[kPi[i]] = std::rotl(carried, kRho[i]);
      carried = next;
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      std::uint64_t row[5];
#pragma GCC unroll 5
      // chi needs the old row: at x = 4 it reads elements 0 and 1, which are already replaced in
      // `a`.
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    // iota
    a[0] ^= round_constant;
  }
  for (int i = 0; i < 25; ++i) lanes[i] = a[i];
  common::secure_zero(a, sizeof(a));
}

template <std::size_t Rate, std::uint8_t Pad>
KeccakSponge<Rate, Pad>::~KeccakSponge() {
  common::secure_zero(lanes_.data(), sizeof(lanes_));
}

template <std::size_t Rate, std::uint8_t Pad>
void KeccakSponge<Rate, Pad>::xor_byte(std::size_t index, std::uint8_t value) {
  // Byte 0 is the lowest byte of lane 0; index 10 lands in lane 1, shifted by 16. The cast comes
  // first so that the shift is done in 64 bits.
  lanes_[index / 8] ^= std::uint64_t(value) << (8 * (index % 8));
}

template <std::size_t Rate, std::uint8_t Pad>
std::uint8_t KeccakSponge<Rate, Pad>::state_byte(std::size_t index) const {
  return std::uint8_t(lanes_[index / 8] >> (8 * (index % 8)));
}

template <std::size_t Rate, std::uint8_t Pad>
KeccakSponge<Rate, Pad>& KeccakSponge<Rate, Pad>::absorb(common::ByteSpan data) {
  std::size_t i = 0;
  // Whole lanes when aligned, bytes otherwise.
  while (i < data.size()) {
    // After a 3-byte absorb, offset_ is 3, so the next five bytes go in singly before whole lanes
    // resume.
    if (offset_ % 8 == 0 && data.size() - i >= 8 && offset_ + 8 <= Rate) {
      lanes_[offset_ / 8] ^= common::load_le64(data.data() + i);
      offset_ += 8;
      i += 8;
    } else {
      xor_byte(offset_++, data[i++]);
    }
    // A full block is permuted at once, so offset_ is below Rate whenever absorb returns. The
    // padding in squeeze relies on that.
    if (offset_ == Rate) {
      keccak_f1600(lanes_);
      offset_ = 0;
    }
  }
  return *this;
}

template <std::size_t Rate, std::uint8_t Pad>
void KeccakSponge<Rate, Pad>::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) {
    // The pad byte follows the message and 0x80 closes the block. If only one byte is free, both
    // land on it: 0x06 and 0x80 combine to 0x86.
    xor_byte(offset_, Pad);
    xor_byte(Rate - 1, 0x80);
    keccak_f1600(lanes_);
    offset_ = 0;
    squeezing_ = true;
  }
  std::size_t i = 0;
  while (i < out.size()) {
    // The permutation waits until more output is wanted, so reading exactly Rate bytes does not
    // trigger another one.
    if (offset_ == Rate) {
      keccak_f1600(lanes_);
      offset_ = 0;
    }
    // Each copy stops at the block's end: 600 bytes at rate 168 come out as 168, 168, 168 and 96.
    const std::size_t n = std::min(Rate - offset_, out.size() - i);
    if constexpr (std::endian::native == std::endian::little) {
      // The lanes' memory already holds the output bytes in order.
      std::memcpy(out.data() + i, reinterpret_cast<const std::uint8_t*>(lanes_.data()) + offset_, n);
    } else {
      for (std::size_t j = 0; j < n; ++j) out[i + j] = state_byte(offset_ + j);
    }
    offset_ += n;
    i += n;
  }
}

// The member definitions are in this source file, so a new pair of Rate and Pad needs its own line
// here to link.
template class KeccakSponge<168, 0x1f>;
template class KeccakSponge<136, 0x1f>;
template class KeccakSponge<136, 0x06>;
template class KeccakSponge<72, 0x06>;

std::array<std::uint8_t, 32> sha3_256(common::ByteSpan data) {
  std::array<std::uint8_t, 32> out{};
  Sha3_256Sponge().absorb(data).squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> sha3_512(common::ByteSpan data) {
  std::array<std::uint8_t, 64> out{};
  Sha3_512Sponge().absorb(data).squeeze(out);
  return out;
}

void shake128(common::ByteSpan data, std::span<std::uint8_t> out) { Shake128().absorb(data).squeeze(out); }
void shake256(common::ByteSpan data, std::span<std::uint8_t> out) { Shake256().absorb(data).squeeze(out); }

}  // namespace primitives
