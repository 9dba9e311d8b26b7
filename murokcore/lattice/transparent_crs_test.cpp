/*
 * Pins the byte layouts and the checking behaviour of VerifiableCrs. The digest is recomputed from
 * a byte string assembled by hand, so a change of field order, width or label fails even if derive
 * and verify still agree with each other. The other tests alter single fields, read the matrix
 * context back at fixed offsets and compare the matrix with a direct derivation.
 */
#include "murokcore/lattice/transparent_crs.h"

#include <gtest/gtest.h>

#include <functional>

#include "murokcore/lattice/commitment_test_support.h"
#include "primitives/blake3.h"

namespace murok::lattice {
namespace {

using lattice::testing::append;
using lattice::testing::append_le;
using lattice::testing::seed_of;

TEST(TransparentCrs, NumsDigestFraming) {
  const Seed seed = seed_of(0x31);
  const Seed anchor = seed_of(0x32);
  // The amount CRS digest of the seed under "transparent-crs-reference", rebuilt from bytes.
  common::Bytes inner;
  append(inner, common::as_bytes("Murok-MLWE-AmountCommitment-v5"));
  // append_le takes a value and a byte width. Each part after the leading label carries an 8-byte
  // length: 22 for the text, 4 for the 4-byte value 5, 32 for the seed and 25 for the reference
  // name.
  append_le(inner, 22, 8), append(inner, common::as_bytes("mlwe.amount.crs.digest"));
  append_le(inner, 4, 8), append_le(inner, 5, 4);
  append_le(inner, 32, 8), append(inner, seed);
  append_le(inner, 25, 8), append(inner, common::as_bytes("transparent-crs-reference"));
  common::Bytes outer;
  append(outer, common::as_bytes("Murok-NUMS-Transparent-CRS-v1"));
  // These are format, parameter, version, rows and columns, four bytes each and without length
  // prefixes.
  for (std::uint64_t v : {1, 19, 7, 5, 6}) append_le(outer, v, 4);
  append(outer, seed), append(outer, anchor), append(outer, primitives::blake3(inner));
  EXPECT_EQ(derive_nums_crs_digest(19, 7, seed, anchor), primitives::blake3(outer));
}

TEST(TransparentCrs, DeriveDefaultUsesVersion5AndThePublicAnchor) {
  const Seed anchor = default_crs_anchor();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(anchor.data()), anchor.size()),
            "Murok-NUMS-anchor-v1-test-seed!!");
  const VerifiableCrs crs = VerifiableCrs::derive_default(19, seed_of(4));
  // The literal 5 pins the default version, so changing the constant fails here.
  EXPECT_EQ(crs, VerifiableCrs::derive(19, 5, seed_of(4), anchor));
  EXPECT_EQ(crs.format, 1u);
  EXPECT_TRUE(crs.verify());
}

TEST(TransparentCrs, VerifyRefusesEveryAlteration) {
  const VerifiableCrs crs = VerifiableCrs::derive(3, 9, seed_of(1), seed_of(2));
  ASSERT_TRUE(crs.verify());
  struct Case {
    const char* name;
    std::function<void(VerifiableCrs&)> change;
  };
  // The flips hit the last byte of the anchor, the first of the seed and a middle one of the
  // digest, so skipping either end or the middle would show.
  const Case cases[] = {
      {"anchor", [](auto& c) { c.anchor[31] ^= 1; }},  {"seed", [](auto& c) { c.seed[0] ^= 1; }},
      {"digest", [](auto& c) { c.digest[17] ^= 1; }},  {"parameter", [](auto& c) { c.parameter += 1; }},
      {"version", [](auto& c) { c.version -= 1; }},    {"format 2", [](auto& c) { c.format = 2; }},
      {"format 0", [](auto& c) { c.format = 0; }},
  };
  for (const Case& k : cases) {
    // Working on a fresh copy keeps the alterations from adding up.
    VerifiableCrs changed = crs;
    k.change(changed);
    EXPECT_FALSE(changed.verify()) << k.name;
  }
}

TEST(TransparentCrs, MatrixContextLayout) {
  // All eight bytes of the two numbers differ, so swapped fields or a wrong byte order would show.
  const VerifiableCrs crs = VerifiableCrs::derive(0x01020304, 0x0A0B0C0D, seed_of(7), seed_of(8));
  const common::Bytes empty = crs.matrix_context({});
  ASSERT_EQ(empty.size(), kMatrixContextHeaderSize);
  EXPECT_EQ(common::Bytes(empty.end() - 8, empty.end()), common::Bytes(8, 0));

  const common::Bytes ctx = {'a', 'b', 'c'};
  const common::Bytes m = crs.matrix_context(ctx);
  ASSERT_EQ(m.size(), kMatrixContextHeaderSize + 3);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m.data()), 38), "Murok-Transparent-CRS-MatrixContext-v1");
  EXPECT_EQ(common::load_le32(m.data() + 38), 1u);
  EXPECT_EQ(common::load_le32(m.data() + 42), 0x01020304u);
  EXPECT_EQ(common::load_le32(m.data() + 46), 0x0A0B0C0Du);
  EXPECT_EQ(common::Bytes(m.begin() + 50, m.begin() + 82), common::Bytes(crs.anchor.begin(), crs.anchor.end()));
  EXPECT_EQ(common::Bytes(m.begin() + 82, m.begin() + 114), common::Bytes(crs.digest.begin(), crs.digest.end()));
  EXPECT_EQ(common::load_le64(m.data() + 114), 3u);
  EXPECT_EQ(common::Bytes(m.begin() + 122, m.end()), ctx);
  // The seed enters the matrix through the derivation, not through the context.
  VerifiableCrs other_seed = crs;
  // The seed is changed without deriving again, so the stored digest stays as it was and so does
  // the context. A fresh derive would change both.
  other_seed.seed[0] ^= 1;
  EXPECT_EQ(other_seed.matrix_context(ctx), m);
}

TEST(TransparentCrs, AmountMatrixIsTheAmountDerivationUnderTheMatrixContext) {
  const VerifiableCrs crs = VerifiableCrs::derive_default(19, seed_of(5));
  const common::Bytes ctx = {'m'};
  const AmountMatrix a = crs.amount_matrix(ctx);
  EXPECT_EQ(a, derive_mlwe_amount_matrix_v5(crs.seed, crs.matrix_context(ctx)));
  // Using the caller's bytes directly must give another matrix, or the anchor and digest would
  // have no effect on it.
  EXPECT_NE(a, derive_mlwe_amount_matrix_v5(crs.seed, ctx));
  EXPECT_EQ(a.at(4, 5).domain, kCoeffDomain);
}

}  // namespace
}  // namespace murok::lattice
