#include "murokcore/codec/transfer_responses.h"

#include <gtest/gtest.h>

#include "murokcore/codec/transfer_artifact_test_support.h"

namespace murok::codec {
namespace {

using common::Bytes;

TEST(TransferResponses, KnownEncodings) {
  EXPECT_EQ(encode_verify_transfer_response(1, "ok", true), (Bytes{0x08, 0x01, 0x12, 0x02, 'o', 'k', 0x18, 0x01}));
  EXPECT_EQ(encode_verify_transfer_response(15, "", false), (Bytes{0x08, 0x0F, 0x18, 0x00}));
  EXPECT_EQ(encode_transfer_proof_response(1, "", std::nullopt), (Bytes{0x08, 0x01}));
  EXPECT_EQ(encode_transfer_proof_response(0, "", std::nullopt), (Bytes{0x08, 0x00}));  // the status is always written
  EXPECT_EQ(encode_transfer_proof_response(1, "", Bytes{}), (Bytes{0x08, 0x01, 0x52, 0x00}));
  EXPECT_EQ(encode_transfer_proof_response(13, "no", Bytes{0xAA, 0xBB}),
            (Bytes{0x08, 0x0D, 0x12, 0x02, 'n', 'o', 0x52, 0x02, 0xAA, 0xBB}));
}

// A generator writes the artifact from its fields into the answer, over what the buffer held: the
// same bytes as the answer over the encoded artifact, here one whose length takes a two-byte varint.
TEST(TransferResponses, AnswerWrittenFromTheArtifactsFields) {
  const TransferTxArtifactView artifact = testing::sample_view();
  const Bytes encoded = encode_transfer_tx_artifact(artifact);
  ASSERT_GT(encoded.size(), 127u);
  Bytes answer(5000, 0xEE);
  write_transfer_proof_response(1, "made", artifact, answer);
  EXPECT_EQ(answer, encode_transfer_proof_response(1, "made", encoded));
}

}  // namespace
}  // namespace murok::codec
