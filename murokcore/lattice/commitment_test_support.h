#pragma once
// Test support for the commitment tests: filled seeds, and byte-stream builders for tests that
// rebuild a digest's input by hand to pin its framing.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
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
