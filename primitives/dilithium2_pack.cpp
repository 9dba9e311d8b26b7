/*
 * Converts Dilithium2 polynomials, keys and signatures to fixed-size byte strings and back. Two
 * bit-level templates do the packing, and each format supplies a small map between signed
 * coefficients and non-negative fields. Key and signature functions take consecutive pieces from a
 * Cursor, so a decoder must ask for them in the order its encoder wrote them. The hint bypasses
 * the bit packing: it is stored as positions and running counts, which the decoder checks for
 * uniqueness.
 */
#include "primitives/dilithium2_pack.h"

#include <algorithm>

#include "primitives/constant_time.h"

namespace primitives::dilithium2::detail {
namespace {

// Writes to_field(c) of every coefficient as a Bits-wide little-endian bit string. The loop shape
// depends only on Bits, so packing secret coefficients takes the same time for every value.
template <int Bits, std::size_t Bytes, typename ToField>
void pack_bits(std::span<std::uint8_t, Bytes> out, const Poly& a, ToField to_field) {
  // 256 coefficients fill exactly 32 * Bits bytes, for example 320 for 10 bits, so nothing is left
  // pending after the last one and no final flush is needed.
  static_assert(Bytes == packed_bytes(Bits));
  constexpr std::uint32_t kMask = (1u << Bits) - 1;
  std::uint64_t pending = 0;
  int pending_bits = 0;
  std::size_t pos = 0;
  for (std::int32_t x : a.c) {
    // The mask keeps a field from spilling into its neighbours. At most 7 bits wait from the
    // previous coefficient, so even 18-bit fields need only 25 bits of the accumulator.
    pending |= std::uint64_t(std::uint32_t(to_field(x)) & kMask) << pending_bits;
    pending_bits += Bits;
    for (; pending_bits >= 8; pending_bits -= 8, pending >>= 8) out[pos++] = std::uint8_t(pending);
  }
}

// The inverse of pack_bits: coefficient i = from_field(field i).
template <int Bits, std::size_t Bytes, typename FromField>
void unpack_bits(Poly& a, std::span<const std::uint8_t, Bytes> in, FromField from_field) {
  static_assert(Bytes == packed_bytes(Bits));
  constexpr std::uint32_t kMask = (1u << Bits) - 1;
  std::uint64_t pending = 0;
  int pending_bits = 0;
  std::size_t pos = 0;
  for (std::int32_t& x : a.c) {
    // Bytes are loaded only when needed: with 10-bit fields the first coefficient takes two bytes
    // and leaves 6 bits, so the second takes just one more. The input is therefore used up
    // exactly, never overread.
    for (; pending_bits < Bits; pending_bits += 8) pending |= std::uint64_t(in[pos++]) << pending_bits;
    x = from_field(std::int32_t(pending & kMask));
    pending >>= Bits;
    pending_bits -= Bits;
  }
}

constexpr std::int32_t kT0Offset = 1 << (kD - 1);

// Consecutive fixed-size pieces of a byte span, for walking through a key or signature.
template <typename Byte>
class Cursor {
 public:
  explicit Cursor(std::span<Byte> bytes) : bytes_(bytes) {}
  template <std::size_t Size>
  std::span<Byte, Size> next() {
    // Turns the run-time position into a span of static size that views the original buffer. The
    // position is not checked here; the size relations asserted in the parameters header make the
    // pieces add up to the whole buffer.
    auto piece = bytes_.subspan(pos_).template first<Size>();
    pos_ += Size;
    return piece;
  }

 private:
  std::span<Byte> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

void pack_t1(std::span<std::uint8_t, kPolyT1Bytes> out, const Poly& a) {
  pack_bits<kT1Bits>(out, a, [](std::int32_t x) { return x; });
}
void unpack_t1(Poly& a, std::span<const std::uint8_t, kPolyT1Bytes> in) {
  unpack_bits<kT1Bits>(a, in, [](std::int32_t v) { return v; });
}

void pack_t0(std::span<std::uint8_t, kPolyT0Bytes> out, const Poly& a) {
  // Subtracting from the offset 4096 maps 4096 to field 0 and -4095 to 8191, which fills the 13
  // bits exactly. The map is its own inverse, so decoding uses the same expression.
  pack_bits<kT0Bits>(out, a, [](std::int32_t x) { return kT0Offset - x; });
}
void unpack_t0(Poly& a, std::span<const std::uint8_t, kPolyT0Bytes> in) {
  unpack_bits<kT0Bits>(a, in, [](std::int32_t v) { return kT0Offset - v; });
}

void pack_eta(std::span<std::uint8_t, kPolyEtaBytes> out, const Poly& a) {
  pack_bits<kEtaBits>(out, a, [](std::int32_t x) { return kEta - x; });
}
bool unpack_eta(Poly& a, std::span<const std::uint8_t, kPolyEtaBytes> in) {
  std::uint32_t out_of_range = 0;
  unpack_bits<kEtaBits>(a, in, [&](std::int32_t v) {
    // Valid fields are 0 to 4. Field 5 gives 4 - 5 = -1, whose sign becomes an all-ones mask; it
    // is accumulated instead of returning early, so the time does not show which coefficient
    // failed.
    out_of_range |= std::uint32_t(ct::negative_mask(2 * kEta - v));
    return kEta - v;
  });
  return ct::value_barrier(out_of_range) == 0;
}

void pack_z(std::span<std::uint8_t, kPolyZBytes> out, const Poly& a) {
  // With gamma1 = 131072, the largest value 131072 becomes field 0 and the smallest, -131071,
  // becomes 262143, the top of the 18-bit range.
  pack_bits<kZBits>(out, a, [](std::int32_t x) { return kGamma1 - x; });
}
void unpack_z(Poly& a, std::span<const std::uint8_t, kPolyZBytes> in) {
  unpack_bits<kZBits>(a, in, [](std::int32_t v) { return kGamma1 - v; });
}

// There is no decoder because w1 is never transmitted: signer and verifier each pack their own
// copy as hash input for the challenge seed.
void pack_w1(std::span<std::uint8_t, kPolyW1Bytes> out, const Poly& a) {
  pack_bits<kW1Bits>(out, a, [](std::int32_t x) { return x; });
}

void pack_public_key(std::span<std::uint8_t, kPublicKeyBytes> out, const Seed& rho, const VecK& t1) {
  Cursor<std::uint8_t> cursor(out);
  std::ranges::copy(rho, cursor.next<kSeedBytes>().begin());
  for (const Poly& p : t1) pack_t1(cursor.next<kPolyT1Bytes>(), p);
}

void unpack_public_key(Seed& rho, VecK& t1, std::span<const std::uint8_t, kPublicKeyBytes> in) {
  Cursor<const std::uint8_t> cursor(in);
  std::ranges::copy(cursor.next<kSeedBytes>(), rho.begin());
  for (Poly& p : t1) unpack_t1(p, cursor.next<kPolyT1Bytes>());
}

void pack_secret_key(std::span<std::uint8_t, kSecretKeyBytes> out, const SecretKeyParts& sk) {
  Cursor<std::uint8_t> cursor(out);
  for (const Seed* seed : {&sk.rho, &sk.key, &sk.tr}) std::ranges::copy(*seed, cursor.next<kSeedBytes>().begin());
  for (const Poly& p : sk.s1) pack_eta(cursor.next<kPolyEtaBytes>(), p);
  for (const Poly& p : sk.s2) pack_eta(cursor.next<kPolyEtaBytes>(), p);
  for (const Poly& p : sk.t0) pack_t0(cursor.next<kPolyT0Bytes>(), p);
}

bool unpack_secret_key(SecretKeyParts& sk, std::span<const std::uint8_t, kSecretKeyBytes> in) {
  Cursor<const std::uint8_t> cursor(in);
  for (Seed* seed : {&sk.rho, &sk.key, &sk.tr}) std::ranges::copy(cursor.next<kSeedBytes>(), seed->begin());
  bool in_range = true;
  // The non-short-circuit &= still calls unpack_eta after a failure. With && the later pieces
  // would be skipped, which would shift the cursor and make the time depend on the key.
  for (Poly& p : sk.s1) in_range &= unpack_eta(p, cursor.next<kPolyEtaBytes>());
  for (Poly& p : sk.s2) in_range &= unpack_eta(p, cursor.next<kPolyEtaBytes>());
  for (Poly& p : sk.t0) unpack_t0(p, cursor.next<kPolyT0Bytes>());
  return in_range;
}

void pack_signature(std::span<std::uint8_t, kSignatureBytes> out, const Seed& c_tilde, const VecL& z,
                    const VecK& h) {
  Cursor<std::uint8_t> cursor(out);
  std::ranges::copy(c_tilde, cursor.next<kSeedBytes>().begin());
  for (const Poly& p : z) pack_z(cursor.next<kPolyZBytes>(), p);

  // The hint is part of the published signature, so encoding it may branch on it.
  auto hint = cursor.next<kHintBytes>();
  // The caller's buffer may be uninitialised, and the decoder refuses non-zero unused slots.
  std::ranges::fill(hint, 0);
  std::size_t count = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (h[i].c[j] != 0) hint[count++] = std::uint8_t(j);
    }
    // The count runs on across polynomials. If h[0] has bits 3 and 10, h[1] has bit 3 and the rest
    // are empty, the positions are 3, 10, 3 and the counts 2, 3, 3, 3.
    hint[kOmega + i] = std::uint8_t(count);
  }
}

bool unpack_signature(Seed& c_tilde, VecL& z, VecK& h, std::span<const std::uint8_t, kSignatureBytes> in) {
  Cursor<const std::uint8_t> cursor(in);
  std::ranges::copy(cursor.next<kSeedBytes>(), c_tilde.begin());
  for (Poly& p : z) unpack_z(p, cursor.next<kPolyZBytes>());

  auto hint = cursor.next<kHintBytes>();
  std::size_t count = 0;
  for (int i = 0; i < kK; ++i) {
    // Only the set positions are written below, so the other coefficients need clearing first.
    // After a false return, h may be only partly filled.
    h[i] = Poly{};
    const std::size_t end = hint[kOmega + i];
    // Checked before any position is read, so the loop below stays within the first omega slots
    // and never reaches the counts.
    if (end < count || end > std::size_t(kOmega)) return false;
    for (std::size_t j = count; j < end; ++j) {
      // Strictly increasing positions make the encoding unique (strong unforgeability).
      if (j > count && hint[j] <= hint[j - 1]) return false;
      h[i].c[hint[j]] = 1;
    }
    count = end;
  }
  // Unused slots must be zero, for the same reason.
  return std::all_of(hint.begin() + count, hint.begin() + kOmega, [](std::uint8_t b) { return b == 0; });
}

}  // namespace primitives::dilithium2::detail
