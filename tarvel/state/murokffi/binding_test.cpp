#include "tarvel/state/murokffi/binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/protocol/muroknative/verify_request.h"
#include "tarvel/state/murokffi/once_status.h"

namespace tarvel::murokffi {
namespace {

// A StatusMessage has the response's field 1 (status) and field 2 (text).
muroknative::MurokVerifyResponse status_message(const common::Bytes& bytes) {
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

  const Response accepted = init({});
  EXPECT_TRUE(accepted.status);
  EXPECT_EQ(status_message(accepted.bytes).status, MUROK_STATUS_OK);
}

TEST(MurokBinding, StatusOnlyExportsMapTheirStatus) {
  EXPECT_TRUE(global_init());
  EXPECT_TRUE(set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD));
  const common::Status refused = set_runtime_mode(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "murok set_runtime_mode failed: rc=-13");
}

TEST(MurokBinding, SelfTestReportsThroughTheBuffer) {
  const Response report = self_test();
  ASSERT_TRUE(report.status) << report.status.error().message();
  EXPECT_EQ(status_message(report.bytes).message, "parameter self-check passed");
}

TEST(MurokBinding, EmptyBufferIsNotTakenOver) {
  std::uint8_t byte = 0x5a;
  MurokByteBuffer zero_length{&byte, 0};
  EXPECT_TRUE(take_buffer(zero_length).empty());
  EXPECT_EQ(zero_length.ptr, nullptr);
  EXPECT_EQ(byte, 0x5a);  // not zeroed by a release
}

TEST(MurokBinding, NoteThatDoesNotOpenGivesNoPayload) {
  const common::Bytes key(64, 1), kem(1088, 2), sealed(48, 3), context = {4};
  const Answer<common::SecretBytes> opened = decrypt_note_ml_kem_768_aead_v1(key, kem, sealed, context);
  ASSERT_FALSE(opened.status);
  EXPECT_EQ(opened.status.error().message(), "murok decrypt_note_ml_kem_768_aead_v1 failed: rc=-4");
}

TEST(MurokBinding, V20ReadinessNeedsBits017AndBit5) {
  struct Row {
    std::uint32_t word;
    bool ready;
  };
  for (const Row& row : {Row{0xF7, true}, Row{0xA3, true}, Row{0x23, false}, Row{0x83, false}, Row{0xA1, false},
                         Row{0xA2, false}, Row{0x00, false}}) {
    EXPECT_EQ(v20_rc1_word_ready(row.word), row.ready) << std::hex << row.word;
  }
  EXPECT_EQ(product_target_v20_rc1_ready(), v20_rc1_word_ready(0xF7));  // the library's constant word
}

TEST(OnceStatus, FirstResultIsKeptForEveryCaller) {
  OnceStatus once;
  std::atomic<int> runs = 0;
  const auto failing = [&]() -> common::Status {
    ++runs;
    return common::fail("murok global init failed: rc=-3");
  };
  std::vector<std::jthread> callers;
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] { seen[i] = once.get(failing).error().message(); });
  }
  callers.clear();
  EXPECT_EQ(runs, 1);
  for (const std::string& text : seen) EXPECT_EQ(text, "murok global init failed: rc=-3");
  EXPECT_FALSE(once.get([] { return common::Status{}; }));  // never retried
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tarvel::murokffi
