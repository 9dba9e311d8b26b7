/*
 * Pins the exact bytes of status messages and the status value chosen for each failure code,
 * including codes the mapping does not name.
 */
#include "murokcore/codec/status_message.h"

#include <gtest/gtest.h>

namespace murok::codec {
namespace {

using common::Bytes;

Bytes with_text(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

TEST(StatusMessage, KnownEncodings) {
  const Bytes ok = encode_status_message_pb(1, "parameter self-check passed");
  // Two bytes for the status field, two for the text's tag and length, and 27 (0x1B) of text.
  EXPECT_EQ(ok.size(), 31u);
  EXPECT_EQ(ok, with_text({0x08, 0x01, 0x12, 0x1B}, "parameter self-check passed"));
  EXPECT_EQ(encode_status_message_pb(10, "config pointer is null"),
            with_text({0x08, 0x0A, 0x12, 0x16}, "config pointer is null"));
  EXPECT_EQ(encode_status_message_pb(53, ""), (Bytes{0x08, 0x35}));   // no field 2 for an empty text
  // 200 does not fit in seven bits: the low seven, 0x48, go first with the continuation bit as
  // 0xC8, then 0x01.
  EXPECT_EQ(encode_status_message_pb(200, ""), (Bytes{0x08, 0xC8, 0x01}));
  const std::string long_text(200, 'x');
  EXPECT_EQ(encode_status_message_pb(13, long_text), with_text({0x08, 0x0D, 0x12, 0xC8, 0x01}, long_text));
}

// The last two rows are bare numbers, which must take the same default as the named codes without
// a status of their own.
TEST(StatusMessage, StatusForEveryCode) {
  const struct {
    MurokErrorCode code;
    std::uint32_t status;
  } cases[] = {
      {MUROK_OK, 1},
      {MUROK_MP_ERR_INVALID_ARG, 10},
      {MUROK_MP_ERR_INVALID_PROOF, 15},
      {MUROK_MP_ERR_BACKEND_UNAVAILABLE, 50},
      {MUROK_MP_ERR_DOMAIN, 13},
      {MUROK_MP_ERR_LIMIT_EXCEEDED, 10},
      {MUROK_MP_ERR_INVALID_STATE, 10},
      {MUROK_MP_ERR_DECODE_FAILED, 10},
      {MUROK_MP_ERR_BUSY, 10},
      {MUROK_MP_ERR_SECURITY_POLICY, 18},
      {MUROK_MP_ERR_ARTIFACT_VERSION_UNSUPPORTED, 10},
      {MUROK_MP_ERR_NOTE_CONSISTENCY_FAILED, 10},
      {-7, 10},
      {-99, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(status_for_low_level_error(c.code), c.status) << c.code;
}

}  // namespace
}  // namespace murok::codec
