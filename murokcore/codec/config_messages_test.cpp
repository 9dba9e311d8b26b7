/*
 * Checks the two configuration decoders against messages built field by field, so that each case
 * shows the wire input beside the value or error code it must give. InitConfig is tested for its
 * defaults and fields, its size limit and its refusals, and CrsConfig for both reading and
 * refusing in one test. Malformed input is appended as raw bytes.
 */
#include "murokcore/codec/config_messages.h"

#include <gtest/gtest.h>

#include "murokcore/proto_wire/message_builder.h"

namespace murok::codec {
namespace {

using common::Bytes;
using proto_wire::MessageBuilder;

TEST(InitConfigDecoder, DefaultsAndFields) {
  // An empty message is valid here, unlike for CrsConfig, and yields the struct's initial values,
  // so version and parameter set come out as 1 and not 0.
  auto empty = decode_init_config({});
  // The assertion ends the test on an error, because the lines below dereference the result.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1u);
  EXPECT_EQ(empty->parameter_set, 1u);
  EXPECT_EQ(empty->max_request_bytes, 4194304u);
  EXPECT_FALSE(empty->require_backend_hint);

  // What the node sends.
  auto node = decode_init_config(
      MessageBuilder().varint(1, 1).varint(2, 1).varint(3, 19).text(4, "pqprod").varint(7, 33554432).build());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->network_id, 1u);
  EXPECT_EQ(node->parameter_set, 19u);
  EXPECT_EQ(node->backend_hint, "pqprod");
  EXPECT_EQ(node->max_request_bytes, 4194304u);  // capped

  // Field 4 sent as a varint is skipped; field 5 is skipped whatever it holds; the last field 2 wins;
  // 32-bit fields keep their low 32 bits.
  auto odd = decode_init_config(MessageBuilder()
                                    .varint(4, 7)
                                    .text(5, "ignored")
                                    .varint(2, 5)
                                    .varint(2, (std::uint64_t(1) << 32) + 9)
                                    .varint(6, 2)
                                    .build());
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->backend_hint, "");
  EXPECT_EQ(odd->network_id, 9u);
  // The flag was sent as 2: whatever is not zero counts as true.
  EXPECT_TRUE(odd->require_backend_hint);
}

// The rows sit on both sides of the cap: 4194304 passes unchanged and 4194305 loses one byte. Zero
// selects the default and does not forbid requests.
TEST(InitConfigDecoder, MaxRequestBytes) {
  const struct {
    std::uint64_t sent;
    std::uint64_t read;
  } cases[] = {{33554432, 4194304}, {1000, 1000}, {0, 4194304}, {4194304, 4194304}, {4194305, 4194304}};
  for (const auto& c : cases) {
    auto config = decode_init_config(MessageBuilder().varint(7, c.sent).build());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->max_request_bytes, c.read) << c.sent;
  }
}

// The text row ends inside a character, since 0xC3 opens a two-byte UTF-8 sequence. The raw rows
// break the wire format: 00 00 carries field number 0, which protobuf forbids, and 0x10 is the tag
// of a varint field 2 with no value after it.
TEST(InitConfigDecoder, Refusals) {
  const struct {
    Bytes message;
    MurokErrorCode code;
  } cases[] = {
      {MessageBuilder().varint(1, 2), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().varint(3, 2), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().varint(3, 20), MUROK_MP_ERR_DOMAIN},
      // The range check runs after the loop, on the last value.
      {MessageBuilder().varint(1, 2).varint(1, 0).varint(3, 0), MUROK_OK},
      {MessageBuilder().text(4, "\xC3"), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().raw(Bytes{0x00, 0x00}), MUROK_MP_ERR_DECODE_FAILED},
      {MessageBuilder().varint(1, 1).raw(Bytes{0x10}), MUROK_MP_ERR_DECODE_FAILED},
  };
  for (const auto& c : cases) {
    auto got = decode_init_config(c.message);
    // Success is mapped to MUROK_OK so that accepted and refused messages can share one table.
    EXPECT_EQ(got ? MUROK_OK : got.error(), c.code) << c.message.size();
  }
}

TEST(CrsConfigDecoder, FieldsAndRefusals) {
  const Bytes id(32, 0x5A);
  // Field 6 is a nested message, so the 32 id bytes must be wrapped before they go into the field.
  const Bytes id_value = proto_wire::encode_bytes_value(id);
  auto full = decode_crs_config(MessageBuilder()
                                    .varint(1, 1)
                                    .varint(2, 7)
                                    .varint(3, 19)
                                    .bytes(4, Bytes(32, 1))
                                    .bytes(5, Bytes(32, 2))
                                    .bytes(6, id_value)
                                    .build());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->network_id, 7u);
  EXPECT_EQ(full->parameter_set, 19u);
  ASSERT_TRUE(full->crs_id);
  EXPECT_EQ(Bytes(full->crs_id->begin(), full->crs_id->end()), id);

  auto no_id = decode_crs_config(MessageBuilder().varint(2, 1).build());
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(no_id->crs_id);
  auto empty_id = decode_crs_config(MessageBuilder().bytes(6, {}).build());
  ASSERT_TRUE(empty_id);
  EXPECT_FALSE(empty_id->crs_id);  // an empty Fixed32Value is absent, for the caller to refuse

  // The sizes 31 and 33 lie on either side of the one non-empty size allowed. In the last two
  // rows, 0A 40 announces 64 bytes inside the nested value and supplies none, and 0x0B is a tag of
  // wire type 3, a group start.
  const struct {
    Bytes message;
    MurokErrorCode code;
  } refusals[] = {
      {{}, MUROK_MP_ERR_INVALID_ARG},
      {MessageBuilder().bytes(4, Bytes(31, 1)), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().bytes(5, Bytes(33, 1)), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().bytes(6, proto_wire::encode_bytes_value(Bytes(31, 1))), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().varint(1, 2), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().varint(3, 2), MUROK_MP_ERR_DOMAIN},
      {MessageBuilder().bytes(6, Bytes{0x0A, 0x40}), MUROK_MP_ERR_DECODE_FAILED},
      {MessageBuilder().raw(Bytes{0x0B}), MUROK_MP_ERR_DECODE_FAILED},
  };
  for (const auto& c : refusals) {
    auto got = decode_crs_config(c.message);
    ASSERT_FALSE(got) << c.message.size();
    EXPECT_EQ(got.error(), c.code) << c.message.size();
  }
}

}  // namespace
}  // namespace murok::codec
