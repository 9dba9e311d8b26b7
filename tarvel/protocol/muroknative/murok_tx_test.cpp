/*
 * Tests the byte forms, ids, weights and error texts of the transaction code. `body_tx` and
 * `full_tx` supply body-form samples whose field sizes the cut positions rely on, and `v3_bytes`
 * lays out version 3 by hand so that expected bytes do not come from the serializer under test.
 * `error_of` reduces a parse to a string for comparison. Most expected hashes are taken over
 * explicit bytes, and one test holds fixed answers instead.
 */
#include "tarvel/protocol/muroknative/murok_tx.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::muroknative {
namespace {

using testing::ArtifactParts;
using testing::Bytes;

MurokNativeTxV1 body_tx() {
  MurokNativeTxV1 tx;
  tx.version = 2;
  tx.lock_time = 77;
  TxInMurokNative in;
  in.key_image.fill(0x11);
  // The values sit on both sides of the CompactSize width steps and encode in 1, 1, 3, 5 and 9
  // bytes.
  in.ring_refs_gidx = {0, 252, 253, 70000, 1ull << 40};
  in.pseudo_out_commit.fill(0x22);
  tx.vin = {in};
  TxOutMurokNative out;
  out.one_time_pub.fill(0x33);
  out.commitment.fill(0x44);
  // Long enough to need a 3-byte length, so each output takes 64 + 3 + 300 = 367 bytes.
  out.ecdh_info = Bytes(300, 0x55);
  tx.vout = {out, out};
  tx.fee = 12345;
  return tx;
}

MurokNativeTxV1 full_tx() {
  auto tx = body_tx();
  tx.range_proof = Bytes(10, 0x66);
  // The second proof is empty and must survive the round trip as an entry of its own, encoded as a
  // single 0 length.
  tx.murok_membership_proofs = {Bytes(5, 1), Bytes(0)};
  // Encodes in 12 bytes with its flag: 1 flag, 2 scheme, 1 + 3 key and 1 + 4 signature.
  // `BodyErrors` counts back from the end by these sizes, so changing them moves its cuts.
  tx.pqc_auth = PQCAuthData{7, Bytes(3, 2), Bytes(4, 3)};
  return tx;
}

// Builds the version-3 layout field by field, with a fee that need not match the artifact's, which
// lets the error tests make the two disagree.
Bytes v3_bytes(const Bytes& artifact, std::uint64_t fee, std::uint32_t lock_time = 9) {
  common::ByteWriter out;
  out.u32le(3).u32le(lock_time).u64le(fee);
  wire::write_var_bytes(out, artifact);
  return out.take();
}

std::string error_of(const Bytes& data, const MurokParseLimits& limits = {}) {
  auto got = parse_murok_native_tx(data, limits);
  // A successful parse becomes a marker string, so tables can list accepted and refused inputs
  // side by side.
  return got ? "<ok>" : got.error().message();
}

TEST(MurokTx, BodyRoundTripsInBothForms) {
  for (const auto& tx : {body_tx(), full_tx()}) {
    const Bytes full = serialize_full(tx);
    // Ties the computed length to the real serialization; this is what catches a layout change
    // made in only one of the two.
    EXPECT_EQ(full.size(), serialized_full_length(tx));
    auto parsed = parse_murok_native_tx(full);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // For `body_tx` the tail is present but empty, and it must read back as the same empty fields
    // and no authorisation.
    EXPECT_EQ(parsed->tx, tx);
    EXPECT_EQ(parsed->consumed, full.size());
  }
}

TEST(MurokTx, BaseFormEndingAfterFee) {
  const auto tx = body_tx();
  const Bytes base = serialize_base(tx);
  auto parsed = parse_murok_native_tx(base);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->consumed, base.size());
  EXPECT_FALSE(parsed->tx.pqc_auth.has_value());
  // The full form adds an empty range proof, a zero proof count and a 0 flag byte.
  Bytes full = base;
  full.insert(full.end(), {0, 0, 0});
  // The transaction was read from the base form, yet its full form is three bytes longer.
  EXPECT_EQ(serialize_full(parsed->tx), full);
  // The expected ids hash the domain and the whole buffer in one call, while the code under test
  // feeds them in pieces.
  EXPECT_EQ(wtx_id(parsed->tx), hash::hash256d_domain(common::as_bytes(std::string_view("WTXID\0", 6)), full));
  EXPECT_EQ(tx_id(parsed->tx), hash::hash256d_domain(common::as_bytes(std::string_view("TXID\0", 5)), base));
  EXPECT_EQ(murok_native_hash(parsed->tx),
            hash::hash256d_domain(common::as_bytes(std::string_view("MUROK_NATIVE\0", 13)), base));
}

TEST(MurokTx, OptionalTailsAndConsumedCount) {
  auto tx = full_tx();
  tx.pqc_auth.reset();
  Bytes without_flag = serialize_full(tx);
  // With the authorisation reset, the last byte is the 0 flag, so removing it leaves a form that
  // ends after the proofs.
  without_flag.pop_back();  // ends right after the last membership proof
  auto parsed = parse_murok_native_tx(without_flag);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->consumed, without_flag.size());
  EXPECT_FALSE(parsed->tx.pqc_auth.has_value());

  Bytes trailing = serialize_full(tx);
  trailing.push_back(0xAB);
  auto partial = parse_murok_native_tx(trailing);
  ASSERT_TRUE(partial) << partial.error().message();
  // The extra byte is not an error for the parser; it shows only in the count, which stops right
  // after the 0 flag.
  EXPECT_EQ(partial->consumed, trailing.size() - 1);
}

TEST(MurokTx, BodyErrors) {
  const Bytes full = serialize_full(full_tx());
  const auto cut = [&](std::size_t n) { return Bytes(full.begin(), full.begin() + std::ptrdiff_t(n)); };
  const std::size_t input_end = 8 + 1 + 32 + 1 + 1 + 3 + 5 + 9 + 32;
  // Counts back over the 12 bytes of flag, scheme, key and signature to the position of the flag.
  const std::size_t pqc_flag = full.size() - (1 + 2 + 4 + 5);
  Bytes bad_flag = cut(pqc_flag);
  bad_flag.push_back(2);
  // Keeps the flag and only the first of the two scheme bytes.
  Bytes short_scheme = cut(pqc_flag + 2);

  // Serializes an edited sample. The writer applies no limits, so it can produce the oversized
  // counts that the reader has to refuse.
  auto many = [](std::function<void(MurokNativeTxV1&)> edit) {
    auto tx = full_tx();
    edit(tx);
    return serialize_full(tx);
  };
  MurokNativeTxV1 empty_tx;
  empty_tx.version = 1;
  const Bytes zero_counts = serialize_full(empty_tx);
  // Version 1, lock time 0 and one input. After a zero key image comes one reference, the value 5
  // written in the three-byte form although it fits in one.
  Bytes non_canonical_ref{1, 0, 0, 0, 0, 0, 0, 0, 1};
  non_canonical_ref.insert(non_canonical_ref.end(), 32, 0);
  non_canonical_ref.insert(non_canonical_ref.end(), {1, 0xFD, 0x05, 0x00});

  const struct {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"three bytes", {3, 0, 0}, "short murok-native tx"},
      {"seven bytes, version 2", {2, 0, 0, 0, 0, 0, 0}, "short murok-native tx"},
      {"seven bytes, version 3", {3, 0, 0, 0, 0, 0, 0}, "short murok tx"},
      {"four bytes, version 3", {3, 0, 0, 0}, "short murok tx"},
      {"key image cut", cut(8 + 1 + 31), "short key image"},
      {"pseudo commitment cut", cut(input_end - 1), "short pseudo output commitment"},
      {"output cut", cut(input_end + 1 + 63), "short tx output"},
      {"fee cut", cut(serialize_base(full_tx()).size() - 1), "short fee"},
      {"pqc scheme cut", short_scheme, "short pqc scheme"},
      {"pqc flag 2", bad_flag, "bad pqc flag"},
      {"129 inputs", many([](auto& tx) { tx.vin.resize(129); }), "varint/varbytes too large"},
      {"129 membership proofs", many([](auto& tx) { tx.murok_membership_proofs.resize(129); }), "varint/varbytes too large"},
      {"65 ring references", many([](auto& tx) { tx.vin[0].ring_refs_gidx.resize(65); }), "varint/varbytes too large"},
      {"128 inputs and 64 references",
       many([](auto& tx) {
         // Exactly at both limits, which are inclusive: 128 inputs and 64 references pass, while
         // 129 and 65 are refused in the cases above.
         tx.vin.resize(128);
         tx.vin[0].ring_refs_gidx.resize(64);
       }),
       "<ok>"},
      {"zero inputs and outputs", zero_counts, "<ok>"},
      {"non-canonical ring reference", non_canonical_ref, "non-canonical varint"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.data), c.error) << c.name;

  // The count encodes 2^63, one more than a signed 64-bit integer holds. The input limit is raised
  // so that the limited read lets it through and the signed check has to catch it.
  MurokParseLimits huge;
  huge.max_inputs = ~0ull;
  Bytes overflow_count{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(error_of(overflow_count, huge), "int overflow");
}

TEST(MurokTx, Version3FromArtifact) {
  ArtifactParts parts;
  parts.rings = {testing::ring_set(1), testing::ring_set(2)};
  parts.tags = {testing::polyvec_container(1), testing::polyvec_container(2)};
  // The header's input count is set to match the two rings and two tags above.
  parts.header_bytes = testing::header({.input_count = 2});
  const Bytes artifact = parts.build();
  const Bytes data = v3_bytes(artifact, 1000);

  auto parsed = parse_murok_native_tx(data);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->consumed, data.size());
  const auto& tx = parsed->tx;
  EXPECT_EQ(tx.version, 3);
  EXPECT_EQ(tx.lock_time, 9u);
  EXPECT_EQ(tx.range_proof, artifact);
  auto summary = murok_summary(tx);
  ASSERT_TRUE(summary);
  ASSERT_EQ(tx.vin.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tx.vin[i].key_image, summary->nullifiers[i]);
    // A version-3 input carries its key image alone; the ring references and the commitment keep
    // their default values.
    EXPECT_TRUE(tx.vin[i].ring_refs_gidx.empty());
    EXPECT_EQ(tx.vin[i].pseudo_out_commit, Hash32{});
  }
  EXPECT_EQ(tx.vout, summary->outputs);

  // Both forms give back the parsed buffer, so reading and writing version 3 loses nothing.
  EXPECT_EQ(serialize_base(tx), data);
  EXPECT_EQ(serialize_full(tx), data);
  EXPECT_EQ(weight(&tx), data.size());
  // Both ids hash the same bytes here, so only the domains can make them differ.
  EXPECT_NE(tx_id(tx), wtx_id(tx));
  EXPECT_EQ(tx_id(tx), hash::hash256d_domain(common::as_bytes(std::string_view("TXID\0", 5)), data));
  EXPECT_EQ(murok_native_hash(tx), hash::hash256d_domain(common::as_bytes(std::string_view("tarvel:murok:v3")), data));
}

// The ids of a version-3 transaction, each double SHA-256 of its domain and the whole form (head,
// CompactSize length, artifact), computed by Python's hashlib: they pin the form the ids hash
// without its being serialized first. Artifacts of 300 and 5 bytes take 3- and 1-byte lengths.
TEST(MurokTx, Version3IdsKnownAnswers) {
  struct Case {
    std::uint32_t lock_time;
    std::uint64_t fee;
    Bytes artifact;
    std::string_view txid, wtxid, native_hash;
  };
  Bytes counting(300);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = std::uint8_t(i % 251);
  const Case cases[] = {
      {9, 4321, counting, "155fb8695637ad7d0b2f52705c6b12aeb61c5e7bde031bd59655aabb19daac22",
       "1e2d9dac2d37f354bd3004b47151d5669b7c37a0b223a6406058567e378df0ff",
       "eb804cd91247cf11490cac621026c0de2a1af33c548a24d46e708f986afad6f4"},
      {0, 7, Bytes{1, 2, 3, 4, 5}, "248ae3dbdc9f630cf772de52c915c340bc0b6c05ba02c02248e376022416aa6a",
       "cdc52f1ad483de35b11773fdf4cb2fb3db11470b2bef8be9fb3e267656ed1e6d",
       "b1594e3d1e0c031c1560e04b3bae6ec7fc6a8835b6bcc67268e659b7733b1327"},
  };
  for (const Case& c : cases) {
    // Filled by hand, with no inputs or outputs and with bytes that need not parse as an artifact:
    // the ids use only version, lock time, fee and `range_proof`.
    MurokNativeTxV1 tx;
    tx.version = 3;
    tx.lock_time = c.lock_time;
    tx.fee = c.fee;
    tx.range_proof = c.artifact;
    EXPECT_EQ(common::to_hex(tx_id(tx)), c.txid) << c.artifact.size();
    EXPECT_EQ(common::to_hex(wtx_id(tx)), c.wtxid) << c.artifact.size();
    EXPECT_EQ(common::to_hex(murok_native_hash(tx)), c.native_hash) << c.artifact.size();
  }
}

// What a wallet wraps is, byte for byte, what the chain reads back.
TEST(MurokTx, WrappedArtifactIsTheTransactionTheReaderSees) {
  ArtifactParts parts;
  parts.rings = {testing::ring_set(1), testing::ring_set(2)};
  parts.tags = {testing::polyvec_container(1), testing::polyvec_container(2)};
  parts.outputs = {testing::output_note(1), testing::output_note(2), testing::output_note(3)};
  // The fee is set in the header and again in the fee block below, both to 4321, the amount
  // expected in the wrapped transaction.
  parts.header_bytes = testing::header({.input_count = 2, .output_count = 3, .fee = 4321});
  parts.fee = testing::fee_block(4321);
  const Bytes artifact = parts.build();
  auto summary = parse_murok_artifact_summary(artifact);
  ASSERT_TRUE(summary) << summary.error().message();

  // The lock time has its top bit set, so the test also covers values above the signed 32-bit
  // range.
  const MurokNativeTxV1 wrapped = wrap_murok_artifact(artifact, *summary, 0xDEADBEEF);
  EXPECT_EQ(wrapped.fee, 4321u);
  EXPECT_TRUE(wrapped.murok_membership_proofs.empty());
  EXPECT_FALSE(wrapped.pqc_auth.has_value());
  ASSERT_EQ(wrapped.vin.size(), 2u);
  TxInMurokNative key_image_only;
  key_image_only.key_image = summary->nullifiers[1];
  // Comparing with an input that has only its key image set shows that wrapping fills in nothing
  // else.
  EXPECT_EQ(wrapped.vin[1], key_image_only);
  EXPECT_EQ(wrapped.vout, summary->outputs);
  const Bytes data = v3_bytes(artifact, 4321, 0xDEADBEEF);
  EXPECT_EQ(serialize_full(wrapped), data);
  auto parsed = parse_murok_native_tx(data);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->tx, wrapped);
}

TEST(MurokTx, Version3Errors) {
  const Bytes artifact = ArtifactParts{}.build();
  Bytes v2_header = v3_bytes(artifact, 1000);
  // Turns the version into 2. The general parser would send this to the body reader, so the
  // version-3 reader is called directly to reach its own version check.
  v2_header[0] = 2;
  EXPECT_EQ(error_of(v3_bytes({}, 1000)), "missing murok artifact");
  // The default artifact carries a fee of 1000, so 999 in the head is enough to disagree.
  EXPECT_EQ(error_of(v3_bytes(artifact, 999)), "murok fee mismatch: tx=999 artifact=1000");
  // 0x08 is a protobuf tag for field 1 of varint type, with no value after it. This error comes
  // before the fees are compared.
  EXPECT_EQ(error_of(v3_bytes(Bytes{0x08}, 0)), "bad protobuf varint");
  auto direct = parse_murok_tx_v3(v2_header);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "bad murok version");

  // The artifact bound: 8 MiB passes the header reader; one byte more only with a raised limit,
  // and the artifact reader then refuses it.
  const Bytes at_bound = v3_bytes(Bytes(kMaxMurokArtifactBytes, 0x0F), 0);
  const Bytes over_bound = v3_bytes(Bytes(kMaxMurokArtifactBytes + 1, 0x07), 0);
  EXPECT_EQ(error_of(at_bound), "unsupported protobuf wire type 7");
  EXPECT_EQ(error_of(over_bound), "varint/varbytes too large");
  MurokParseLimits raised;
  // One byte above the bound now passes the length limit, which leaves the refusal to the artifact
  // reader's own size check.
  raised.max_range_proof_bytes = kMaxMurokArtifactBytes + 1;
  EXPECT_EQ(error_of(over_bound, raised), "murok artifact too large");
}

TEST(MurokTx, WeightAndSummaryOfOtherVersions) {
  // The largest 32-bit length keeps its value, and one more is clamped to the same weight rather
  // than wrapping to 0.
  const struct {
    std::uint64_t length;
    std::uint32_t weight;
  } cases[] = {{0, 0}, {1000, 1000}, {0xFFFFFFFFull, 0xFFFFFFFFu}, {0x100000000ull, 0xFFFFFFFFu}, {~0ull, 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(weight_from_length(c.length), c.weight) << c.length;
  EXPECT_EQ(weight(nullptr), 0u);
  const auto tx = full_tx();
  EXPECT_EQ(weight(&tx), serialize_full(tx).size());

  auto summary = murok_summary(tx);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "not a murok v3 tx");
}

}  // namespace
}  // namespace tarvel::muroknative
