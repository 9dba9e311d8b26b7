/*
 * Checks the statement roots, the policy and binding digests and both composition checks in two
 * ways. The framing tests write the expected byte sequence by hand and hash it with BLAKE3, so a
 * changed order, width or prefix in the builders makes them fail. The table tests start from a
 * valid statement or composition, apply each row's change and compare the outcome. The composition
 * fixtures extend the statement fixture and so use its seed, CRS and commitment storage.
 */
#include "murokcore/proofs/statement.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "primitives/blake3.h"

namespace murok::proofs {
namespace {

using lattice::PolyVec;
using lattice::VerifiableCrs;

// One byte more than the public data limit of 16384. Static storage keeps the spans that point
// into it valid.
const std::uint8_t kBlank[16385] = {};

// A statement over borrowed commitment storage, valid under `crs` as built.
class StatementTest : public testing::Test {
 protected:
  StatementTest() : ring(1), outputs(1) {
    seed.fill(0x42);
    crs = VerifiableCrs::derive_default(19, seed);
    // Nonzero values sit in the first coefficient of a first polynomial and the last of a fifth
    // one. kQ - 1 is the largest coefficient that passes; a row in DomainChecks shows kQ failing.
    ring[0][0].coeffs[0] = 7;
    outputs[0][4].coeffs[255] = lattice::kQ - 1;
  }

  // The spans point into the fixture's vectors, so a case can edit ring or outputs after this call
  // and statement_root sees the edit. The four integer words all differ, so exchanging two of them
  // would change the root.
  TransactionStatement statement() const {
    TransactionStatement s;
    s.crs_seed = seed;
    s.ring_commitments = ring;
    s.output_commitments = outputs;
    s.context = common::as_bytes("ctx");
    s.public_data = common::as_bytes("public");
    s.word_a = 11;
    s.word_b = 22;
    s.crs_parameter = 19;
    s.word_c = 33;
    return s;
  }

  lattice::Seed seed;
  VerifiableCrs crs;
  std::vector<PolyVec<5>> ring;
  std::vector<PolyVec<5>> outputs;
};

TEST_F(StatementTest, RootFraming) {
  common::ByteWriter bytes;
  // Follows hashing order, not field order: word_c comes before word_a, and the seed lies between
  // word_a and word_b. Each list holds one commitment, hence the two counts of 1 below.
  bytes.text("Murok-Unified-NP-TransactionStatement-v1").u32le(1).u32le(19).u32le(33).u64le(11);
  bytes.bytes(seed).u64le(22).bytes(crs.digest);
  bytes.u64le(1).bytes(lattice::to_bytes(ring[0])).u64le(1).bytes(lattice::to_bytes(outputs[0]));
  bytes.u64le(3).text("ctx").u64le(6).text("public");
  auto root = statement_root(statement(), crs);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, primitives::blake3(bytes.view()));

  const UnifiedNpPolicyV2 policy = UnifiedNpPolicyV2::accepted();
  common::ByteWriter v2;
  v2.text("Murok-Unified-NP-TransactionStatement-v2").bytes(*root).bytes(policy.digest());
  EXPECT_EQ(*statement_root_v2(statement(), crs, policy), primitives::blake3(v2.view()));
}

TEST_F(StatementTest, PolicyDigestFraming) {
  common::ByteWriter bytes;
  bytes.text("Murok-Unified-NP-Policy-v2").u32le(2).u32le(16).u32le(4).u32le(1).u32le(5).u32le(14).u8(1).u8(1).u8(1);
  EXPECT_EQ(UnifiedNpPolicyV2::accepted().digest(), primitives::blake3(bytes.view()));
}

TEST_F(StatementTest, DomainChecks) {
  std::vector<PolyVec<5>> many(2049);
  lattice::Seed other_seed = seed;
  // A single flipped bit in the last byte would slip past a comparison that stops short of the
  // end.
  other_seed[31] ^= 1;
  struct Case {
    const char* name;
    // Some rows capture the fixture or local variables by reference, which a plain function
    // pointer can't hold.
    std::function<void(TransactionStatement&, VerifiableCrs&)> mutate;
    bool valid;
  };
  // Rows sit on both sides of a limit: 64 passes and 65 fails, and with wide_ring 2048 passes and
  // 2049 fails. The parameter row edits the statement and leaves the CRS intact, so it exercises
  // the match between the two and not crs.verify().
  const Case cases[] = {
      {"as built", [](auto&, auto&) {}, true},
      {"crs format 2", [](auto&, VerifiableCrs& c) { c.format = 2; }, false},
      {"crs digest", [](auto&, VerifiableCrs& c) { c.digest[0] ^= 1; }, false},
      {"crs parameter differs", [](TransactionStatement& s, auto&) { s.crs_parameter = 1; }, false},
      {"seed differs in one byte", [&](TransactionStatement& s, auto&) { s.crs_seed = other_seed; }, false},
      {"no ring", [](TransactionStatement& s, auto&) { s.ring_commitments = {}; }, false},
      {"64 rings", [&](TransactionStatement& s, auto&) { s.ring_commitments = std::span(many).first(64); }, true},
      {"65 rings", [&](TransactionStatement& s, auto&) { s.ring_commitments = std::span(many).first(65); }, false},
      {"65 rings wide",
       [&](TransactionStatement& s, auto&) { s.ring_commitments = std::span(many).first(65); s.wide_ring = true; },
       true},
      {"2048 rings wide",
       [&](TransactionStatement& s, auto&) { s.ring_commitments = std::span(many).first(2048); s.wide_ring = true; },
       true},
      {"2049 rings wide",
       [&](TransactionStatement& s, auto&) { s.ring_commitments = many; s.wide_ring = true; }, false},
      {"no outputs", [](TransactionStatement& s, auto&) { s.output_commitments = {}; }, false},
      {"65 outputs", [&](TransactionStatement& s, auto&) { s.output_commitments = std::span(many).first(65); },
       false},
      {"context of 65 bytes", [](TransactionStatement& s, auto&) { s.context = common::ByteSpan(kBlank, 65); }, false},
      {"public data of 16385 bytes",
       [](TransactionStatement& s, auto&) { s.public_data = common::ByteSpan(kBlank, 16385); }, false},
      {"ring polynomial in NTT domain", [&](auto&, auto&) { ring[0][1].domain = lattice::kNttDomain; }, false},
      {"output coefficient of q", [&](auto&, auto&) { outputs[0][0].coeffs[3] = lattice::kQ; }, false},
  };
  for (const Case& c : cases) {
    TransactionStatement s = statement();
    VerifiableCrs changed = crs;
    // The last two rows edit ring and outputs themselves, so both are saved here and put back
    // after the check; otherwise one row's bad polynomial would carry over into the next.
    const std::vector<PolyVec<5>> ring_before = ring, outputs_before = outputs;
    c.mutate(s, changed);
    auto root = statement_root(s, changed);
    EXPECT_EQ(root.has_value(), c.valid) << c.name;
    if (!root) {
      EXPECT_EQ(root.error(), MUROK_MP_ERR_DOMAIN) << c.name;
    }
    ring = ring_before;
    outputs = outputs_before;
  }
}

// ---- composition v1 ----

class CompositionV1Test : public StatementTest {
 protected:
  UnifiedCompositionV1 composition(std::uint64_t input) const {
    // 30 + 60 + 10 = 100, so an input of 100 balances. Below, the byte length sits exactly at its
    // limit, so one more byte is enough to fail, and the component digests need only agree with
    // each other.
    auto built = *build_limb16_conservation_with_carry_chain(input, std::vector<std::uint64_t>{30, 60}, 10);
    UnifiedCompositionV1 c;
    c.conservation = built.witness;
    c.carry_chain = built.chain;
    c.expected_root = *statement_root(statement(), crs);
    c.component_digests.fill(Digest{1});
    c.byte_length = 4194304;
    return c;
  }
};

TEST_F(CompositionV1Test, Checks) {
  struct Case {
    const char* name;
    void (*mutate)(UnifiedCompositionV1&);
    MurokErrorCode code;
  };
  // The chain bound row expects MUROK_MP_ERR_DOMAIN although statement and CRS are valid: the code
  // comes from the limb verifier and is passed through. The component row edits the last of the
  // four digests, which is compared with the first.
  const Case cases[] = {
      {"sound", [](auto&) {}, MUROK_OK},
      {"byte length above 4 MiB", [](auto& c) { c.byte_length = 4194305; }, MUROK_MP_ERR_DOMAIN},
      {"other root", [](auto& c) { c.expected_root[0] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"component digests differ", [](auto& c) { c.component_digests[3][5] = 9; }, MUROK_MP_ERR_INVALID_PROOF},
      {"input 99", [](auto& c) { c.conservation.input_amount = 99; }, MUROK_MP_ERR_INVALID_PROOF},
      {"chain bound", [](auto& c) { c.carry_chain.carry_bound = 7; }, MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    UnifiedCompositionV1 comp = composition(100);
    c.mutate(comp);
    EXPECT_EQ(verify_composition_soundness(statement(), comp, crs), c.code) << c.name;
  }
  VerifiableCrs bad = crs;
  bad.digest[0] ^= 1;
  EXPECT_EQ(verify_composition_soundness(statement(), composition(100), bad), MUROK_MP_ERR_DOMAIN);
}

// ---- composition v2 ----

class CompositionV2Test : public StatementTest {
 protected:
  UnifiedCompositionV2 composition() const {
    UnifiedCompositionV2 c;
    // 70 + 30 in equals 90 out plus a fee of 10. Policy, root and binding must be set in this
    // order, since the root hashes the policy and the binding hashes root, policy and witness
    // digest.
    c.conservation = *build_limb16_two_sided_conservation_witness(std::vector<std::uint64_t>{70, 30},
                                                                  std::vector<std::uint64_t>{90}, 10);
    c.policy = UnifiedNpPolicyV2::accepted();
    c.expected_root = *statement_root_v2(statement(), crs, c.policy);
    const Digest limbs = limb16_two_sided_conservation_digest(c.conservation);
    const common::ByteSpan parts[] = {limbs};
    c.binding = UnifiedExtractorBindingV2::derive(c.expected_root, c.policy.digest(), parts);
    return c;
  }
};

TEST_F(CompositionV2Test, Checks) {
  struct Case {
    const char* name;
    void (*mutate)(UnifiedCompositionV2&);
    MurokErrorCode code;
  };
  // Zeroed bindings agree with each other and fail only at the recomputed digest. An output of 91
  // makes 101 against 100. Cleared inputs bring back the limb verifier's own MUROK_MP_ERR_DOMAIN.
  const Case cases[] = {
      {"sound", [](auto&) {}, MUROK_OK},
      {"byte length above 4 MiB", [](auto& c) { c.byte_length = 4194305; }, MUROK_MP_ERR_DOMAIN},
      {"ipa lanes 4", [](auto& c) { c.policy.ipa_lanes = 4; }, MUROK_MP_ERR_INVALID_PROOF},
      {"flag cleared", [](auto& c) { c.policy.flag_b = false; }, MUROK_MP_ERR_INVALID_PROOF},
      {"other root", [](auto& c) { c.expected_root[1] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"one component differs", [](auto& c) { c.binding.component_bindings[2][0] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"all bindings replaced",
       [](auto& c) {
         c.binding.component_bindings.fill(Digest{});
         c.binding.extractor_binding = Digest{};
       },
       MUROK_MP_ERR_INVALID_PROOF},
      {"unbalanced witness", [](auto& c) { c.conservation.output_limbs[0] = 91; }, MUROK_MP_ERR_INVALID_PROOF},
      {"witness without inputs", [](auto& c) { c.conservation.input_limbs.clear(); }, MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    UnifiedCompositionV2 comp = composition();
    c.mutate(comp);
    EXPECT_EQ(verify_composition_soundness_v2(statement(), comp, crs), c.code) << c.name;
  }
}

TEST_F(CompositionV2Test, PolicyIsCheckedBeforeTheRoot) {
  UnifiedCompositionV2 comp = composition();
  comp.policy.ipa_lanes = 4;
  VerifiableCrs bad = crs;
  // The bad CRS alone would give MUROK_MP_ERR_DOMAIN, so the expected code shows which check ran
  // first.
  bad.format = 2;
  EXPECT_EQ(verify_composition_soundness_v2(statement(), comp, bad), MUROK_MP_ERR_INVALID_PROOF);
}

TEST(UnifiedDigests, PartsAreCountedAndFramed) {
  const Digest seed{5};
  // Both inputs join to the same text, so only the count and lengths can tell them apart.
  const common::ByteSpan ab[] = {common::as_bytes("a"), common::as_bytes("b")};
  const common::ByteSpan joined[] = {common::as_bytes("ab")};
  EXPECT_NE(derive_same_witness_digest(seed, ab), derive_same_witness_digest(seed, joined));
  common::ByteWriter bytes;
  bytes.text("Murok-Unified-Same-Witness-Digest-v1").bytes(seed).u64le(2).u64le(1).text("a").u64le(1).text("b");
  EXPECT_EQ(derive_same_witness_digest(seed, ab), primitives::blake3(bytes.view()));
  // Root and policy digest carry no labels in the hash, so their order alone separates them.
  EXPECT_NE(derive_unified_extractor_binding_digest_v2(seed, Digest{}, ab),
            derive_unified_extractor_binding_digest_v2(Digest{}, seed, ab));
  const Digest root{9}, policy{3};
  common::ByteWriter binding;
  binding.text("Murok-Unified-Extractor-Binding-v2").bytes(root).bytes(policy);
  binding.u64le(2).u64le(1).text("a").u64le(1).text("b");
  EXPECT_EQ(derive_unified_extractor_binding_digest_v2(root, policy, ab), primitives::blake3(binding.view()));
}

}  // namespace
}  // namespace murok::proofs
