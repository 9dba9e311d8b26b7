/*
 * Rebuilds the digest's input by hand to pin its byte framing, checks the default anchor's text,
 * and confirms that changing any one field of a derived value makes verification fail.
 */
#include "murokcore/proofs/verifiable_crs.h"

#include <gtest/gtest.h>

#include "primitives/blake3.h"

namespace murok::proofs {
namespace {

// Consecutive bytes, so seed_of(3) runs from 3 to 34 and a reordered or shortened seed would
// change the hash.
Seed32 seed_of(std::uint8_t tag) {
  Seed32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(tag + i);
  return s;
}

TEST(VerifiableCrs, NumsDigestFraming) {
  const Seed32 seed = seed_of(3);
  common::ByteWriter amount;
  // The label goes in bare, while each later part follows its length as a little-endian u64, such
  // as 22 for the digest name and 4 for the row count.
  amount.text("Murok-MLWE-AmountCommitment-v5").u64le(22).text("mlwe.amount.crs.digest");
  amount.u64le(4).u32le(5).u64le(32).bytes(seed).u64le(25).text("transparent-crs-reference");
  common::ByteWriter nums;
  nums.text("Murok-NUMS-Transparent-CRS-v1").u32le(1).u32le(19).u32le(5).u32le(5).u32le(6);
  nums.bytes(seed).bytes(default_crs_anchor()).bytes(primitives::blake3(amount.view()));
  EXPECT_EQ(derive_nums_crs_digest(19, 5, seed, default_crs_anchor()), primitives::blake3(nums.view()));
}

TEST(VerifiableCrs, DefaultAnchorText) {
  const Seed32 anchor = default_crs_anchor();
  EXPECT_EQ(std::string(anchor.begin(), anchor.end()), "Murok-NUMS-anchor-v1-test-seed!!");
}

TEST(VerifiableCrs, VerifyDetectsEveryChangedField) {
  const VerifiableCrs crs = VerifiableCrs::derive_default(19, seed_of(1));
  EXPECT_EQ(crs.version, 5u);
  EXPECT_EQ(crs.anchor, default_crs_anchor());
  EXPECT_TRUE(crs.verify());
  struct Case {
    const char* name;
    void (*mutate)(VerifiableCrs&);
  };
  const Case cases[] = {
      {"anchor", [](VerifiableCrs& c) { c.anchor[31] ^= 1; }},
      {"seed", [](VerifiableCrs& c) { c.seed[0] ^= 1; }},
      {"digest", [](VerifiableCrs& c) { c.digest[7] ^= 1; }},
      {"parameter", [](VerifiableCrs& c) { c.parameter = 1; }},
      {"version", [](VerifiableCrs& c) { c.version = 6; }},
      {"format", [](VerifiableCrs& c) { c.format = 2; }},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps the changes from adding up, so a failure points to one field.
    VerifiableCrs changed = crs;
    c.mutate(changed);
    EXPECT_FALSE(changed.verify()) << c.name;
  }
}

}  // namespace
}  // namespace murok::proofs
