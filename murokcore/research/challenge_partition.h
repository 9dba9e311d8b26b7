#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// Partitioned sparse challenges (v19): +-1 challenges whose 256 positions are split into equal
// consecutive blocks, each holding the same number of non-zero coefficients, which fixes both the
// total weight and its spread. Expansion from a 32-byte seed and a context, a shape check, and a
// digest binding a challenge to its shape and context.
//
// The expansion stream, the labels and the digest framing are shared with peers and stored
// proofs. Challenges are public: nothing here is constant time. Pure functions; thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"

namespace murok::research {

using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPartitionChallengeLabel = "Murok-V19-PartitionAndSample-Challenge-v1";
inline constexpr std::string_view kPartitionChallengeDigestLabel = "Murok-V19-PartitionedChallengeDigest-v1";

// A challenge shape: `partitions` blocks of 256 / partitions consecutive positions, each holding
// exactly `weight_per_partition` coefficients from {1, q - 1}.
struct PartitionChallengeConfigV19 {
  std::size_t partitions = 0;
  std::size_t weight_per_partition = 0;

  // 0 for a valid shape; -1 when a field is 0, partitions exceeds 256 or does not divide 256; -5
  // when the weight exceeds the block size.
  [[nodiscard]] MurokErrorCode validate() const;
  // partitions * weight_per_partition, or validate()'s code.
  Expected<std::size_t> total_weight() const;
  // 256 / partitions, or validate()'s code.
  Expected<std::size_t> partition_size() const;
};

// The challenge of the given shape drawn from BLAKE3's extendable output over the label, u32 1,
// u64 partitions, u64 weight, u64 context length, the context and the seed: per block, 8-byte
// reads whose first two bytes (u16 LE) mod the block size pick a fresh offset and whose byte 2,
// bit 0, picks the sign (1: q - 1). Domain 0. The configuration's codes on a bad shape.
Expected<lattice::Poly> expand_partitioned_sparse_challenge_poly_v19(lattice::SeedView seed, std::size_t partitions,
                                                                     std::size_t weight_per_partition,
                                                                     common::ByteSpan context);
// The same challenge as positions (sparse_challenge_from_poly).
Expected<lattice::SparseChallenge> expand_partitioned_sparse_challenge_v19(lattice::SeedView seed,
                                                                           std::size_t partitions,
                                                                           std::size_t weight_per_partition,
                                                                           common::ByteSpan context);

// 0 when `challenge` has the shape; otherwise the first failing rule: -1 for an invalid shape
// (every configuration fault, the oversized weight included), -4 for a domain other than 0, an
// unreduced coefficient or a non-zero coefficient other than 1 and q - 1 (blocks scanned in
// order), -2 for a block whose non-zero count differs from the weight.
[[nodiscard]] MurokErrorCode verify_partitioned_sparse_challenge_shape_v19(const lattice::Poly& challenge,
                                                                           std::size_t partitions,
                                                                           std::size_t weight_per_partition);

// BLAKE3 over the digest label, u32 1, u64 partitions, u64 weight, u64 context length, the context
// and the challenge's raw image. -2 when the shape check fails for any reason.
Expected<Digest32> partitioned_challenge_digest_v19(const lattice::Poly& challenge, std::size_t partitions,
                                                    std::size_t weight_per_partition, common::ByteSpan context);

}  // namespace murok::research
