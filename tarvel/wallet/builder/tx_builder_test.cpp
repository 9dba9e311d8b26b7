/*
 * Builds native transfers against in-memory fakes and checks what each outcome does to the
 * wallet's one output, which a build freezes when it claims it. A FakeWorld wires a store,
 * resolver, decoy selector, random source and proof library into one TxBuilder; a test then alters
 * one of these, or the request, and calls create_privacy_tx. A refusal must give an exact error
 * text and leave the output unfrozen, while a success keeps it frozen. The library's callback
 * copies the proof request, which the tests parse to see the amounts, ring and commitment that
 * were sent for proving.
 */
#include "tarvel/wallet/builder/tx_builder.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/builder/coinbase_mint.h"
#include "tarvel/wallet/builder/selection.h"
#include "tarvel/wallet/builder/transfer_request.h"
#include "tarvel/wallet/codec/proto.h"

namespace tarvel::wallet {
namespace {

using testing::MemoryResolver;
using testing::MemoryStore;
using testing::SplitMixRandom;
using testing::v3_output;
using testing::fake_derive;
using testing::mint_artifact_for_tests;
using testing::note_with;
using testing::succeeding_library;

// Outside the decoys' range 0 to 99, so the real input can't coincide with a ring decoy.
constexpr std::uint64_t kOwnGidx = 500;

// A wallet of one spendable output, a chain of 100 decoys and the output itself, and a library
// whose every step succeeds until a test replaces one.
class FakeWorld {
 public:
  // `decoys` candidates 0, 1, ... for the selector; the chain holds 100 outputs besides the wallet's.
  explicit FakeWorld(std::uint64_t decoys = 100) {
    // The commitment of output g is filled with the byte g, so ring members differ from one
    // another. With fewer than 100 decoys the chain still holds the rest, but the selector isn't
    // offered them.
    for (std::uint64_t g = 0; g < 100; ++g) {
      resolver.outputs[g].ecdh_info = note_with(common::Bytes(1819, std::uint8_t(g)));
      if (g < decoys) candidates.push_back({.gidx = g, .height = g});
    }
    OwnedOutput own = v3_output(kOwnGidx, 10'000);
    // The chain's note repeats the commitment the wallet stored.
    // TheWitnessMustOpenTheChainsCommitment breaks this agreement on purpose.
    resolver.outputs[kOwnGidx].ecdh_info = note_with(own.murok_raw_commitment);
    store.put(own);
    // From here on the builder holds pointers to this object's members, and the library callback
    // captures `this`, so a FakeWorld must stay where it was constructed: a copy's builder would
    // still use the first one's store.
    builder.output_store = &store;
    selector.emplace(candidates, random);
    builder.decoy_selector = &*selector;
    builder.resolver = &resolver;
    builder.random = &random;
    builder.library = succeeding_library(artifact, [this](common::ByteSpan request) {
      ++proof_calls;
      // Copied, because the span only views the request and the tests parse these bytes after the
      // build has returned.
      last_request.assign(request.begin(), request.end());
    });
  }

  // By default 4000 to the recipient plus a fee of 1000 leaves 5000 of the 10'000 input as change.
  // `key_bytes` sizes only the recipient's key; the change recipient's key has the accepted length
  // whatever is passed.
  SendRequest request(std::size_t key_bytes = kMlkemPublicKeyBytes) const {
    SendRequest r;
    r.recipients.push_back({.amount = 4000, .mlkem_public_key = common::Bytes(key_bytes, 4)});
    r.fee = 1000;
    r.change_address = "tvlr1self";
    r.change_builder = [](std::string_view, std::uint64_t amount, int) -> common::Result<Recipient> {
      return Recipient{.amount = amount, .mlkem_public_key = common::Bytes(kMlkemPublicKeyBytes, 5)};
    };
    return r;
  }

  SplitMixRandom random;
  MemoryStore store;
  MemoryResolver resolver;
  std::vector<decoy::DecoyRef> candidates;
  // Optional so that construction can wait until the constructor body has filled `candidates`.
  std::optional<decoy::StaticSelector> selector;
  common::Bytes artifact = mint_artifact_for_tests();
  int proof_calls = 0;
  common::Bytes last_request;
  // Declared last and so destroyed first, before the members it points to.
  TxBuilder builder;
};

// One world serves all the cases, so a claim left behind by one would still be counted in the
// checks of those after it. For the same reason cases that change the builder work on a copy.
TEST(TxBuilder, FailuresBeforeSelectionFreezeNothing) {
  FakeWorld world;
  // The key cases sit one byte either side of the 1184 bytes of an ML-KEM-768 public key, so both
  // a short and a long key must be refused.
  const struct {
    const char* name;
    std::function<common::Result<BuiltPrivacyTx>(FakeWorld&)> build;
    std::string error;
  } cases[] = {
      {"no request", [](FakeWorld& w) { return w.builder.create_privacy_tx(nullptr); }, "nil send request"},
      {"1183-byte key", [](FakeWorld& w) { auto r = w.request(1183); return w.builder.create_privacy_tx(&r); },
       "murok v3 recipient address requires ML-KEM public key: recipient=0"},
      {"1185-byte key", [](FakeWorld& w) { auto r = w.request(1185); return w.builder.create_privacy_tx(&r); },
       "murok v3 recipient address requires ML-KEM public key: recipient=0"},
      {"two selected", [](FakeWorld& w) {
         auto r = w.request();
         // Either output alone would cover the 5000 needed; it is the number of inputs that is
         // refused.
         r.selected_inputs = {v3_output(kOwnGidx, 10'000), v3_output(3, 10'000)};
         return w.builder.create_privacy_tx(&r);
       }, "murok v3 native transfer currently requires exactly one real input: selected=2"},
      {"too little", [](FakeWorld& w) {
         auto r = w.request();
         // Needs 100'000 + 1000 = 101'000. The error says have=0 although the store holds 10'000,
         // so the figure is not the wallet's balance.
         r.recipients[0].amount = 100'000;
         return w.builder.create_privacy_tx(&r);
       }, "insufficient funds: need=101000 have=0"},
      {"a selected input too small, claimed first", [](FakeWorld& w) {
         auto r = w.request();
         r.recipients[0].amount = 100'000;
         // With the input named by the caller, the same shortfall reports that input's 10'000. The
         // zero frozen count afterwards shows that the claim was given back.
         r.selected_inputs = {v3_output(kOwnGidx, 10'000)};
         return w.builder.create_privacy_tx(&r);
       }, "insufficient funds: need=101000 have=10000"},
      {"no resolver", [](FakeWorld& w) {
         // The copy still points to the world's store and shares its other parts; only its
         // resolver is cleared, so the next case finds the world's builder intact.
         TxBuilder b = w.builder;
         b.resolver = nullptr;
         auto r = w.request();
         return b.create_privacy_tx(&r);
       }, "ring member resolver is required"},
      {"ML-KEM self-check", [](FakeWorld& w) {
         TxBuilder b = w.builder;
         b.library.require_mlkem = [] { return common::Status(common::fail("murok ML-KEM shared secret mismatch")); };
         auto r = w.request();
         return b.create_privacy_tx(&r);
       }, "murok ML-KEM shared secret mismatch"},
  };
  for (const auto& c : cases) {
    auto tx = c.build(world);
    // ASSERT leaves the test here on an unexpected success, so error() is read only from a failed
    // result.
    ASSERT_FALSE(tx) << c.name;
    EXPECT_EQ(tx.error().message(), c.error) << c.name;
    EXPECT_EQ(world.store.frozen_count(), 0u) << c.name;
  }
  // Checked once after the loop: none of the cases may have got as far as asking for a proof.
  EXPECT_EQ(world.proof_calls, 0);
}

// Each case breaks one step and expects the input to be spendable again. Eight of the errors carry
// the "not ready for this spend" prefix; the local check and the missing decoy selector report
// their message bare.
TEST(TxBuilder, EveryFailureAfterSelectionReleasesTheInput) {
  using Alter = std::function<void(FakeWorld&)>;
  // A library reply with field 1 = 15 and field 2 = the text, which the expected errors show as
  // native_status=15 and native_message. The cases capture it by reference, so it has to outlive
  // the loop below.
  const common::Bytes refusal_status = [] {
    common::Bytes s;
    proto_append_varint_field(s, 1, 15);
    proto_append_bytes_field(s, 2, common::as_bytes("ring leaf mismatch"));
    return s;
  }();
  const struct {
    const char* name;
    Alter alter;
    std::string error;
  } cases[] = {
      {"proof refused", [&](FakeWorld& w) {
         w.builder.library.transfer_proof_gen = [&](common::ByteSpan) {
           return murokffi::Response{refusal_status, murokffi::status_of("transfer_proof_gen", -2)};
         };
       }, "murok v3 wallet path is not ready for this spend: murok native proof rejected before artifact: murok "
          "transfer_proof_gen failed: rc=-2; native_status=15 native_message=\"ring leaf mismatch\""},
      {"proof failed silently", [](FakeWorld& w) {
         // With an empty reply there is no status to decode, so the error ends at the return code.
         w.builder.library.transfer_proof_gen = [](common::ByteSpan) {
           return murokffi::Response{{}, murokffi::status_of("transfer_proof_gen", -3)};
         };
       }, "murok v3 wallet path is not ready for this spend: murok transfer_proof_gen failed: rc=-3"},
      {"init refused", [&](FakeWorld& w) {
         w.builder.library.init = [&](common::ByteSpan) {
           return murokffi::Response{refusal_status, murokffi::status_of("init", -1)};
         };
       }, "murok v3 wallet path is not ready for this spend: murok native proof runtime init failed: murok init "
          "failed: rc=-1; native_status=15 native_message=\"ring leaf mismatch\""},
      {"CRS refused", [](FakeWorld& w) {
         w.builder.library.load_crs = [](common::ByteSpan) {
           return murokffi::Response{{}, murokffi::status_of("load_crs", -10)};
         };
       }, "murok v3 wallet path is not ready for this spend: murok native proof CRS bind failed: murok load_crs "
          "failed: rc=-10"},
      {"runtime mode", [](FakeWorld& w) {
         // This call returns a bare status with no reply bytes, so only the return code can be
         // reported.
         w.builder.library.set_runtime_mode = [](std::uint32_t) { return murokffi::status_of("set_runtime_mode", -1); };
       }, "murok v3 wallet path is not ready for this spend: murok native proof runtime mode failed: murok "
          "set_runtime_mode failed: rc=-1"},
      {"product target", [](FakeWorld& w) { w.builder.library.product_target_v19_status = [] { return 0x400000u; }; },
       "murok v3 wallet path is not ready for this spend: murok v19-only proof backend unavailable after "
       "CRS/runtime init"},
      {"status 2", [](FakeWorld& w) {
         // The call itself succeeds and the reply even carries the valid artifact in field 10, so
         // the status of 2 alone must cause the refusal. No text is put in the reply, hence the
         // empty message in the error.
         w.builder.library.transfer_proof_gen = [&w](common::ByteSpan) {
           common::Bytes response;
           proto_append_varint_field(response, 1, 2);
           proto_append_bytes_field(response, 10, w.artifact);
           return murokffi::Response{response, {}};
         };
       }, "murok v3 wallet path is not ready for this spend: murok proof generation rejected: status=2 message=\"\""},
      {"ring member missing", [](FakeWorld& w) { w.resolver.outputs.erase(0); },
       "murok v3 wallet path is not ready for this spend: missing v3 ring member gidx=0"},
      {"local check", [](FakeWorld& w) {
         // The proof has already been made when this check fails, so even this late a refusal must
         // release the input.
         w.builder.library.verify_tx_v3 = [](murokconsensus::CommitmentResolver*, murokconsensus::ConsensusLimits,
                                             const MurokNativeTxV1&) {
           return common::Status(common::fail("murok verifier rejected artifact"));
         };
       }, "murok verifier rejected artifact"},
      {"too few decoys", [](FakeWorld& w) { w.builder.decoy_selector = nullptr; }, "nil decoy selector"},
  };
  for (const auto& c : cases) {
    // A fresh world per case, since the alterations stay in the builder and resolver. 63 decoys
    // and the real input make exactly the ring of 64, which leaves the selector no choice.
    FakeWorld world(63);  // every ring holds 0..62, so removing member 0 matters
    c.alter(world);
    auto r = world.request();
    auto tx = world.builder.create_privacy_tx(&r);
    ASSERT_FALSE(tx) << c.name;
    EXPECT_EQ(tx.error().message(), c.error) << c.name;
    EXPECT_FALSE(world.store.frozen(kOwnGidx)) << c.name;
  }
}

TEST(TxBuilder, SuccessLeavesTheInputFrozenAndPadsAnExactPayment) {
  FakeWorld world;
  auto r = world.request();
  r.recipients[0].amount = 9000;  // with the fee exactly the input: a zero padding output follows
  auto built = world.builder.create_privacy_tx(&r);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(world.store.frozen(kOwnGidx));
  // Nothing is left over from 10'000 - 9000 - 1000, so no change is due.
  ASSERT_EQ(built->inputs.size(), 1u);  // what it claimed comes back with it
  EXPECT_EQ(built->inputs[0].gidx, kOwnGidx);
  const MurokNativeTxV1& tx = built->tx;
  EXPECT_EQ(tx.version, 3);
  EXPECT_EQ(tx.lock_time, 0u);
  EXPECT_EQ(tx.range_proof, world.artifact);
  EXPECT_EQ(world.proof_calls, 1);

  const auto fields = *parse_proto_fields(world.last_request);
  std::vector<std::uint64_t> amounts;
  for (const ProtoField& f : fields) {
    // The index is a position, not a field number: the amount is the third field written in each
    // field 20 message.
    if (f.num == 20) amounts.push_back((*parse_proto_fields(f.bytes))[2].u);
  }
  EXPECT_EQ(amounts, (std::vector<std::uint64_t>{9000, 0}));
  // The ring of 64 holds the input at its real index.
  const auto real_input = *parse_proto_fields(fields[5].bytes);
  // Positions again: the sixth field of the request is the real input, whose third field gives its
  // index in the ring, and the seventh is the ring.
  const auto ring = *parse_proto_fields(fields[6].bytes);
  ASSERT_EQ(ring.size(), 64u);
  // Holds only while v3_output gives the same commitment for amount 0 as for the 10'000 the
  // wallet's output was made with.
  EXPECT_EQ(ring[real_input[2].u].bytes, v3_output(kOwnGidx, 0).murok_raw_commitment);
}

// First the chain's commitment is one the witness can't produce and the build must stop; then it
// is the derived one and the build must pass.
TEST(TxBuilder, TheWitnessMustOpenTheChainsCommitment) {
  FakeWorld world;
  // The chain carries other bytes than the wallet stored, and the witness derives neither.
  const common::Bytes chain(1819, 0xEE);
  world.resolver.outputs[kOwnGidx].ecdh_info = note_with(chain);
  auto r = world.request();
  auto tx = world.builder.create_privacy_tx(&r);
  ASSERT_FALSE(tx);
  // The error names commitments by the first 8 bytes of their SHA-256, which is 16 hex digits.
  const auto prefix = [](common::ByteSpan b) { return common::to_hex(common::ByteSpan(primitives::sha256(b)).first(8)); };
  const OwnedOutput stored = v3_output(kOwnGidx, 0);
  const auto derived = fake_derive(stored.murok_same_witness_seed, stored.murok_spend_secret).bytes;
  EXPECT_EQ(tx.error().message(),
            "murok v3 wallet path is not ready for this spend: CR5N selected_gidx=500 witness does not open canonical "
            "wire commitment; selected_raw_commitment_hash=" + prefix(stored.murok_raw_commitment) +
                " selected_wire_raw_commitment_hash=" + prefix(chain) + " derived_commitment_hash=" + prefix(derived) +
                "; no_broadcast=true; marker=TARVEL_TRANSFER_SELECTED_GIDX_WIRE_INPUT_CR5N=1");
  // The mismatch has to be caught before any proof is requested.
  EXPECT_EQ(world.proof_calls, 0);
  EXPECT_FALSE(world.store.frozen(kOwnGidx));

  // When the witness derives the chain's bytes, the request carries them.
  world.resolver.outputs[kOwnGidx].ecdh_info = note_with(derived);
  // The same request and world are used again, which works only because the failed build released
  // the input.
  ASSERT_TRUE(world.builder.create_privacy_tx(&r));
  const auto fields = *parse_proto_fields(world.last_request);
  // Unwraps by position: sixth field of the request, then the first field of that input, which is
  // the note. Its third field must hold the chain's commitment, which still differs from the one
  // the wallet stored.
  const auto note = *parse_proto_fields((*parse_proto_fields(fields[5].bytes))[0].bytes);
  EXPECT_EQ(note[2].bytes, derived);
}

}  // namespace
}  // namespace tarvel::wallet
