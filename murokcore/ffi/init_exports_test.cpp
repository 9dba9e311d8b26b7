// The start-up exports through their C signatures, as a host calls them.
#include <gtest/gtest.h>

#include <string>

#include "murokcore/codec/status_message.h"
#include "murokcore/ffi/crs_binding.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/proto_wire/message_builder.h"
#include "primitives/blake3.h"

namespace murok::ffi {
namespace {

using common::Bytes;
using proto_wire::MessageBuilder;

// The response is an owned copy of the output record, so it stays valid after call has released
// the library's buffer.
struct Answer {
  std::int32_t code;
  Bytes response;
};

// Takes the export as a parameter because murok_init and murok_load_crs share one signature:
// pointer, length, output record. Empty input goes in as a null pointer with length 0, so the
// empty rows of the tables below also test that combination.
template <typename Export>
Answer call(Export fn, const Bytes& input) {
  MurokByteBuffer out{nullptr, 0};
  const std::int32_t code = fn(input.empty() ? nullptr : input.data(), input.size(), &out);
  // The bytes must be copied before the release on the next line. The record starts as null with
  // length 0, so an export that writes nothing yields an empty response.
  Answer answer{code, Bytes(out.ptr, out.ptr + out.len)};
  murok_free_byte_buffer(&out);
  return answer;
}

// Expected responses come from the library's own encoder and are compared whole, so a row pins
// both the status value and its text.
Bytes status(std::uint32_t value, std::string_view text) { return codec::encode_status_message_pb(value, text); }

// Each row pairs a return code with a status value inside the response: -4 goes with 13, -13 with
// 18 and -11 with 10.
TEST(MurokInit, AnswersAndStatusTexts) {
  // The same text is expected for the empty configuration, for " PQPROD\t" and for "Mainnet", so
  // letter case and surrounding white space in the hint do not matter.
  const std::string ok = "Murok ABI shell initialized; InitConfig parsed; runtime_mode=pqprod";
  const struct {
    Bytes config;
    std::int32_t code;
    Bytes response;
  } cases[] = {
      {{}, 0, status(1, ok)},
      {MessageBuilder().varint(1, 1).varint(2, 1).varint(3, 19).text(4, "pqprod").varint(7, 33554432), 0,
       status(1, ok)},
      {MessageBuilder().text(4, " PQPROD\t"), 0, status(1, ok)},
      {MessageBuilder().text(4, "Mainnet"), 0, status(1, ok)},
      {MessageBuilder().text(4, "Dev-Mock"), -13, status(18, "invalid runtime backend_hint in InitConfig")},
      {MessageBuilder().text(4, "devnet"), -4, status(13, "invalid runtime backend_hint in InitConfig")},
      {MessageBuilder().varint(6, 1), -13, status(18, "invalid runtime backend_hint in InitConfig")},
      {MessageBuilder().varint(1, 2), -4, status(13, "invalid InitConfig")},
      {MessageBuilder().varint(3, 2), -4, status(13, "invalid InitConfig")},
      {MessageBuilder().raw(Bytes{0x00}), -11, status(10, "invalid InitConfig")},
  };
  for (const auto& c : cases) {
    const Answer got = call(murok_init, c.config);
    EXPECT_EQ(got.code, c.code) << c.config.size();
    EXPECT_EQ(got.response, c.response) << c.config.size();
  }
  MurokByteBuffer out{};
  // A null pointer is accepted with length 0, as the first row shows, but refused with length 5.
  // The response then blames the pointer rather than the configuration.
  EXPECT_EQ(murok_init(nullptr, 5, &out), -1);
  EXPECT_EQ(Bytes(out.ptr, out.ptr + out.len), status(10, "config pointer is null"));
  murok_free_byte_buffer(&out);
  // Null with length 0 succeeds in the table, so the -1 here can come only from the absent output
  // record.
  EXPECT_EQ(murok_init(nullptr, 0, nullptr), -1);  // success with no record to fill
  const Bytes refused = MessageBuilder().text(4, "mock");
  EXPECT_EQ(murok_init(refused.data(), refused.size(), nullptr), -13);  // a failure keeps its code
}

// Builds a configuration that loads. The network and the fill byte of the id vary, so two
// configurations differ in their bytes and can be told apart once bound.
Bytes crs_config(std::uint32_t network, std::uint8_t id_fill) {
  return MessageBuilder()
      .varint(1, 1)
      .varint(2, network)
      .varint(3, 19)
      .bytes(4, Bytes(32, 0x11))
      .bytes(6, proto_wire::encode_bytes_value(Bytes(32, id_fill)));
}

// The binding is global to the process, so the steps depend on their order: bind the first,
// replace it by the second, fail several times, then bind the first again.
TEST(MurokLoadCrs, BindsAndKeepsTheLastGoodBinding) {
  const Bytes first = crs_config(1, 0xAA);
  const Bytes second = crs_config(2, 0xBB);
  ASSERT_EQ(call(murok_load_crs, first).code, 0);
  const Answer bound = call(murok_load_crs, second);
  EXPECT_EQ(bound.code, 0);
  EXPECT_EQ(bound.response, status(1, "CRS accepted and bound to verifier context"));

  CrsBinding expected;
  expected.network_id = 2;
  expected.parameter_set = 19;
  // The digest covers the configuration bytes exactly as passed in, not a re-encoding of the
  // parsed fields.
  expected.config_digest = primitives::Blake3().update(second).finalize();
  expected.crs_id.fill(0xBB);
  EXPECT_EQ(global_crs_binding().bound(), expected);

  // Failed loads leave the second binding in place.
  const struct {
    // An empty configuration is refused here, whereas murok_init accepts one. A missing id and an
    // empty field 6 both give the text about the 32-byte id, but a wrapped id of 31 bytes gives
    // "invalid CrsConfig". The byte 0x0B is a protobuf tag for field 1 with wire type 3, a group
    // start.
    Bytes config;
    std::int32_t code;
    Bytes response;
  } failures[] = {
      {{}, -1, status(10, "invalid CrsConfig")},
      {MessageBuilder().bytes(4, Bytes(31, 1)).bytes(6, proto_wire::encode_bytes_value(Bytes(32, 1))), -4,
       status(13, "invalid CrsConfig")},
      {MessageBuilder().varint(2, 9), -4, status(13, "pqprod requires a 32-byte CRS id")},
      {MessageBuilder().bytes(6, {}), -4, status(13, "pqprod requires a 32-byte CRS id")},
      {MessageBuilder().bytes(6, proto_wire::encode_bytes_value(Bytes(31, 1))), -4, status(13, "invalid CrsConfig")},
      {MessageBuilder().raw(Bytes{0x0B}), -11, status(10, "invalid CrsConfig")},
  };
  for (const auto& c : failures) {
    const Answer got = call(murok_load_crs, c.config);
    EXPECT_EQ(got.code, c.code) << c.config.size();
    EXPECT_EQ(got.response, c.response) << c.config.size();
  }
  MurokByteBuffer out{};
  EXPECT_EQ(murok_load_crs(nullptr, 3, &out), -1);
  EXPECT_EQ(Bytes(out.ptr, out.ptr + out.len), status(10, "CRS pointer is null"));
  murok_free_byte_buffer(&out);
  // Compared again after the table and the null pointer call, so a failed load that left a partial
  // change behind would show here.
  EXPECT_EQ(global_crs_binding().bound(), expected);

  // Without a record the configuration is still bound, and the answer is -1.
  EXPECT_EQ(murok_load_crs(first.data(), first.size(), nullptr), -1);
  // Network 1 belongs to the first configuration and network 2 to the one bound before, so this
  // tells a replaced binding from a kept one.
  EXPECT_EQ(global_crs_binding().bound()->network_id, 1u);
}

TEST(MurokRuntimeMode, OnlyPqprodAndConstantWords) {
  EXPECT_EQ(murok_global_init(), 0);
  EXPECT_EQ(murok_set_runtime_mode(100), 0);
  EXPECT_EQ(murok_set_runtime_mode(99), -13);
  EXPECT_EQ(murok_set_runtime_mode(0), -13);
  // Read after the refused values 99 and 0, so it also shows that a refusal leaves the mode at
  // 100.
  EXPECT_EQ(murok_get_runtime_mode(), 100);
  EXPECT_EQ(murok_product_target_v19_rc1_status(), 13303808);
  EXPECT_EQ(murok_product_target_v20_rc1_status(), 247);
}

}  // namespace
}  // namespace murok::ffi
