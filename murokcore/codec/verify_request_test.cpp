/*
 * Checks the request reader from both sides: one request with all its fields set must come back
 * value for value, and a table of bad requests must each give its exact code. Requests are put
 * together field by field with MessageBuilder, around artifacts encoded from the shared sample
 * view.
 */
#include "murokcore/codec/verify_request.h"

#include <gtest/gtest.h>

#include "murokcore/codec/transfer_artifact_test_support.h"

namespace murok::codec {
namespace {

using namespace testing;

TEST(VerifyTransferTxRequest, ReadsItsFields) {
  const Bytes artifact = encode_transfer_tx_artifact(sample_view());
  TransferTxArtifactView other = sample_view();
  // Makes the first artifact differ from the second, so that the final comparison can tell which
  // of them the view kept.
  other.extra_public_data = Bytes{'z'};
  const Bytes request = MessageBuilder()
                            .varint(1, 1)
                            .varint(2, 7)
                            .varint(3, 19)
                            .bytes(4, MessageBuilder().bytes(1, Bytes(32, 0xC0)))
                            .bytes(10, encode_transfer_tx_artifact(other))
                            .bytes(10, artifact)  // the later artifact replaces the earlier
                            .varint(20, 0x1122)
                            .bytes(21, Bytes{'c', 't', 'x'})
                            .varint(99, 1);
  // The request ends with field 99, which the reader does not know, so success here also shows
  // that unknown fields are ignored.
  auto view = decode_verify_transfer_tx_request(request);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->version, 1u);
  EXPECT_EQ(view->network_id, 7u);
  EXPECT_EQ(view->parameter_set, 19u);
  proto_wire::Value32 crs_id;
  crs_id.fill(0xC0);
  EXPECT_EQ(view->crs_id, crs_id);
  EXPECT_EQ(view->statement_word, 0x1122u);
  EXPECT_EQ(view->verifier_context, (Bytes{'c', 't', 'x'}));
  // Encoding the view again compares the whole artifact at once, and would show anything left over
  // from the earlier one.
  EXPECT_EQ(encode_transfer_tx_artifact(view->artifact), artifact);
}

// The rows with two faults, or with a fault beside a valid artifact, fix the order of the checks
// as well as the codes.
TEST(VerifyTransferTxRequest, Refusals) {
  const Bytes artifact = encode_transfer_tx_artifact(sample_view());
  TransferTxArtifactView headless = sample_view();
  Bytes headless_artifact = encode_transfer_tx_artifact(headless);
  // Cuts off the first field: one key byte, one length byte and the header itself. The 2 holds as
  // long as the header is shorter than 128 bytes, since a longer one needs a second length byte.
  headless_artifact.erase(headless_artifact.begin(), headless_artifact.begin() + 2 + header().size());
  const struct {
    const char* name;
    Bytes request;
    MurokErrorCode code;
  } rows[] = {
      {"empty", {}, MUROK_MP_ERR_INVALID_ARG},
      {"version 2", MessageBuilder().varint(1, 2).bytes(10, artifact), MUROK_MP_ERR_DOMAIN},
      {"parameter set 2 with a valid artifact", MessageBuilder().varint(3, 2).bytes(10, artifact), MUROK_MP_ERR_DOMAIN},
      {"no artifact", MessageBuilder().varint(1, 1), MUROK_MP_ERR_INVALID_ARG},
      {"version 5 and no artifact: the version first", MessageBuilder().varint(1, 5), MUROK_MP_ERR_DOMAIN},
      {"artifact without header", MessageBuilder().varint(1, 1).bytes(10, headless_artifact), MUROK_MP_ERR_INVALID_ARG},
      {"16-byte CRS id", MessageBuilder().bytes(4, MessageBuilder().bytes(1, Bytes(16, 0))).bytes(10, artifact),
       MUROK_MP_ERR_DOMAIN},
      {"field number 0", MessageBuilder().bytes(10, artifact).raw(Bytes{0x00}), MUROK_MP_ERR_DECODE_FAILED},
  };
  for (const auto& row : rows) {
    auto view = decode_verify_transfer_tx_request(row.request);
    // Stops at the first request that is wrongly accepted, because error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(view) << row.name;
    EXPECT_EQ(view.error(), row.code) << row.name;
  }
}

}  // namespace
}  // namespace murok::codec
