/*
 * Checks the lattice samplers from single conversions up to whole polynomials. Hand-computed
 * tables cover the byte and word steps, and the uniform sampler is compared with a hash input
 * rebuilt by hand. Tests on the SamplerVectors fixture compare polynomials and a derived seed with
 * samplers.json, while the others need no file because they compare calls with each other.
 */
#include "murokcore/lattice/sampling.h"

#include <gtest/gtest.h>

#include <vector>

#include "primitives/blake3.h"
#include "primitives/test_vectors.h"

namespace murok::lattice {
namespace {

std::vector<std::uint64_t> coeffs_of(const boost::json::value& c) {
  std::vector<std::uint64_t> out;
  for (const auto& v : c.at("coeffs").as_array()) out.push_back(v.to_number<std::uint64_t>());
  return out;
}

std::vector<std::uint64_t> coeffs_of(const Poly& p) { return {p.coeffs.begin(), p.coeffs.end()}; }

common::Bytes text_field(const boost::json::value& c, const char* key) {
  const auto& s = c.at(key).as_string();
  return common::Bytes(s.begin(), s.end());
}

Seed seed_field(const boost::json::value& doc, const char* key) {
  const common::Bytes bytes = primitives::testing::hex_field(doc, key);
  // Zeroing first gives a field shorter than a seed a defined, zero-filled tail; a longer field is
  // cut to the seed size.
  Seed seed{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), seed.size()), seed.begin());
  return seed;
}

Seed seed_of(std::uint8_t fill) {
  Seed s;
  s.fill(fill);
  return s;
}

TEST(SamplerBytes, MaskingTriples) {
  struct Case {
    std::uint8_t c0, c1, c2;
    std::uint64_t want;
  };
  // The three bytes form a 20-bit little-endian number from which 524288 (2^19) is subtracted mod
  // q. Bytes FF FF F7 lose the top nibble and give 0x7FFFF = 524287, so the result is -1, stored
  // as q - 1.
  const Case cases[] = {
      {0x00, 0x00, 0x00, kQ - 524288}, {0x00, 0x00, 0x08, 0},      {0xFF, 0xFF, 0xF7, kQ - 1},
      {0xFF, 0xFF, 0xFF, 524287},      {0x01, 0x00, 0xF8, 1},      // the upper nibble of c2 is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(masking_coefficient(c.c0, c.c1, c.c2), c.want) << int(c.c2);
}

TEST(SamplerBytes, CbdNibbles) {
  struct Case {
    std::uint8_t byte;
    std::uint64_t low, high;
  };
  // In each nibble the two low bits count up and the two high bits count down. For 0x35 the low
  // nibble 0101 gives 1 - 1 = 0 and the high nibble 0011 gives 2 - 0 = 2; in 0x48 both nibbles
  // give -1, stored as q - 1.
  const Case cases[] = {
      {0x00, 0, 0}, {0x03, 2, 0}, {0x0C, kQ - 2, 0}, {0xF0, 0, 0}, {0x35, 0, 2}, {0x48, kQ - 1, kQ - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cbd_eta2_coefficients(c.byte), std::make_pair(c.low, c.high)) << int(c.byte);
}

TEST(SamplerBytes, NttWords) {
  struct Case {
    std::uint32_t word;
    std::optional<std::uint64_t> want;
  };
  // The top four bits are cleared before the comparison with q, so 0x1A000000 becomes 0x0A000000,
  // which is q - 1 and the largest value accepted. Nothing is reduced: q itself yields nullopt
  // rather than 0.
  const Case cases[] = {
      {static_cast<std::uint32_t>(kQ), std::nullopt},
      {0x0FFFFFFF, std::nullopt},
      {0x1A000000, kQ - 1},
      {0xF0000005, 5},
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ntt_coefficient_from_word(c.word), c.want) << c.word;
}

TEST(SamplerBytes, RejectionTakesFirstWordWithinBound) {
  struct Case {
    std::vector<std::uint64_t> words;
    std::uint64_t want;
    std::size_t consumed;
  };
  // The bound is the last word of a whole number of q-sized blocks, as its remainder q - 1 shows,
  // so accepted words reduce without bias. The bound itself passes, while the word one above it is
  // skipped in favour of 7.
  const Case cases[] = {
      {{kUniformModQBound}, kQ - 1, 1},
      {{kUniformModQBound + 1, 7}, 7, 2},
      {{~0ULL, ~0ULL, kQ + 3}, 3, 3},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    EXPECT_EQ(first_word_within([&] { return c.words[next++]; }, kUniformModQBound, kQ), c.want);
    EXPECT_EQ(next, c.consumed);
  }
}

TEST(UniformModQ, FramingOfLabelAndParts) {
  // The empty call hashes the 49-byte label and two zero u64 values (LP of "" and the part count).
  common::ByteWriter framing;
  framing.text(kUniformModQLabel).u64le(0).u64le(0);
  std::uint8_t word[8];
  primitives::Blake3().update(framing.view()).reader().read(word);
  const std::uint64_t w = common::load_le64(word);
  ASSERT_LE(w, kUniformModQBound);  // holds for this input; the rejection path is tested above
  EXPECT_EQ(sample_uniform_mod_q_from_blake3_xof("", {}), w % kQ);

  // Both lists concatenate to the bytes 1, 2, 3, so only the part lengths and the part count can
  // tell them apart.
  const common::Bytes a = {1, 2}, b = {3}, ab = {1, 2, 3};
  const std::uint64_t split = sample_uniform_mod_q_from_blake3_xof("l", {a, b});
  EXPECT_NE(split, sample_uniform_mod_q_from_blake3_xof("l", {ab}));
  EXPECT_NE(split, sample_uniform_mod_q_from_blake3_xof("m", {a, b}));
  EXPECT_EQ(split, sample_uniform_mod_q_from_blake3_xof("l", {a, b}));
  EXPECT_LT(split, kQ);
}

TEST(UniformModQ, CopiedPreparedSamplerEqualsOneShotFraming) {
  // A prefix absorbed once and copied must give each copy exactly the one-shot result of its full
  // part list, however many copies are finished and in whatever order.
  const common::Bytes shared = {9, 8, 7};
  // The part count enters the hash before the parts, so it has to name the final total of three:
  // shared, i and k.
  DigestBuilder prefix = uniform_mod_q_framing("l", 3);
  prefix.prefixed(shared);
  for (std::uint32_t i : {0u, 1u, 0xFFFFFFFFu}) {
    std::uint8_t le_i[4];
    common::store_le32(le_i, i);
    DigestBuilder entry = prefix;
    entry.prefixed_u32(i);
    for (std::uint32_t k : {2u, 1u}) {
      std::uint8_t le_k[4];
      common::store_le32(le_k, k);
      const std::uint64_t want = sample_uniform_mod_q_from_blake3_xof("l", {shared, le_i, le_k});
      // Sampling from a temporary copy leaves entry unfinished for the next k.
      EXPECT_EQ(rejection_sample(DigestBuilder(entry).prefixed_u32(k), kUniformModQBound, kQ), want) << i << "," << k;
      EXPECT_EQ(rejection_sample(DigestBuilder(entry).prefixed(le_k), kUniformModQBound, kQ), want) << i << "," << k;
    }
  }
}

class SamplerVectors : public ::testing::Test {
 protected:
  // doc_ has to stay the first member: members are initialised in declaration order, and both
  // seeds are read from it.
  boost::json::value doc_ = primitives::testing::load_vectors("samplers.json");
  Seed seed_ = seed_field(doc_, "seed");
  Seed other_ = seed_field(doc_, "other");
};

TEST_F(SamplerVectors, NttExpansion) {
  for (const auto& c : doc_.at("expand_poly_ntt").as_array()) {
    const Poly p = expand_poly_ntt_with_dst(text_field(c, "dst"), seed_, c.at("row").to_number<std::uint16_t>(),
                                            c.at("column").to_number<std::uint16_t>());
    EXPECT_EQ(p.domain, kNttDomain);
    EXPECT_EQ(coeffs_of(p), coeffs_of(c));
  }
  // The 5x6 matrix puts (row, column) at entry (row, column) under its fixed DST.
  const auto& first = doc_.at("expand_poly_ntt").as_array()[0];
  // The first vector therefore has to be the one for row 4, column 5 under the fixed DST, the last
  // entry of the matrix.
  EXPECT_EQ(coeffs_of(expand_mat_ntt_with_dst(seed_).at(4, 5)), coeffs_of(first));
  const PolyMat<2, 2> m = expand_mat_ntt_with_dst(common::as_bytes("x"), seed_);
  EXPECT_EQ(m.at(1, 0), expand_poly_ntt_with_dst(common::as_bytes("x"), seed_, 1, 0));
  EXPECT_NE(m.at(0, 1), m.at(1, 0));
}

TEST_F(SamplerVectors, CenteredBinomial) {
  for (const auto& c : doc_.at("cbd").as_array()) {
    const Poly p = sample_cbd_eta2_poly_with_dst(seed_, c.at("nonce").to_number<std::uint16_t>(), text_field(c, "dst"));
    EXPECT_EQ(p.domain, kCoeffDomain);
    EXPECT_EQ(coeffs_of(p), coeffs_of(c));
  }
  const auto& with_default = doc_.at("cbd").as_array()[0];
  EXPECT_EQ(coeffs_of(sample_cbd_eta2_poly(seed_, 0)), coeffs_of(with_default));
}

TEST_F(SamplerVectors, ContextBoundSeedAndMasking) {
  const auto& c = doc_.at("context_seed").as_array()[0];
  const Seed derived =
      derive_context_bound_cbd_seed(seed_, other_, text_field(c, "dst"), c.at("index").to_number<std::uint16_t>(),
                                    c.at("role").to_number<std::uint16_t>(), c.at("tweak").to_number<std::uint64_t>());
  EXPECT_EQ(common::Bytes(derived.begin(), derived.end()), primitives::testing::hex_field(c, "seed"));
  // The literals 3, 1 and the tweak have to repeat the values stored in the vector, because
  // derived was computed from those and both sides must start from the same seed.
  EXPECT_EQ(sample_cbd_eta2_poly_context_bound(seed_, other_, text_field(c, "dst"), 3, 1, 0x0102030405060708),
            sample_cbd_eta2_poly_with_dst(derived, 0, text_field(c, "dst")));

  const auto& m = doc_.at("masking").as_array()[0];
  const Poly mask = sample_masking_poly_uniform_with_dst(seed_, m.at("nonce").to_number<std::uint16_t>(),
                                                         text_field(m, "dst"));
  EXPECT_EQ(mask.domain, kCoeffDomain);
  EXPECT_EQ(coeffs_of(mask), coeffs_of(m));
}

TEST(CbdVector, MembersCarryTheirIndex) {
  const Seed seed = seed_of(9);
  const common::Bytes dst = {'w'};
  const PolyVec<6> v = sample_cbd_eta2_poly_vec_with_dst<6>(seed, dst);
  for (std::uint16_t i = 0; i < 6; ++i) {
    // The index is appended to the DST as two little-endian bytes and also serves as the nonce:
    // member 2 uses nonce 2 and the DST 'w', 2, 0.
    const common::Bytes member_dst = {'w', static_cast<std::uint8_t>(i), 0};
    EXPECT_EQ(v[i], sample_cbd_eta2_poly_with_dst(seed, i, member_dst)) << i;
    if (i > 0) {
      EXPECT_NE(v[i], v[i - 1]);
    }
  }
  const PolyVec<5> five = sample_cbd_eta2_poly_vec_with_dst<5>(seed, dst);
  // The vector length does not influence the members, so a shorter vector is a prefix of a longer
  // one.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five[i], v[i]);
}

TEST(ContextBoundSeed, EveryInputMatters) {
  const Seed a = seed_of(1), b = seed_of(2);
  const common::Bytes dst = {'d', 's'}, longer_dst = {'d', 's', 0};
  const Seed base = derive_context_bound_cbd_seed(a, b, dst, 1, 2, 3);
  // Each variant changes one input of base. The longer DST differs only by a trailing zero byte, a
  // difference that plain zero padding would lose.
  const Seed variants[] = {
      derive_context_bound_cbd_seed(b, b, dst, 1, 2, 3),        derive_context_bound_cbd_seed(a, a, dst, 1, 2, 3),
      derive_context_bound_cbd_seed(a, b, longer_dst, 1, 2, 3), derive_context_bound_cbd_seed(a, b, dst, 0, 2, 3),
      derive_context_bound_cbd_seed(a, b, dst, 1, 0, 3),        derive_context_bound_cbd_seed(a, b, dst, 1, 2, 4),
  };
  for (const Seed& v : variants) EXPECT_NE(v, base);
}

}  // namespace
}  // namespace murok::lattice
