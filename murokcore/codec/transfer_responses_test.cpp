#include "murokcore/codec/transfer_responses.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace murok::codec
