/*
 * Exercises the partitioned challenges from shape to digest. A fixed seed and context are expanded
 * into a polynomial, and that result is then passed to the shape check, the digest and the
 * conversion to positions, with stored vectors as the reference. The fault test works the other
 * way round: it damages copies of one expanded challenge and pins which code comes back, including
 * which rule wins when two are broken.
 */
#include "murokcore/research/challenge_partition.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "murokcore/research/auxiliary_vectors_test_support.h"

namespace murok::research {

using namespace lattice;

namespace {

using namespace testing;
using common::testing::error_of;

// Bytes 0, 1, 2 and so on. The stored answers were made for this seed, and MatchesKnownAnswers
// stops at once if the vectors name another.
Seed counting_seed() {
  Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Must equal the vectors' "context" field byte for byte; there is no terminating zero.
const common::Bytes kContext = {'p', 'a', 'r', 't', 'i', 't', 'i', 'o', 'n', '-', 'c', 't', 'x'};

TEST(PartitionConfig, ValidatesShapes) {
  struct Case {
    std::size_t partitions, weight;
    MurokErrorCode code;
    // Read only for rows that expect MUROK_OK; failing rows carry 0 as filler.
    std::size_t total, size;
  } cases[] = {
      {1, 256, MUROK_OK, 256, 256},
      {256, 1, MUROK_OK, 256, 1},
      {4, 3, MUROK_OK, 12, 64},
      {3, 1, MUROK_MP_ERR_INVALID_ARG, 0, 0},  // 3 does not divide 256
      {64, 5, MUROK_MP_ERR_LIMIT_EXCEEDED, 0, 0},  // block size 4
      {0, 1, MUROK_MP_ERR_INVALID_ARG, 0, 0},
      {1, 0, MUROK_MP_ERR_INVALID_ARG, 0, 0},
      {512, 1, MUROK_MP_ERR_INVALID_ARG, 0, 0},
      {1, 257, MUROK_MP_ERR_LIMIT_EXCEEDED, 0, 0},
  };
  for (const Case& c : cases) {
    const PartitionChallengeConfigV19 config{c.partitions, c.weight};
    EXPECT_EQ(config.validate(), c.code) << c.partitions << "," << c.weight;
    if (c.code == MUROK_OK) {
      EXPECT_EQ(config.total_weight(), c.total);
      EXPECT_EQ(config.partition_size(), c.size);
    } else {
      EXPECT_EQ(error_of(config.total_weight()), c.code);
      EXPECT_EQ(error_of(config.partition_size()), c.code);
      EXPECT_EQ(
          error_of(expand_partitioned_sparse_challenge_poly_v19(counting_seed(), c.partitions, c.weight, kContext)),
          c.code);
      // The same bad shape is reported differently by each function. For {64, 5} the configuration
      // and the expansion give LIMIT_EXCEEDED, the shape check folds this into INVALID_ARG, and
      // the digest turns it into INVALID_PROOF.
      EXPECT_EQ(verify_partitioned_sparse_challenge_shape_v19(Poly{}, c.partitions, c.weight),
                MUROK_MP_ERR_INVALID_ARG);
      EXPECT_EQ(error_of(partitioned_challenge_digest_v19(Poly{}, c.partitions, c.weight, kContext)),
                MUROK_MP_ERR_INVALID_PROOF);
    }
  }
}

TEST(PartitionChallenge, MatchesKnownAnswers) {
  const auto& doc = auxiliary_vectors().at("partition_challenges");
  const Seed seed = counting_seed();
  ASSERT_EQ(primitives::testing::hex_field(doc, "seed"), common::Bytes(seed.begin(), seed.end()));
  ASSERT_EQ(text_field(doc, "context"), kContext);
  for (const auto& c : doc.at("cases").as_array()) {
    const std::size_t partitions = u64_field(c, "partitions"), weight = u64_field(c, "weight");
    const Poly want = poly_from_nonzero(c.at("nonzero"));
    const Expected<Poly> got = expand_partitioned_sparse_challenge_poly_v19(counting_seed(), partitions, weight, kContext);
    ASSERT_TRUE(got.has_value()) << partitions;
    EXPECT_EQ(*got, want) << partitions << "," << weight;
    EXPECT_EQ(verify_partitioned_sparse_challenge_shape_v19(*got, partitions, weight), MUROK_OK);
    EXPECT_EQ(partitioned_challenge_digest_v19(*got, partitions, weight, kContext), digest_field(c, "digest"));
    EXPECT_EQ(expand_partitioned_sparse_challenge_v19(counting_seed(), partitions, weight, kContext),
              sparse_challenge_from_poly(want));
  }
}

TEST(PartitionChallenge, FullBlocksAndContextSensitivity) {
  // In both shapes the weight equals the block size (256 of 256, or 1 of 1), so no position may
  // stay zero.
  for (const auto& [partitions, weight] : {std::pair{1, 256}, std::pair{256, 1}}) {
    const Poly c = *expand_partitioned_sparse_challenge_poly_v19(counting_seed(), partitions, weight, kContext);
    for (std::uint64_t v : c.coeffs) EXPECT_TRUE(v == 1 || v == kQMinus1);
  }
  common::Bytes other = kContext;
  // Flips one bit and keeps the length, so the two expansions differ in the context's content
  // alone.
  other.back() ^= 1;
  EXPECT_NE(expand_partitioned_sparse_challenge_poly_v19(counting_seed(), 8, 4, kContext),
            expand_partitioned_sparse_challenge_poly_v19(counting_seed(), 8, 4, other));
}

TEST(PartitionChallenge, ShapeCheckRefusesEachFault) {
  const Poly good = *expand_partitioned_sparse_challenge_poly_v19(counting_seed(), 4, 3, kContext);
  Poly extra = good;  // one more non-zero coefficient in the last block
  // Needs no lower bound: block 3 covers 192 to 255 and holds 3 non-zero coefficients, so a zero
  // turns up within four steps. The block then counts 4 instead of 3.
  for (std::size_t i = 255;; --i)
    if (extra.coeffs[i] == 0) {
      extra.coeffs[i] = 1;
      break;
    }
  Poly two = good;
  two.coeffs[0] = 2;
  Poly ntt_form = good;
  ntt_form.domain = kNttDomain;
  Poly unreduced = good;
  // kQ is congruent to 0 but not reduced, so it must be refused and not counted as a zero.
  unreduced.coeffs[100] = kQ;
  Poly bad_early_count = good;  // block 0 loses a coefficient, block 3 holds a 2: block 0 decides
  for (std::size_t i = 0; i < 64; ++i)
    if (bad_early_count.coeffs[i] != 0) {
      bad_early_count.coeffs[i] = 0;
      break;
    }
  // A check that looked for bad values in the whole polynomial before counting would answer DOMAIN
  // here; the expected INVALID_PROOF fixes the block-by-block order.
  bad_early_count.coeffs[255] = 2;
  struct Case {
    const char* name;
    // Refers to the polynomials above, which must outlive the table.
    const Poly& p;
    MurokErrorCode code;
  } cases[] = {
      {"expanded", good, MUROK_OK},
      {"extra coefficient in last block", extra, MUROK_MP_ERR_INVALID_PROOF},
      {"coefficient 2", two, MUROK_MP_ERR_DOMAIN},
      {"domain 1", ntt_form, MUROK_MP_ERR_DOMAIN},
      {"unreduced", unreduced, MUROK_MP_ERR_DOMAIN},
      {"blocks scanned in order", bad_early_count, MUROK_MP_ERR_INVALID_PROOF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_partitioned_sparse_challenge_shape_v19(c.p, 4, 3), c.code) << c.name;
    if (c.code != MUROK_OK) {
      // The digest does not pass on the shape check's code: a DOMAIN fault also comes back as
      // INVALID_PROOF.
      EXPECT_EQ(error_of(partitioned_challenge_digest_v19(c.p, 4, 3, kContext)), MUROK_MP_ERR_INVALID_PROOF) << c.name;
    }
  }
}

}  // namespace
}  // namespace murok::research
