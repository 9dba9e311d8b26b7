/*
 * Checks record framing over in-memory connections: two records read back to back from one stream,
 * then the ways a read fails, namely an oversized length and input that ends in the head, in the
 * body or before any byte.
 */
#include "tarvel/relay/records.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/memory_conn_test_support.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::Bytes;
using common::testing::error_of;

using BytesConn = common::testing::MemoryConn;

TEST(Records, ReadPrefixedTakesOneRecordUpToItsLimit) {
  const Bytes largest(kMaxRecordPayload, 0x61);
  Bytes two = encode_record(kRecordPreamble, largest);
  const Bytes open = encode_open_record(testing::test_identity(1).node_id);
  two.insert(two.end(), open.begin(), open.end());
  BytesConn conn(two);
  auto first = read_prefixed(conn);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->type, kRecordPreamble);
  EXPECT_EQ(first->payload, largest);
  auto second = read_prefixed(conn);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, kRecordOpen);
  ASSERT_EQ(second->payload.size(), kOpenRecordPayloadBytes);
  EXPECT_EQ(second->payload[0], kAddressKindNodeId);
  EXPECT_EQ(Bytes(open.begin(), open.begin() + 5), (Bytes{0x20, 33, 0, 0, 0}));

  // Little-endian 0x000f4241. No payload follows the head, so getting the preamble error and not
  // an end-of-file error shows that the limit is tested before the body is read.
  BytesConn too_long(Bytes{0x22, 0x41, 0x42, 0x0f, 0x00});  // 1,000,001
  EXPECT_EQ(error_of(read_prefixed(too_long)).message(), "relay: bad preamble");
  BytesConn cut_head(Bytes{0x22, 1, 0});
  EXPECT_TRUE(error_of(read_prefixed(cut_head)).is(common::kUnexpectedEofError));
  BytesConn cut_body(Bytes{0x22, 2, 0, 0, 0, 7});
  EXPECT_TRUE(error_of(read_prefixed(cut_body)).is(common::kUnexpectedEofError));
  // Ending before the first byte is an ordinary end of stream, unlike the cut records above.
  BytesConn empty(Bytes{});
  EXPECT_TRUE(error_of(read_prefixed(empty)).is(common::net::kEndOfStreamError));
}

}  // namespace
}  // namespace tarvel::relay
