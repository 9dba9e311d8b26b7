#pragma once
// Test support for the commitment tests: filled seeds, and byte-stream builders for tests that
// rebuild a digest's input by hand to pin its framing.

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/hex.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/sampling.h"

namespace murok::lattice::testing {

inline Seed seed_of(std::uint8_t fill) {
  Seed s;
  s.fill(fill);
  return s;
}

inline void append(common::Bytes& out, common::ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void append(common::Bytes& out, std::string_view text) { append(out, common::as_bytes(text)); }

// The CRS seed, context and derived CRS shared by the commitment tests; deriving the matrix is
// the slow step, so it happens once per test binary.
inline const Seed kTestCrsSeed = seed_of(0x11);
inline const common::Bytes kTestContext = {'t', 'x', '-', 'c', 't', 'x'};
inline const AmountCrs& test_crs() {
  static const AmountCrs crs = AmountCrs::derive(kTestCrsSeed, kTestContext);
  return crs;
}

// Bytes start, start + 1, ..., start + 31.
inline Seed counting_seed(std::uint8_t start) {
  Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(start + i);
  return s;
}

// The CRS of the consensus known answers, which an independent implementation written from the
// algorithms' descriptions reproduces: seed bytes 00..1f and the context "ctx-audit".
inline const AmountCrs& audit_crs() {
  static const AmountCrs crs = AmountCrs::derive(counting_seed(0), common::as_bytes("ctx-audit"));
  return crs;
}

// The 32 bytes of a 64-digit hex text, for pinning digests.
inline Digest32 digest_hex(std::string_view hex) {
  Digest32 d{};
  EXPECT_TRUE(common::from_hex_into(hex, d)) << hex;
  return d;
}

// v as `width` little-endian bytes.
inline void append_le(common::Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
inline void append_le64(common::Bytes& out, std::uint64_t v) { append_le(out, v, 8); }

// The length as u64 LE, then the bytes.
inline void append_lp(common::Bytes& out, common::ByteSpan bytes) {
  append_le64(out, bytes.size());
  append(out, bytes);
}
inline void append_lp(common::Bytes& out, std::string_view text) { append_lp(out, common::as_bytes(text)); }

}  // namespace murok::lattice::testing
