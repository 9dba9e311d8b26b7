/*
 * Checks which transparent spends verify_input accepts and the exact message of each refusal,
 * using real Dilithium2 keys and signatures. The spend tests start from spending_tx, take the
 * digest of that still unsigned transaction and then attach records to input 0. That order works
 * because the BIP143 digest does not cover the witness extension, whereas changing an output or
 * the spent value after signing breaks the signature. Tables of cases feed expect_outcome, where
 * an empty error string stands for acceptance. The last test covers the ring report, which
 * verifies nothing.
 */
#include "tarvel/state/script/verify_input.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/protocol/wire/hybrid.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/witness_test_util.h"
#include "tarvel/state/script/witness_test_support.h"

namespace tarvel::script {
namespace {

using common::Bytes;
using testing::WitnessKey;
using common::testing::error_of;

constexpr std::int64_t kValue = 5'000;
constexpr std::int64_t kHeight = 10;
const std::string kDisabled = "transparent witness spend disabled; use Murok-v3 native transaction path";
const std::string kUnsupportedExt = "unsupported witness extension; use Murok-v3 native transaction path";

// Built once, on first use, and shared by the tests. The verify helper spends this key's script,
// so a record passes only with this key.
const WitnessKey& owner() {
  static const WitnessKey key = testing::witness_key(1);
  return key;
}

const WitnessKey& stranger() {
  static const WitnessKey key = testing::witness_key(2);
  return key;
}

wire::TxV1 spending_tx() {
  wire::TxV1 tx;
  tx.version = 2;
  wire::TxIn in;
  in.previous_out_point.hash.fill(0xAB);
  in.previous_out_point.index = 3;
  in.sequence = 0xFFFFFFFE;
  tx.tx_in.push_back(in);
  tx.tx_out.push_back({4'000, {0x51}});
  return tx;
}

// Writes the records in list order and keeps duplicates, which lets a case put a good record
// before or after a bad one.
Bytes records(const std::vector<std::pair<std::uint16_t, Bytes>>& list) {
  common::ByteWriter w;
  for (const auto& [type, value] : list) wire::write_tlv(w, type, value);
  return w.take();
}

Bytes hybrid(const std::vector<wire::HybridEntry>& entries) {
  common::ByteWriter w;
  wire::write_hybrid(w, entries);
  return w.take();
}

Bytes public_key(const WitnessKey& key) { return Bytes(key.pair.public_key.begin(), key.pair.public_key.end()); }

// Drops the 1,312 key bytes from the 3,732-byte witness value, which leaves the 2,420 signature
// bytes that a hybrid entry holds apart from its key.
Bytes signature_of(const WitnessKey& key, const hash::Hash& digest) {
  const Bytes witness = testing::dilithium2_witness(key.pair, digest);
  return Bytes(witness.begin() + primitives::dilithium2::kPublicKeyBytes, witness.end());
}

// Fixes input 0, kValue and the owner's script, so only the transaction, parameters, height and
// budget vary. The default budget is an empty function, meaning no limit.
common::Status verify(const wire::TxV1& tx, const params::ChainParams& params = testing::mainnet(),
                      std::int64_t height = kHeight, const VerifyBudget& budget = {}) {
  return verify_input_with_budget(params, height, tx, 0, kValue, owner().script, budget);
}

// A failed ASSERT returns from this helper only, so the loop in the caller goes on to its next
// case. It also keeps error() from being read on a success.
void expect_outcome(const common::Status& outcome, const std::string& error, const std::string& name) {
  if (error.empty()) {
    EXPECT_TRUE(outcome) << name << ": " << outcome.error().message();
  } else {
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error().message(), error) << name;
  }
}

TEST(VerifyInput, Dilithium2WitnessRecords) {
  const wire::TxV1 unsigned_tx = spending_tx();
  const hash::Hash digest = testing::spend_digest(unsigned_tx, 0, owner(), kValue);
  const Bytes good = testing::dilithium2_witness(owner().pair, digest);
  // Keeps the valid key and signature and adds one byte, 3,732 + 1 = 3,733, so nothing but the
  // size can cause the refusal.
  Bytes one_long = good;
  one_long.push_back(0);
  struct Case { std::string name; Bytes ext; std::string error; };
  // A verified record does not settle the outcome: a later 513 or broken 258 record still refuses
  // the spend. The 259 record holds the same bytes as the good one, yet its type is ignored and
  // nothing counts as verified.
  const Case cases[] = {
      {"verifies", records({{258, good}}), ""},
      {"after_ignored_types", records({{7, {1}}, {64, wire::testing::valid_ring()}, {258, good}}), ""},
      // Refused on its size alone: the key hash would not match either.
      {"3731_bytes", records({{258, Bytes(3731, 0)}}), "bad dilithium2 witness size"},
      {"3733_bytes", records({{258, one_long}}), "bad dilithium2 witness size"},
      {"key_of_another_hash", records({{258, testing::dilithium2_witness(stranger().pair, digest)}}),
       "dilithium2 pubkey hash mismatch"},
      {"signs_another_value",
       records({{258, testing::dilithium2_witness(owner().pair, testing::spend_digest(unsigned_tx, 0, owner(), kValue + 1))}}),
       "invalid dilithium2 signature"},
      {"verified_then_513", records({{258, good}, {513, {}}}), kUnsupportedExt},
      {"513_first", records({{513, {}}, {258, good}}), kUnsupportedExt},
      {"verified_then_broken", records({{258, good}, {258, Bytes(3731, 0)}}), "bad dilithium2 witness size"},
      {"only_other_types", records({{7, {}}, {64, wire::testing::valid_ring()}, {259, good}}), kDisabled},
      {"no_extension", {}, kDisabled},
      {"truncated_stream", Bytes{0x02}, "short tlv type"},
      {"above_size_limit", records({{7, Bytes(64'000, 0)}}), "tlv too large"},
  };
  for (const Case& c : cases) {
    wire::TxV1 tx = unsigned_tx;
    tx.tx_in[0].witness_ext = c.ext;
    expect_outcome(verify(tx), c.error, c.name);
  }
}

TEST(VerifyInput, SignatureCoversTheOutputs) {
  wire::TxV1 tx = spending_tx();
  testing::sign_input(tx, 0, owner(), kValue);
  ASSERT_TRUE(verify(tx));
  tx.tx_out[0].value += 1;
  EXPECT_EQ(error_of(verify(tx)).message(), "invalid dilithium2 signature");
}

// Classic witness stacks never authorise a spend, however they look.
TEST(VerifyInput, WitnessStackIsNeverUsed) {
  wire::TxV1 tx = spending_tx();
  tx.tx_in[0].witness = {Bytes(72, 0x30), public_key(owner())};
  EXPECT_EQ(error_of(verify(tx)).message(), kDisabled);
}

TEST(VerifyInput, HybridSets) {
  const wire::TxV1 unsigned_tx = spending_tx();
  const hash::Hash digest = testing::spend_digest(unsigned_tx, 0, owner(), kValue);
  const Bytes key = public_key(owner());
  const Bytes sig = signature_of(owner(), digest);
  Bytes bad_sig = sig;
  bad_sig[10] ^= 0x01;
  struct Case { std::string name; std::vector<wire::HybridEntry> entries; std::string error; };
  // Entries are checked one after the other: in the last two cases the fault of the first entry is
  // reported although the second names the unregistered scheme 300.
  const Case cases[] = {
      // Dilithium2 verifies; no second scheme is registered, so no set passes.
      {"second_scheme_unregistered", {{258, 0, key, sig}, {300, 1, key, sig}}, "hybrid scheme not available"},
      {"first_scheme_unregistered", {{100, 0, key, sig}, {258, 0, key, sig}}, "hybrid scheme not available"},
      {"key_of_another_hash", {{258, 0, public_key(stranger()), signature_of(stranger(), digest)}, {300, 0, key, sig}},
       "hybrid pubkey hash mismatch"},
      {"bad_signature", {{258, 0, key, bad_sig}, {300, 0, key, sig}}, "invalid dilithium2 signature"},
  };
  for (const Case& c : cases) {
    wire::TxV1 tx = unsigned_tx;
    tx.tx_in[0].witness_ext = records({{48, hybrid(c.entries)}});
    expect_outcome(verify(tx), c.error, c.name);
  }
  wire::TxV1 tx = unsigned_tx;
  tx.tx_in[0].witness_ext = records({{48, Bytes{0x01}}});
  EXPECT_EQ(error_of(verify(tx)).message(), "too few hybrid entries");
}

TEST(VerifyInput, PqcActivationHeight) {
  wire::TxV1 tx = spending_tx();
  testing::sign_input(tx, 0, owner(), kValue);
  wire::TxV1 hybrid_tx = spending_tx();
  const Bytes key = public_key(owner());
  // The digest is computed before the assignment, while the extension is still empty. The second
  // entry's one-byte signature is never verified, because scheme 300 is not registered.
  hybrid_tx.tx_in[0].witness_ext = records(
      {{48, hybrid({{258, 0, key, signature_of(owner(), testing::spend_digest(hybrid_tx, 0, owner(), kValue))},
                    {300, 0, key, {1}}})}});

  params::ChainParams later = testing::mainnet();
  // Activation includes its own height: with 11 set here, height 10 is refused and height 11
  // accepted. The hybrid set then gets past the height check and fails at its unregistered second
  // entry.
  later.deploy.pqc = kHeight + 1;
  EXPECT_EQ(error_of(verify(tx, later)).message(), "pqc not active");
  EXPECT_EQ(error_of(verify(hybrid_tx, later)).message(), "pqc not active");
  EXPECT_TRUE(verify(tx, later, kHeight + 1));
  EXPECT_EQ(error_of(verify(hybrid_tx, later, kHeight + 1)).message(), "hybrid scheme not available");
  params::ChainParams never = testing::mainnet();
  // A value of -1 means never active, not active from the start: even height 1,000,000 is refused.
  never.deploy.pqc = -1;
  EXPECT_EQ(error_of(verify(tx, never, 1'000'000)).message(), "pqc not active");
}

TEST(VerifyInput, BudgetIsChargedBeforeEachVerification) {
  wire::TxV1 tx = spending_tx();
  testing::sign_input(tx, 0, owner(), kValue);
  std::vector<std::uint32_t> asked;
  // Records each cost and grants it. One type-258 record must lead to exactly one request of
  // 200,000; a second request would make the vectors differ.
  EXPECT_TRUE(verify(tx, testing::mainnet(), kHeight, [&](std::uint32_t cost) {
    asked.push_back(cost);
    return true;
  }));
  EXPECT_EQ(asked, std::vector<std::uint32_t>{200'000});
  auto refused = verify(tx, testing::mainnet(), kHeight, [](std::uint32_t) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "verify budget exceeded");
}

TEST(VerifyInput, ScriptTypes) {
  wire::TxV1 tx = spending_tx();
  tx.tx_in[0].witness_ext = {0x02};  // unreadable, and never read for these scripts
  Bytes key_hash_script = {0x76, 0xa9, 0x14};
  key_hash_script.resize(23, 0x11);
  key_hash_script.insert(key_hash_script.end(), {0x88, 0xac});
  Bytes short_program = {0x00, 0x14};
  // 21 bytes minus the 2 leading ones leave a 19-byte program, although 0x14 announces 20.
  short_program.resize(21, 0x11);
  Bytes script_hash = {0x00, 0x20};
  script_hash.resize(34, 0x11);
  Bytes key_hash_wrong_tail = key_hash_script;
  key_hash_wrong_tail.back() = 0xad;
  struct Case { std::string name; Bytes script; std::string error; };
  const Case cases[] = {
      {"anyone_can_spend", {0x51}, ""},
      {"classic_key_hash", key_hash_script, "transparent hash spend disabled; use Murok-v3 native transaction path"},
      {"classic_key_hash_bad_tail", key_hash_wrong_tail, "unsupported script type"},
      {"witness_program_19_bytes", short_program, "unsupported script type"},
      {"witness_script_hash", script_hash, "unsupported script type"},
      {"op_true_twice", {0x51, 0x51}, "unsupported script type"},
      {"empty", {}, "unsupported script type"},
  };
  for (const Case& c : cases) {
    // Calls verify_input rather than the helper above, since the script varies here; this also
    // runs the variant without a budget.
    expect_outcome(verify_input(testing::mainnet(), kHeight, tx, 0, kValue, c.script), c.error, c.name);
  }
  // Anyone-can-spend does not look at the input at all.
  EXPECT_TRUE(verify_input(testing::mainnet(), kHeight, tx, 7, kValue, Bytes{0x51}));
}

TEST(ShadowVerifyHybridRing, ReportsWithoutVerifying) {
  wire::TxV1 tx = spending_tx();
  struct Case { std::string name; Bytes ext; std::size_t index; std::string error; };
  // The transaction has a single input, so index 1 is out of range. A lone type byte is reported
  // here as "witness_ext truncated", while verify_input says "short tlv type": the two paths read
  // the extension through different decoders.
  const Case cases[] = {
      {"no_extension", {}, 0, ""},
      {"no_ring_record", records({{258, {1}}}), 0, ""},
      {"ring_record", records({{7, {}}, {64, wire::testing::valid_ring()}}), 0,
       "shadow ring telemetry is disabled in PQ-only production"},
      {"broken_stream", Bytes{0x07}, 0, "witness_ext truncated"},
      {"bad_index", {}, 1, "bad input index"},
  };
  for (const Case& c : cases) {
    tx.tx_in[0].witness_ext = c.ext;
    const ShadowRingReport report = shadow_verify_hybrid_ring(tx, c.index);
    EXPECT_EQ(report.ring_members, 0u) << c.name;
    EXPECT_FALSE(report.verified) << c.name;
    EXPECT_GE(report.elapsed.count(), 0) << c.name;
    expect_outcome(report.outcome, c.error, c.name);
  }
}

}  // namespace
}  // namespace tarvel::script
