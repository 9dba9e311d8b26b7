#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// The hidden MLWE LogUp surface (v20): the LogUp lookup of lookup16_logup.h with its frequencies and
// helper values committed. Each frequency count and each chunk of up to 256 helper values
// count/(beta + value) is committed twice under MLWE amount commitments (role 30 for frequencies,
// 31 for helper chunks): once with randomness from the prover's secret seed ("hidden") and once
// with randomness anyone can rebuild from a fixed public seed ("public basis"). A zero opening of
// hidden - public proves the hidden commitment holds the same value without revealing its
// randomness. Every commitment lives under its own scoped CRS context.
//
// A research surface: nothing on an exported transfer path builds or checks it. Labels, scoping
// and digest framing are shared with stored surfaces. Openings are secret and wiped on release, on
// every path. Pure functions; thread-safe. Each commitment derives its 5x6 matrix afresh (its
// context is scoped), so proving costs one matrix per table entry and per chunk, as does verifying.
//
// Codes: -1 (an empty or invalid value list, a zero count), -2 (any check of the surface), -4 (a
// malformed polynomial), -5 (too many values), or the code of a sub-step where stated.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/openings.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/research/lookup16_logup.h"

namespace murok::research {

inline constexpr std::string_view kSurfaceV20Label = "Murok-V20-LogUp-Hidden-MLWE-Surface";
inline constexpr std::string_view kSurfaceV20ScopePrefix = "Murok/V20/LogUpHiddenMLWE/";
inline constexpr std::string_view kSurfaceV20DigestLabel = "Murok-V20-LogUp-Hidden-MLWE-SurfaceDigest-v1";
inline constexpr std::string_view kSurfaceV20SmallPolyLabel = "Murok-V20-LogUp-Hidden-MLWE-SmallPoly-v1";
inline constexpr std::uint32_t kSurfaceV20Version = 20200;
inline constexpr std::uint8_t kFrequencyCommitmentRole = 30;
inline constexpr std::uint8_t kHelperCommitmentRole = 31;
inline constexpr std::size_t kHelperChunkEntries = 256;
inline constexpr std::uint64_t kSurfaceOpeningBound = 512;

struct FrequencyOpeningV20 {
  proofs::Digest opening_digest{};
  lattice::MlweAmountCommitmentV5 hidden;
  lattice::MlweAmountCommitmentV5 public_basis;
  std::uint64_t count = 0;
  lattice::MlweZeroOpeningV5 zero_opening;
  std::uint16_t value = 0;
  friend bool operator==(const FrequencyOpeningV20&, const FrequencyOpeningV20&) = default;
};

struct HelperChunkV20 {
  proofs::Digest chunk_digest{};
  proofs::Digest opening_digest{};
  lattice::MlweAmountCommitmentV5 hidden;
  lattice::MlweAmountCommitmentV5 public_basis;
  lattice::Poly helper_poly;  // coefficient j: count_j / (beta + value_j), zero beyond entry_count
  std::uint64_t sum = 0;
  lattice::MlweZeroOpeningV5 zero_opening;
  std::uint32_t chunk_index = 0;
  std::uint32_t start = 0;
  std::uint32_t entry_count = 0;
  friend bool operator==(const HelperChunkV20&, const HelperChunkV20&) = default;
};

struct LogupHiddenMlweSurfaceV20 {
  FrequencyTable frequencies;
  std::vector<FrequencyOpeningV20> frequency_openings;
  std::vector<HelperChunkV20> helper_chunks;
  std::uint64_t beta = 0;
  std::uint64_t lhs = 0;
  std::uint64_t rhs = 0;
  proofs::Digest frequency_digest{};
  proofs::Digest statement_digest{};
  proofs::Digest surface_digest{};
  std::uint32_t version = kSurfaceV20Version;
  std::uint32_t value_count = 0;
  friend bool operator==(const LogupHiddenMlweSurfaceV20&, const LogupHiddenMlweSurfaceV20&) = default;
};

// BLAKE3(surface label, u32 20200, LP(name), LP(part) for each part).
proofs::Digest digest_v20(std::string_view name, std::initializer_list<common::ByteSpan> parts);
// Scope prefix, LP(name), u32 scope, digest_v20(name, [context, u32 scope]), LP(context).
common::Bytes scoped_context(common::ByteSpan context, std::string_view name, std::uint32_t scope);
// Coefficients (r mod 5) - 2 mod q for consecutive u64 words r of BLAKE3's extendable output over
// the small-poly label, the seed, LP(label) and u32 index; coefficient domain.
lattice::Poly sample_small_poly(lattice::SeedView seed, std::string_view label, std::uint32_t index);

// C = A*w + e under (CRS seed, CRS context) with w = (f, sample_small_poly(seed, label, 1..5)) and
// e = (sample_small_poly(seed, "error", 0..4)), and its commitment digest. -4 unless f is valid in
// the coefficient domain.
Expected<lattice::CommittedAmount> commit_poly_with_seed_v20(std::uint8_t role, std::uint32_t index,
                                                             const lattice::Poly& f, lattice::SeedView crs_seed,
                                                             common::ByteSpan crs_context, lattice::SeedView seed,
                                                             std::string_view witness_label);
Expected<lattice::CommittedAmount> commit_poly_with_seed_v20(const lattice::AmountCrs& crs, std::uint8_t role,
                                                             std::uint32_t index, const lattice::Poly& f,
                                                             lattice::SeedView seed, std::string_view witness_label);

// count / (beta + value) mod q; -1 for beta out of range or a zero count.
Expected<std::uint64_t> helper_value_for_entry(std::uint64_t beta, std::uint32_t count, std::uint16_t value);
// digest_v20("helper-polynomial-chunk-digest", [u32 k, u32 start, u32 n, image of s, u64 sum, context]).
proofs::Digest helper_chunk_digest(std::uint32_t chunk_index, std::uint32_t start, std::uint32_t entry_count,
                                   const lattice::Poly& helper_poly, std::uint64_t sum, common::ByteSpan context);
// The digest over every field of the surface but surface_digest, then LP(context).
proofs::Digest surface_digest(const LogupHiddenMlweSurfaceV20& surface, common::ByteSpan context);

// Builds the surface over `values` (u16 range) with openings derived from `secret_seed`. The
// validation code; -1 for an empty list; -2 should the two sides of the identity differ; a
// commitment's or zero opening's code.
Expected<LogupHiddenMlweSurfaceV20> prove_logup_hidden_mlwe_surface_v20(std::span<const std::uint64_t> values,
                                                                        lattice::SeedView crs_seed,
                                                                        common::ByteSpan context,
                                                                        lattice::SeedView secret_seed);
// 0 when every check holds, in this order: version 20200 (first of all), a non-zero value count,
// beta in range, one opening per table entry; a strictly ascending table with non-zero counts
// summing to the value count; the frequency digest; the table's sum equal to rhs and lhs; the
// statement digest; each frequency opening; the chunk layout and each chunk; the chunks' sums; the
// surface digest. -2 on a failure, or a sub-check's own code.
[[nodiscard]] MurokErrorCode verify_logup_hidden_mlwe_surface_v20(const LogupHiddenMlweSurfaceV20& surface,
                                                                  lattice::SeedView crs_seed,
                                                                  common::ByteSpan context);
// The checks of table entry i with count m and value t against its opening (see the .cpp).
[[nodiscard]] MurokErrorCode verify_frequency_opening(std::uint32_t index, std::uint64_t count, std::uint16_t value,
                                                      const FrequencyOpeningV20& opening, lattice::SeedView crs_seed,
                                                      common::ByteSpan context);
// The checks of one helper chunk against its table entries.
[[nodiscard]] MurokErrorCode verify_helper_chunk(const HelperChunkV20& chunk, std::span<const FrequencyEntry> entries,
                                                 std::uint64_t beta, lattice::SeedView crs_seed,
                                                 common::ByteSpan context);
// -2 unless both commitments validate under (CRS seed, scoped context); then the zero-opening
// verdict for hidden - public with both bounds 512.
[[nodiscard]] MurokErrorCode verify_zero_opening_against_public_basis(const lattice::MlweAmountCommitmentV5& hidden,
                                                                      const lattice::MlweAmountCommitmentV5& public_basis,
                                                                      const lattice::MlweZeroOpeningV5& opening,
                                                                      lattice::SeedView crs_seed,
                                                                      common::ByteSpan scoped_context);

}  // namespace murok::research
