/*
 * Expands a seed into a challenge polynomial whose coefficients are split into equal blocks, each
 * holding the same number of entries equal to 1 or q - 1, and checks and digests such polynomials.
 * Expansion validates the configuration, then draws positions and signs from a hash stream. The
 * digest first runs the shape check, so a malformed polynomial is not hashed.
 */
#include "murokcore/research/challenge_partition.h"

#include <bitset>

#include "murokcore/lattice/hash_builder.h"

namespace murok::research {

using namespace lattice;

namespace {

// The framing shared by the expansion and the digest: label, u32 1, u64 partitions, u64 weight,
// LP(context).
DigestBuilder framed_hasher(std::string_view label, std::size_t partitions, std::size_t weight,
                            common::ByteSpan context) {
  // The counts have fixed width and the context carries its length, so different inputs cannot run
  // together into the same bytes. The two callers pass different labels, which keeps the expansion
  // stream and the digest apart.
  DigestBuilder h(label);
  h.u32(1).u64(partitions).u64(weight).prefixed(context);
  return h;
}

}  // namespace

MurokErrorCode PartitionChallengeConfigV19::validate() const {
  // Zero is tested first because the remainder would otherwise divide by it. With 256
  // coefficients, 8 partitions give blocks of 32, while 3 are refused because they do not divide
  // evenly.
  if (partitions == 0 || weight_per_partition == 0 || partitions > kN || kN % partitions != 0)
    return MUROK_MP_ERR_INVALID_ARG;
  // A block cannot hold more entries than it has positions; the drawing loop relies on this to
  // finish, since it places each entry at a free position.
  if (weight_per_partition > kN / partitions) return MUROK_MP_ERR_LIMIT_EXCEEDED;
  return MUROK_OK;
}

Expected<std::size_t> PartitionChallengeConfigV19::total_weight() const {
  if (const MurokErrorCode rc = validate(); rc != MUROK_OK) return std::unexpected(rc);
  // Cannot overflow: after validation the product is at most kN.
  return partitions * weight_per_partition;
}

Expected<std::size_t> PartitionChallengeConfigV19::partition_size() const {
  if (const MurokErrorCode rc = validate(); rc != MUROK_OK) return std::unexpected(rc);
  return kN / partitions;
}

Expected<Poly> expand_partitioned_sparse_challenge_poly_v19(SeedView seed, std::size_t partitions,
                                                            std::size_t weight_per_partition,
                                                            common::ByteSpan context) {
  const PartitionChallengeConfigV19 config{partitions, weight_per_partition};
  const Expected<std::size_t> block_size = config.partition_size();
  if (!block_size) return std::unexpected(block_size.error());

  DigestBuilder h = framed_hasher(kPartitionChallengeLabel, partitions, weight_per_partition, context);
  h.raw(seed);
  primitives::Blake3Reader stream = h.reader();

  Poly challenge;
  for (std::size_t p = 0; p < partitions; ++p) {
    std::bitset<kN> taken;
    for (std::size_t placed = 0; placed < weight_per_partition;) {
      std::uint8_t draw[8];
      // Each attempt consumes eight bytes, even when its position is already taken, and the first
      // three decide the result. Changing the amount read would change the challenge a seed gives.
      stream.read(draw);
      // With blocks of 32, the bytes 0x2A 0x01 load as 298 and give offset 10; in partition 2 that
      // is coefficient 74.
      const std::size_t offset = common::load_le16(draw) % *block_size;
      if (taken[offset]) continue;
      taken[offset] = true;
      challenge.coeffs[p * *block_size + offset] = (draw[2] & 1) ? kQMinus1 : 1;
      ++placed;
    }
  }
  return challenge;
}

Expected<SparseChallenge> expand_partitioned_sparse_challenge_v19(SeedView seed, std::size_t partitions,
                                                                  std::size_t weight_per_partition,
                                                                  common::ByteSpan context) {
  const Expected<Poly> challenge =
      expand_partitioned_sparse_challenge_poly_v19(seed, partitions, weight_per_partition, context);
  if (!challenge) return std::unexpected(challenge.error());
  return sparse_challenge_from_poly(*challenge);
}

MurokErrorCode verify_partitioned_sparse_challenge_shape_v19(const Poly& challenge, std::size_t partitions,
                                                             std::size_t weight_per_partition) {
  const PartitionChallengeConfigV19 config{partitions, weight_per_partition};
  // Both configuration errors become one code here, including a weight too large for its block.
  if (config.validate() != MUROK_OK) return MUROK_MP_ERR_INVALID_ARG;
  if (!is_valid_coeff_operand(challenge)) return MUROK_MP_ERR_DOMAIN;
  const std::size_t block_size = kN / partitions;
  for (std::size_t p = 0; p < partitions; ++p) {
    std::size_t non_zero = 0;
    for (std::size_t i = p * block_size; i < (p + 1) * block_size; ++i) {
      const std::uint64_t c = challenge.coeffs[i];
      if (c == 0) continue;
      if (c != 1 && c != kQMinus1) return MUROK_MP_ERR_DOMAIN;
      ++non_zero;
    }
    // Checked per block, so a correct total spread unevenly still fails.
    if (non_zero != weight_per_partition) return MUROK_MP_ERR_INVALID_PROOF;
  }
  return MUROK_OK;
}

Expected<Digest32> partitioned_challenge_digest_v19(const Poly& challenge, std::size_t partitions,
                                                    std::size_t weight_per_partition, common::ByteSpan context) {
  // Every shape failure, even a bad configuration, is reported as an invalid proof.
  if (verify_partitioned_sparse_challenge_shape_v19(challenge, partitions, weight_per_partition) != MUROK_OK)
    return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  DigestBuilder h = framed_hasher(kPartitionChallengeDigestLabel, partitions, weight_per_partition, context);
  h.raw(image_array(challenge));
  return h.finalize();
}

}  // namespace murok::research
