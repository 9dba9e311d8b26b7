/*
 * Exercises the consensus back end without paying for real proofs. Known answers pin the set-up
 * messages byte for byte, then artifacts go through verify_artifact over a FakeLibrary whose
 * answers are scripted. The fake's counters tell whether a request was stopped by the shape check,
 * by a failed set-up or by a remembered verdict, or reached the library. The fake is read at call
 * time, so a test may change its answer or its binding generation between two calls on the same
 * back end.
 */
#include "tarvel/state/murokconsensus/backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/state/murokconsensus/backend_test_support.h"

namespace tarvel::murokconsensus {
namespace {

namespace t = muroknative::testing;

// Known answers from scripts/gen_murok_consensus_vectors.py.
constexpr const char* kInitConfigHex = "0801100118132206707170726f643880808010";
constexpr const char* kCrsConfigHex =
    "08011001181322202e0f8dc27dda1d375eace05ecb1f2e4984f1f226cb49777f2276d8b5165ff5392a2085e2b81635124aa14f5c7647a9"
    "6824e7144086c45c50c293a7873850f339ebbb32220a20060efb91d3a141706a957899a44716fdb3a9c1e2ee18646bdb96c8ae8a5ac86a";
// kCrsConfigHex ends in these same 64 digits: the config carries the id as its last 32 bytes, so a
// new id changes both constants.
constexpr const char* kCrsIdHex = "060efb91d3a141706a957899a44716fdb3a9c1e2ee18646bdb96c8ae8a5ac86a";
constexpr const char* kContextHex =
    "74617276656c3a6d75726f6b3a6e61746976652d7472616e736665723a7631392d707572653a6372356f0054415256454c5f4e4154"
    "4956455f50524f4f465f5452414e5343524950545f414c49474e4d454e545f4352354f3d310054415256454c5f5452414e534645"
    "525f5055424c49435f494e5055545f484153485f444941474e4f53544943535f4352354f3d310011111111111111111111111111111111"
    "11111111111111111111111111111111";

TEST(MurokConsensusSetup, MessagesAreTheFixedBytes) {
  EXPECT_EQ(common::to_hex(build_murok_consensus_init_config()), kInitConfigHex);
  EXPECT_EQ(common::to_hex(default_murok_crs_id()), kCrsIdHex);
  const common::Bytes crs = build_murok_consensus_crs_config(default_murok_crs_id());
  EXPECT_EQ(crs.size(), 110u);
  EXPECT_EQ(common::to_hex(crs), kCrsConfigHex);
  Hash32 hash;
  // The context ends in the hash as given, so the last 32 of its 176 bytes come out as 0x11.
  hash.fill(0x11);
  const common::Bytes context = build_cr5o_verifier_context(hash);
  EXPECT_EQ(context.size(), 176u);
  EXPECT_EQ(common::to_hex(context), kContextHex);
}

// A summary of a well-shaped one-input, one-output artifact.
MurokArtifactSummary well_shaped() {
  t::ArtifactParts parts;
  // An id filled with 0x42 is not default_murok_crs_id(), yet the tests below expect this artifact
  // to be accepted: the shape check asks only that an id is present.
  parts.header_bytes = t::header({.network_id = 1, .crs_id_fill = 0x42});
  auto summary = muroknative::parse_murok_artifact_summary(parts.build());
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // here and the caller goes on with an empty summary.
  EXPECT_TRUE(summary) << summary.error().message();
  return summary.value_or(MurokArtifactSummary{});
}

using testing::FakeLibrary;

TEST(MurokConsensusVerifier, ShapeIsRefusedBeforeTheLibrary) {
  const std::string marker = "TARVEL_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_CR5O=1";
  struct Row {
    void (*alter)(MurokArtifactSummary&);
    std::string text;
  };
  // The first row breaks two rules at once and expects the parameter_set text, which fixes that
  // rule ahead of the one for a missing CRS id. The other rows break one rule each.
  const Row rows[] = {
      {[](MurokArtifactSummary& s) { s.parameter_set = 18, s.has_crs_id = false; },
       "CR5O verifier transcript parameter_set mismatch: got=18 want=19 marker=" + marker},
      {[](MurokArtifactSummary& s) { s.has_crs_id = false; }, "CR5O verifier transcript missing CRS id marker=" + marker},
      {[](MurokArtifactSummary& s) { s.native_proof.clear(); },
       "CR5O verifier transcript requires native proof system and native proof bytes marker=" + marker},
      {[](MurokArtifactSummary& s) { s.proof_system = 2; },
       "CR5O verifier transcript requires native proof system and native proof bytes marker=" + marker},
      {[](MurokArtifactSummary& s) { s.ring_size = 63; },
       "CR5O verifier ring size mismatch: got=63 want=64 marker=" + marker},
      {[](MurokArtifactSummary& s) {
         // The count and the rings grow to 2 together and still agree; it is the single linking
         // tag that no longer fits input_count=2.
         s.input_count = 2;
         s.input_rings_raw.resize(2);
       },
       "CR5O verifier raw public-input shape mismatch: input_rings_raw=2 linking_tags_raw=1 outputs_raw=1 "
       "input_count=2 output_count=1 marker=" + marker},
      {[](MurokArtifactSummary& s) { s.outputs_raw.clear(); },
       "CR5O verifier raw public-input shape mismatch: input_rings_raw=1 linking_tags_raw=1 outputs_raw=0 "
       "input_count=1 output_count=1 marker=" + marker},
  };
  const MurokArtifactSummary good = well_shaped();
  // The unaltered summary must pass, otherwise the refusals below could come from something other
  // than the row's change.
  ASSERT_TRUE(verify_cr5o_transcript_shape(good));
  for (const Row& row : rows) {
    // The functions in the library point back into the fake, so it is declared before the back end
    // and destroyed after it.
    FakeLibrary fake;
    MurokConsensusBackend backend(fake.library());
    ASSERT_TRUE(backend.ensure());
    // Set-up has made its calls by now, so any increase over this number would mean that a refused
    // summary reached the library.
    const int setup_calls = fake.calls;
    MurokArtifactSummary altered = good;
    row.alter(altered);
    // The artifact bytes can stay empty because the refusal rests on the summary alone.
    const common::Status refused = backend.verify_artifact({}, altered);
    ASSERT_FALSE(refused) << row.text;
    EXPECT_EQ(refused.error().message(), row.text);
    EXPECT_EQ(fake.calls.load(), setup_calls) << row.text;
  }
}

// A refusal of the artifact, unlike an answer the library itself garbled, is no failure of ours.
TEST(MurokConsensusVerifier, AcceptsOnlyStatusOneAndValid) {
  struct Row {
    common::Bytes response;
    std::string text;  // empty: accepted
    bool own_failure;
  };
  // Acceptance needs both halves: the second row has status 1 but no field 3, which reads as
  // valid=false, and the third has valid=true under status 13. A missing message is replaced by
  // "invalid murok artifact", and quotes inside a message come out escaped. The lone byte 0x08 is
  // the key of field 1 (8 >> 3 = 1, wire type 8 & 7 = 0) without its value, so that answer cannot
  // be decoded.
  const Row rows[] = {
      {FakeLibrary::accepted(), "", false},
      {t::Message().varint(1, 1).take(),
       R"(murok verifier rejected artifact: status=1 valid=false message="invalid murok artifact")", false},
      {t::Message().varint(1, 13).bytes(2, common::as_bytes("digest \"x\"")).varint(3, 1).take(),
       R"(murok verifier rejected artifact: status=13 valid=true message="digest \"x\"")", false},
      {{0x08}, "bad protobuf varint", true},
  };
  const MurokArtifactSummary summary = well_shaped();
  for (const Row& row : rows) {
    FakeLibrary fake;
    fake.verify_answer = {row.response, {}};
    MurokConsensusBackend backend(fake.library());
    // There is no ensure() beforehand: the first verification does the set-up itself.
    const common::Status verdict = backend.verify_artifact({}, summary);
    EXPECT_EQ(verdict ? std::string() : verdict.error().message(), row.text);
    // An accepted verdict holds no error to ask, so !verdict has to be tested first.
    EXPECT_EQ(!verdict && verdict.error().is(common::kOwnFailure), row.own_failure) << row.text;
  }

  FakeLibrary failing;
  // Here the call itself fails instead of returning an answer. The invalid-proof code still blames
  // the artifact, while the unavailable code further down counts as a failure of ours.
  failing.verify_answer = {{}, murokffi::status_of("verify_transfer_tx", MUROK_MP_ERR_INVALID_PROOF)};
  MurokConsensusBackend backend(failing.library());
  const common::Status verdict = backend.verify_artifact({}, summary);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "murok verify_transfer_tx failed: rc=-2");
  EXPECT_FALSE(verdict.error().is(common::kOwnFailure));
  // The same back end and summary are used again: a failed call is not remembered, so the new
  // answer gets through.
  failing.verify_answer = {{}, murokffi::status_of("verify_transfer_tx", MUROK_MP_ERR_BACKEND_UNAVAILABLE)};
  EXPECT_TRUE(common::testing::error_of(backend.verify_artifact({}, summary)).is(common::kOwnFailure));
}

TEST(MurokConsensusSetup, FailedCrsBindIsRememberedWithoutRetrying) {
  FakeLibrary fake;
  // Must be set before the first verification, as the bind is tried only once. The back end puts
  // its own prefix before this text.
  fake.load_crs_status = common::fail("murok load_crs failed: rc=-4");
  MurokConsensusBackend backend(fake.library());
  const MurokArtifactSummary summary = well_shaped();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const common::Status verdict = backend.verify_artifact({}, summary);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), "murok consensus CRS bind failed: murok load_crs failed: rc=-4");
    EXPECT_TRUE(verdict.error().is(common::kOwnFailure));
  }
  // Retrying on each of the three attempts would give 9 calls. The count of 3 also shows that
  // verify_transfer_tx was never reached.
  EXPECT_EQ(fake.calls.load(), 3);  // global init, init, load CRS: once
}

// An artifact of the well-shaped kind whose compact proof is filled with `fill`, and its summary.
struct Shaped {
  common::Bytes artifact;
  MurokArtifactSummary summary;
};
Shaped shaped_with_proof(std::uint8_t fill) {
  t::ArtifactParts parts;
  parts.header_bytes = t::header({.network_id = 1, .crs_id_fill = 0x42});
  // The size stays as it was, so two artifacts made with different fills differ in these bytes and
  // not in their layout.
  parts.compact.assign(parts.compact.size(), fill);
  Shaped shaped{parts.build(), {}};
  // Parsed from the very bytes that are returned, so artifact and summary belong together.
  auto summary = muroknative::parse_murok_artifact_summary(shaped.artifact);
  EXPECT_TRUE(summary) << summary.error().message();
  shaped.summary = summary.value_or(MurokArtifactSummary{});
  return shaped;
}

// The library's verdict on an artifact is remembered only when it accepted it whole, under a CRS
// binding that stayed as it was; a remembered verdict answers only under that binding.
TEST(MurokConsensusVerifiedArtifacts, OnlyAnAcceptanceUnderAnUnchangedBindingIsRemembered) {
  const Shaped a = shaped_with_proof(0xCC);
  const Shaped b = shaped_with_proof(0xCD);  // differs from `a` in its compact proof alone
  const murokffi::Response refused{t::Message().varint(1, 1).take(), {}};
  const murokffi::Response garbled{{0x08}, {}};
  struct Row {
    std::string name;
    murokffi::Response first;                      // the library's answer to the first verification
    std::function<void(FakeLibrary&)> in_between;  // after it, before the second
    const Shaped* second;
    int library_calls;  // over both verifications
  };
  // The generation starts at 0. Adding 2 stands for a finished rebinding, adding 1 leaves it odd,
  // which stands for a bind still under way; in both cases the remembered verdict must not answer,
  // hence 2 library calls. Only the first row, with the same artifact and an unmoved generation,
  // gets by with 1.
  const std::vector<Row> rows = {
      {"accepted, then the same artifact", {FakeLibrary::accepted(), {}}, [](FakeLibrary&) {}, &a, 1},
      {"accepted, then one with another proof", {FakeLibrary::accepted(), {}}, [](FakeLibrary&) {}, &b, 2},
      {"refused", refused, [](FakeLibrary&) {}, &a, 2},
      {"garbled answer", garbled, [](FakeLibrary&) {}, &a, 2},
      {"accepted, then the CRS bound again", {FakeLibrary::accepted(), {}}, [](FakeLibrary& f) { f.generation += 2; },
       &a, 2},
      {"accepted, then a bind under way", {FakeLibrary::accepted(), {}}, [](FakeLibrary& f) { f.generation += 1; },
       &a, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeLibrary fake;
    fake.verify_answer = row.first;
    MurokConsensusBackend backend(fake.library());
    (void)backend.verify_artifact(a.artifact, a.summary);
    row.in_between(fake);
    // The second answer is an acceptance in every row, so the return value cannot tell a
    // remembered verdict from a fresh one; only verify_calls can.
    fake.verify_answer = {FakeLibrary::accepted(), {}};
    EXPECT_TRUE(backend.verify_artifact(row.second->artifact, row.second->summary));
    EXPECT_EQ(fake.verify_calls.load(), row.library_calls);
  }
}

// A verdict remembered before the CRS was bound again never answers after it: the library's
// refusal under the new binding is what the caller gets, and the cache starts afresh.
TEST(MurokConsensusVerifiedArtifacts, RememberedVerdictIsNeverUsedAcrossARebinding) {
  const Shaped a = shaped_with_proof(0xCC);
  FakeLibrary fake;
  fake.verify_answer = {FakeLibrary::accepted(), {}};
  MurokConsensusBackend backend(fake.library());
  ASSERT_TRUE(backend.verify_artifact(a.artifact, a.summary));
  ASSERT_TRUE(backend.verify_artifact(a.artifact, a.summary));
  // The second verification was answered from the cache, so there is a remembered verdict for the
  // rebinding below to make stale.
  ASSERT_EQ(fake.verify_calls.load(), 1);

  fake.generation += 2;
  fake.verify_answer = {t::Message().varint(1, 13).bytes(2, common::as_bytes("CRS id mismatch")).take(), {}};
  const common::Status verdict = backend.verify_artifact(a.artifact, a.summary);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(),
            R"(murok verifier rejected artifact: status=13 valid=false message="CRS id mismatch")");
  // The refusal is not stored, and the verdict from the old binding is gone, so nothing is left.
  EXPECT_EQ(backend.verified().size(), 0u);

  // A verification during which the binding moved is not remembered either.
  fake.answer = [&fake](common::ByteSpan) {
    // The generation moves while the library is working, so it is even before and after the call
    // but not the same. A check for a bind under way alone would miss this.
    fake.generation += 2;
    return murokffi::Response{FakeLibrary::accepted(), {}};
  };
  ASSERT_TRUE(backend.verify_artifact(a.artifact, a.summary));
  ASSERT_TRUE(backend.verify_artifact(a.artifact, a.summary));
  // Call 1 was the first acceptance and call 2 the refusal after the rebinding. Both later
  // verifications had to ask the library, as calls 3 and 4.
  EXPECT_EQ(fake.verify_calls.load(), 4);
}

TEST(MurokConsensusVerifiedArtifacts, OldestVerdictLeavesFirst) {
  const Shaped proofs[] = {shaped_with_proof(1), shaped_with_proof(2), shaped_with_proof(3)};
  FakeLibrary fake;
  fake.verify_answer = {FakeLibrary::accepted(), {}};
  // With room for two verdicts, the third acceptance pushes out the one for fill 1 and leaves
  // those for fills 2 and 3.
  MurokConsensusBackend backend(fake.library(), /*cache_capacity=*/2);
  for (const Shaped& shaped : proofs) ASSERT_TRUE(backend.verify_artifact(shaped.artifact, shaped.summary));
  EXPECT_EQ(backend.verified().size(), 2u);
  // Fill 3 is still held, so the count stays at 3; fill 1 has been dropped and costs a fourth
  // call.
  ASSERT_TRUE(backend.verify_artifact(proofs[2].artifact, proofs[2].summary));
  EXPECT_EQ(fake.verify_calls.load(), 3);
  ASSERT_TRUE(backend.verify_artifact(proofs[0].artifact, proofs[0].summary));
  EXPECT_EQ(fake.verify_calls.load(), 4);
}

// Uses the process-wide back end instead of a fake, so this test needs a working proof library at
// run time.
TEST(MurokConsensusSetup, LinkedLibraryAcceptsTheConsensusProfile) {
  EXPECT_TRUE(process_murok_consensus_backend().ensure());
}

}  // namespace
}  // namespace tarvel::murokconsensus
