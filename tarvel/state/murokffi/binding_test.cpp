/*
 * Exercises the binding against the real linked library, with no mock in between, and checks
 * OnceStatus on its own. The binding tests pin the exact error text and rc, and several also
 * decode the bytes returned beside a failure, since callers may show them. Others seal and open a
 * note, compare a derivation with stored vectors, and run the readiness predicates over
 * hand-picked words. The library's state is shared by the whole process, so the CRS test measures
 * the generation relative to its starting value.
 */
#include "tarvel/state/murokffi/binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/expected_test_support.h"
#include "primitives/test_vectors.h"
#include "tarvel/protocol/muroknative/verify_request.h"
#include "tarvel/state/murokffi/once_status.h"

namespace tarvel::murokffi {
namespace {

using common::testing::error_of;

// A StatusMessage has the response's field 1 (status) and field 2 (text).
muroknative::MurokVerifyResponse status_message(const common::Bytes& bytes) {
  // The verify response parser is reused because the two messages share these fields. A parse
  // failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value,
  // and the default response lets the caller's checks go on.
  auto parsed = muroknative::parse_murok_verify_transfer_response(bytes);
  EXPECT_TRUE(parsed);
  return parsed.value_or(muroknative::MurokVerifyResponse{});
}

TEST(MurokBinding, FailureKeepsTheLibrarysAnswerBesideTheUniformError) {
  // A test back-end hint is refused by policy (-13) with a StatusMessage in the buffer.
  const common::Bytes dev_hint = {0x22, 0x04, 't', 'e', 's', 't'};
  const Response refused = init(dev_hint);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message(), "murok init failed: rc=-13");
  EXPECT_EQ(status_message(refused.bytes).status, MUROK_STATUS_SECURITY_POLICY);

  // An empty request reaches the library as (NULL, 0): an invalid argument, answered in the buffer.
  const Response empty = verify_transfer_tx({});
  ASSERT_FALSE(empty.status);
  EXPECT_EQ(empty.status.error().message(), "murok verify_transfer_tx failed: rc=-1");
  EXPECT_EQ(status_message(empty.bytes).status, MUROK_STATUS_INVALID_ARGUMENT);

  // Follows the refused init on purpose: the earlier refusal does not stop a later init from
  // succeeding, and an empty configuration is accepted.
  const Response accepted = init({});
  EXPECT_TRUE(accepted.status);
  EXPECT_EQ(status_message(accepted.bytes).status, MUROK_STATUS_OK);
}

TEST(MurokBinding, StatusOnlyExportsMapTheirStatus) {
  EXPECT_TRUE(global_init());
  EXPECT_TRUE(set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD));
  // The binding does not check the mode itself, so the code seen here is the library's own
  // refusal.
  const common::Status refused = set_runtime_mode(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "murok set_runtime_mode failed: rc=-13");
  // 65 is the first count past the upper limit, and the binding's clamp lets it through unchanged.
  EXPECT_EQ(error_of(set_proof_threads(65)).message(), "murok set_proof_threads failed: rc=-4");
  // Cast directly to int32_t this would be negative; the clamp sends 65 instead, which is why the
  // code matches the one above.
  EXPECT_EQ(error_of(set_proof_threads(1u << 31)).message(), "murok set_proof_threads failed: rc=-4");
  EXPECT_TRUE(set_proof_threads(1));
}

// Every bind moves the generation on by two, a refused one too, so that what was worked out under
// the old binding is told apart.
TEST(MurokBinding, EveryCrsBindMovesTheGenerationOn) {
  const std::uint64_t before = crs_binding_generation();
  // No bind is under way here, so the count must be even; an odd value would mean an earlier
  // load_crs never made its second increment.
  EXPECT_EQ(before % 2, 0u);
  // The empty configuration is refused, yet both increments happen: from 0 the count would end at
  // 2.
  EXPECT_FALSE(load_crs({}).status);
  EXPECT_EQ(crs_binding_generation(), before + 2);
}

TEST(MurokBinding, SelfTestReportsThroughTheBuffer) {
  const Response report = self_test();
  ASSERT_TRUE(report.status) << report.status.error().message();
  EXPECT_EQ(status_message(report.bytes).message, "parameter self-check passed");
}

TEST(MurokBinding, EmptyBufferIsNotTakenOver) {
  std::uint8_t byte = 0x5a;
  // A valid pointer with length 0, aimed at a local variable: releasing it would hand the library
  // memory it never allocated.
  MurokByteBuffer zero_length{&byte, 0};
  EXPECT_TRUE(take_buffer(zero_length).empty());
  // The record is cleared even though nothing was released.
  EXPECT_EQ(zero_length.ptr, nullptr);
  EXPECT_EQ(byte, 0x5a);  // not zeroed by a release
}

TEST(MurokBinding, NoteThatDoesNotOpenGivesNoPayload) {
  // The key, KEM ciphertext and sealed payload have plausible lengths (48 is 32 bytes plus the
  // 16-byte tag), so the call fails at opening with -4 and not with the -1 that a wrong key length
  // gets when sealing.
  const common::Bytes key(64, 1), kem(1088, 2), sealed(48, 3), context = {4};
  const Answer<common::SecretBytes> opened = decrypt_note_ml_kem_768_aead_v1(key, kem, sealed, context);
  ASSERT_FALSE(opened.status);
  EXPECT_EQ(opened.status.error().message(), "murok decrypt_note_ml_kem_768_aead_v1 failed: rc=-4");
}

TEST(MurokBinding, SealedNoteOpensUnderTheRecipientsKey) {
  const common::Bytes seed(64, 0x42);
  common::Bytes public_key(1184), private_key(64);
  // Calls the export directly, since the binding offers no operation for making a key pair. The
  // fixed seed gives the same keys on each run.
  ASSERT_EQ(murok_kem_keypair_from_seed(seed.data(), public_key.data(), private_key.data()), MUROK_OK);
  // The zero byte in the payload would expose a copy that treated it as a C string.
  const common::Bytes payload = {'n', 'o', 't', 'e', 0x00, 0xff}, context = {7, 7, 7};

  const Answer<SealedNote> sealed = encrypt_note_ml_kem_768_aead_v1(public_key, payload, context);
  ASSERT_TRUE(sealed.status) << sealed.status.error().message();
  EXPECT_EQ(sealed.bytes.kem_ciphertext.size(), 1088u);
  // Six payload bytes and the 16-byte tag make 22.
  EXPECT_EQ(sealed.bytes.sealed_payload.size(), payload.size() + 16);
  const Answer<common::SecretBytes> opened = decrypt_note_ml_kem_768_aead_v1(
      private_key, sealed.bytes.kem_ciphertext, sealed.bytes.sealed_payload, context);
  ASSERT_TRUE(opened.status) << opened.status.error().message();
  EXPECT_EQ(common::Bytes(opened.bytes.span().begin(), opened.bytes.span().end()), payload);

  // A key one byte short: the uniform error, and the library's StatusMessage in both parts.
  const Answer<SealedNote> refused = encrypt_note_ml_kem_768_aead_v1(
      common::ByteSpan(public_key).first(1183), payload, context);
  // Both buffers must be taken over on this failure too, which the two decoded messages below
  // show.
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message(), "murok encrypt_note_ml_kem_768_aead_v1 failed: rc=-1");
  EXPECT_EQ(status_message(refused.bytes.kem_ciphertext).status, MUROK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(status_message(refused.bytes.sealed_payload).status, MUROK_STATUS_INVALID_ARGUMENT);
}

TEST(MurokBinding, MembershipCommitmentValidatesOnlyInTheDerivedForm) {
  const auto doc = primitives::testing::load_vectors("membership_commitment.json");
  const auto& known = doc.at("membership_commitment");
  const Response derived = derive_membership_commitment_v19(primitives::testing::hex_field(known, "same_witness_seed"),
                                                            primitives::testing::hex_field(known, "spend_secret_message"));
  ASSERT_TRUE(derived.status) << derived.status.error().message();
  EXPECT_EQ(derived.bytes, primitives::testing::hex_field(known, "commitment_message"));
  EXPECT_TRUE(validate_membership_commitment_v19(derived.bytes));

  // Starts from a commitment that has just validated, so the appended field is the sole cause of
  // the refusal.
  common::Bytes extended = derived.bytes;
  extended.insert(extended.end(), {0x18, 0x01});  // an unknown varint field 3 appended
  struct Row {
    common::Bytes message;
    const char* error;
  };
  // The two refusals have different codes: -4 for a message that is present but not in the derived
  // form, -1 for the empty one, which arrives as a null pointer and length 0.
  for (const Row& row : {Row{extended, "murok validate_membership_commitment_v19 failed: rc=-4"},
                         Row{{}, "murok validate_membership_commitment_v19 failed: rc=-1"}}) {
    const common::Status status = validate_membership_commitment_v19(row.message);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), row.error);
  }
}

TEST(MurokBinding, V20ReadinessNeedsBits017AndBit5) {
  struct Row {
    std::uint32_t word;
    bool ready;
  };
  // The required bits add up to 0xA3, which passes by itself, and 0xF7 shows that extra bits do no
  // harm. Each of the next four words lacks one required bit: 0x23 bit 7, 0x83 bit 5, 0xA1 bit 1
  // and 0xA2 bit 0.
  for (const Row& row : {Row{0xF7, true}, Row{0xA3, true}, Row{0x23, false}, Row{0x83, false}, Row{0xA1, false},
                         Row{0xA2, false}, Row{0x00, false}}) {
    EXPECT_EQ(v20_rc1_word_ready(row.word), row.ready) << std::hex << row.word;
  }
  EXPECT_EQ(product_target_v20_rc1_ready(), v20_rc1_word_ready(0xF7));  // the library's constant word
}

TEST(MurokBinding, V19ReadinessNeedsBits22And23) {
  struct Row {
    std::uint32_t word;
    bool ready;
  };
  // The mask is 0xC00000. 0x8B0000 and 0x4B0000 are the library's 0xCB0000 with bit 22 or bit 23
  // removed, so the other bits cannot make up for a missing one.
  for (const Row& row : {Row{0xCB0000, true}, Row{0xC00000, true}, Row{0xFFFFFFFF, true}, Row{0x400000, false},
                         Row{0x800000, false}, Row{0x8B0000, false}, Row{0x4B0000, false}, Row{0x000000, false}}) {
    EXPECT_EQ(v19_rc1_word_ready(row.word), row.ready) << std::hex << row.word;
  }
  EXPECT_EQ(product_target_v19_rc1_status(), 0xCB0000u);  // the library's constant word
  EXPECT_TRUE(product_target_v19_rc1_ready());
}

// Pins the values reported by the linked library, so a library change that alters one fails here.
// The surface flag is 1 while its production flag is 0, so neither may be inferred from the other.
TEST(MurokBinding, PlainWordsAreTheLibrarysConstants) {
  EXPECT_EQ(runtime_mode(), 100u);
  EXPECT_EQ(product_target_v20_rc1_status(), 0xF7u);
  EXPECT_EQ(v20_hidden_mlwe_logup_surface_available(), 1u);
  EXPECT_EQ(v20_hidden_mlwe_logup_surface_production_available(), 0u);
  EXPECT_EQ(v20_nextgen_production_available(), 0u);
}

TEST(OnceStatus, FirstResultIsKeptForEveryCaller) {
  OnceStatus once;
  std::atomic<int> runs = 0;
  const auto failing = [&]() -> common::Status {
    ++runs;
    return common::fail("murok global init failed: rc=-3");
  };
  std::vector<std::jthread> callers;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] { seen[i] = error_of(once.get(failing)).message(); });
  }
  // Destroying the jthreads joins them, so runs and seen are read only after every caller has
  // finished.
  callers.clear();
  EXPECT_EQ(runs, 1);
  for (const std::string& text : seen) EXPECT_EQ(text, "murok global init failed: rc=-3");
  // The callable would succeed, but the stored failure comes back and the callable is not run.
  EXPECT_FALSE(once.get([] { return common::Status{}; }));  // never retried
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tarvel::murokffi
