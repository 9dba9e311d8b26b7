#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// A LogUp lookup argument over 16-bit values (v25, with the v20 names forwarding to it), carried
// beside the production transfer proof as a research surface. It rests on the identity, mod
// q = 167772161,
//   sum over the values v of 1/(beta + v) = sum over the frequency table of count/(beta + value),
// with beta in 1..q - 65536 so that beta + v is never zero. The scaffold records both sides with
// digests of the table and the statement; it checks arithmetic, not zero knowledge.
//
// Codes: -1 (a value above 65535, a zero count), -2 (a relation or digest mismatch), -4 (beta out
// of range, a malformed polynomial), -5 (too many values). Labels and digest framing are shared
// with stored proofs. Public data: not constant time. Pure functions; thread-safe.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::research {

inline constexpr std::string_view kLookupBetaLabel = "Murok-V25-LogUp-Lookup16-Beta-v1";
inline constexpr std::string_view kLookupFrequencyDigestLabel = "Murok-V25-LogUp-Lookup16-FrequencyDigest-v1";
inline constexpr std::string_view kLookupNoncanonicalOrder = "noncanonical-order";
inline constexpr std::string_view kLookupStatementDigestLabel = "Murok-V25-LogUp-Lookup16-StatementDigest-v1";
inline constexpr std::uint64_t kLookupBetaMax = lattice::kQ - 65536;  // 167706625
inline constexpr std::size_t kMaxLookupPolyValues = lattice::kN;

// x^(q - 2) mod q: the inverse of a non-zero x (0 maps to 0). REQUIRES: x < q.
std::uint64_t inverse_mod_q(std::uint64_t x);

// One distinct value of a multiset and its multiplicity (non-zero).
struct FrequencyEntry {
  std::uint16_t value = 0;
  std::uint32_t count = 0;
  friend bool operator==(const FrequencyEntry&, const FrequencyEntry&) = default;
};
using FrequencyTable = std::vector<FrequencyEntry>;

struct Lookup16LogupScaffoldV25 {
  proofs::Digest frequency_digest{};
  proofs::Digest statement_digest{};
  std::uint64_t beta = 0;
  std::uint64_t lhs = 0;
  std::uint64_t rhs = 0;
  std::uint64_t value_count = 0;  // hashed as u32
  friend bool operator==(const Lookup16LogupScaffoldV25&, const Lookup16LogupScaffoldV25&) = default;
};

// The values as u16; -5 for 2^32 or more values (checked before any value is read), -1 for a
// value above 65535.
Expected<std::vector<std::uint16_t>> validate_lookup16_values_v25(std::span<const std::uint64_t> values);
// The first u64 word of BLAKE3's extendable output over the beta label, u32 1, u64 value count,
// LP(context) and the values as u16 that falls in 1..167706625 once reduced mod q.
std::uint64_t derive_lookup_beta_v25(std::span<const std::uint16_t> values, common::ByteSpan context);
// sum 1/(beta + v) mod q; -4 when beta is outside 1..167706625.
Expected<std::uint64_t> lookup16_fractional_sum_v25(std::span<const std::uint16_t> values, std::uint64_t beta);
// The distinct values in ascending order with their counts.
FrequencyTable build_lookup16_frequencies_v25(std::span<const std::uint16_t> values);
// sum count/(beta + value) mod q; -4 for beta out of range, then -1 at an entry with count 0.
Expected<std::uint64_t> lookup16_frequency_fractional_sum_v25(std::span<const FrequencyEntry> table,
                                                              std::uint64_t beta);
// Label, u32 1, u64 entry count, LP(context), then per entry u16 value and u32 count, with
// "noncanonical-order" absorbed before each entry whose value does not exceed its predecessor's.
proofs::Digest lookup16_frequency_digest_v25(std::span<const FrequencyEntry> table, common::ByteSpan context);
// Label, u32 1, u32 value count, u64 beta, u64 lhs, u64 rhs, the frequency digest, LP(context).
proofs::Digest lookup16_statement_digest_v25(std::uint32_t value_count, std::uint64_t beta, std::uint64_t lhs,
                                             std::uint64_t rhs, const proofs::Digest& frequency_digest,
                                             common::ByteSpan context);

// Records both sides of the identity (without comparing them) and their digests, or the
// validation code.
Expected<Lookup16LogupScaffoldV25> prove_lookup16_logup_scaffold_v25(std::span<const std::uint64_t> values,
                                                                    common::ByteSpan context);
// In order: -4 for beta out of range; -2 for a zero count, values not strictly ascending, counts
// not summing (saturating) to the value count, the table's sum differing from rhs or rhs from lhs,
// or either digest differing; else 0.
[[nodiscard]] MurokErrorCode verify_lookup16_logup_scaffold_v25(const Lookup16LogupScaffoldV25& proof,
                                                                std::span<const FrequencyEntry> table,
                                                                common::ByteSpan context);

// 0 for a coefficient-domain polynomial whose first `count` coefficients are at most 65535; -4 for
// a wrong domain or an unreduced coefficient, then -5 for a count above 256, then -2.
[[nodiscard]] MurokErrorCode verify_lookup16_poly_shape_v25(const lattice::Poly& p, std::size_t count);
// The validation code, then -5 for more than 256 values; else the coefficient-domain polynomial
// whose coefficient i is value i.
Expected<lattice::Poly> pack_lookup16_values_to_poly_v25(std::span<const std::uint64_t> values);

// The v20 names of the same operations.
inline Expected<std::vector<std::uint16_t>> validate_lookup16_values_v20(std::span<const std::uint64_t> values) {
  return validate_lookup16_values_v25(values);
}
inline FrequencyTable build_lookup16_frequencies_v20(std::span<const std::uint16_t> values) {
  return build_lookup16_frequencies_v25(values);
}
inline Expected<Lookup16LogupScaffoldV25> prove_lookup16_logup_scaffold_v20(std::span<const std::uint64_t> values,
                                                                           common::ByteSpan context) {
  return prove_lookup16_logup_scaffold_v25(values, context);
}
[[nodiscard]] inline MurokErrorCode verify_lookup16_logup_scaffold_v20(const Lookup16LogupScaffoldV25& proof,
                                                                       std::span<const FrequencyEntry> table,
                                                                       common::ByteSpan context) {
  return verify_lookup16_logup_scaffold_v25(proof, table, context);
}

}  // namespace murok::research
