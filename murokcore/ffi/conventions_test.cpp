/*
 * Exercises the boundary rules at their edges: the largest input, ranges that end exactly at the
 * top of the address space, empty results, missing records and buffers that are too small. Some
 * cases call the C++ helpers directly and others go through the C exports built on them. Output
 * records and buffers start with filler values, so a field that was not written, or a byte that
 * should not have been, shows up.
 */
#include "murokcore/ffi/conventions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string_view>

#include "common/expected_test_support.h"
#include "murokcore/codec/status_message.h"

namespace murok::ffi {
namespace {

using common::Bytes;
using common::testing::error_of;

Bytes take(MurokByteBuffer& buffer) {
  Bytes out(buffer.ptr, buffer.ptr + buffer.len);
  murok_free_byte_buffer(&buffer);
  return out;
}

TEST(FfiInputRange, SizeAndPointerRules) {
  // One byte more than the limit, so the accepted and the refused length both describe memory that
  // really exists.
  const Bytes big(MUROK_MAX_INPUT_BYTES + 1, 0);
  auto exact = input_range(big.data(), MUROK_MAX_INPUT_BYTES);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), MUROK_MAX_INPUT_BYTES);
  EXPECT_EQ(error_of(input_range(big.data(), MUROK_MAX_INPUT_BYTES + 1)), MUROK_MP_ERR_INVALID_ARG);

  EXPECT_TRUE(input_range(nullptr, 0) && input_range(nullptr, 0)->empty());
  EXPECT_TRUE(input_range(big.data(), 0) && input_range(big.data(), 0)->empty());  // pointer not read
  EXPECT_EQ(error_of(input_range(nullptr, 5)), MUROK_MP_ERR_INVALID_ARG);
  // A range that passes the top of the address space is refused without reading it.
  const auto* near_top = reinterpret_cast<const std::uint8_t*>(std::numeric_limits<std::uintptr_t>::max() - 3);
  EXPECT_EQ(error_of(input_range(near_top, 5)), MUROK_MP_ERR_INVALID_ARG);
  // The pointer is 3 below the highest address, so 4 bytes end exactly on it and a fifth would
  // wrap. Only the address is used; nothing is mapped there.
  EXPECT_TRUE(buffer_shape_ok(near_top, 4));
}

TEST(FfiBufferShape, Table) {
  std::uint8_t byte = 0;
  auto* near_top = reinterpret_cast<std::uint8_t*>(std::numeric_limits<std::uintptr_t>::max() - 3);
  const struct {
    MurokByteBuffer buffer;
    std::int32_t status;
  } cases[] = {
      {{nullptr, 0}, 0},
      {{&byte, 1}, 0},
      {{&byte, 0}, -1},
      {{nullptr, 5}, -1},
      {{near_top, 4}, 0},
      {{near_top, 5}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(murok_ffi_output_buffer_shape_status(&c.buffer), c.status) << c.buffer.len;
  // A missing record is refused, while a record that holds a null pointer and length 0 is well
  // formed.
  EXPECT_EQ(murok_ffi_output_buffer_shape_status(nullptr), -1);
}

TEST(FfiWriteResponse, ExactBuffersAndNullRecords) {
  MurokByteBuffer out{nullptr, 99};
  ASSERT_EQ(write_response(Bytes{1, 2, 3}, &out), MUROK_OK);
  EXPECT_EQ(out.len, 3u);
  EXPECT_EQ(take(out), (Bytes{1, 2, 3}));

  // The record starts with a non-null pointer into the stack. Had write_response left it in place,
  // the release below would be given memory that was never allocated.
  MurokByteBuffer empty{reinterpret_cast<std::uint8_t*>(&out), 99};
  ASSERT_EQ(write_response({}, &empty), MUROK_OK);
  EXPECT_EQ(empty.ptr, nullptr);  // an empty result is handed over as (null, 0)
  EXPECT_EQ(empty.len, 0u);
  murok_free_byte_buffer(&empty);  // and releasing it does nothing

  EXPECT_EQ(write_response(Bytes{1}, nullptr), MUROK_MP_ERR_INVALID_ARG);
}

TEST(FfiFailResponse, StatusMessageAndTheFailureCode) {
  MurokByteBuffer out{};
  EXPECT_EQ(fail_response(MUROK_MP_ERR_SECURITY_POLICY, "refused", &out), MUROK_MP_ERR_SECURITY_POLICY);
  // 18 is the status value that the policy code maps to, so this covers the translation as well as
  // the text.
  EXPECT_EQ(take(out), codec::encode_status_message_pb(18, "refused"));
  // Without a record the failure's own code still comes back.
  EXPECT_EQ(fail_response(MUROK_MP_ERR_DOMAIN, "x", nullptr), MUROK_MP_ERR_DOMAIN);
}

TEST(FfiCallerBuffer, Rules) {
  const Bytes result{7, 8, 9};
  std::uint64_t len = 0;
  EXPECT_EQ(copy_to_caller_buffer(result, nullptr, 0, nullptr), MUROK_MP_ERR_INVALID_ARG);

  EXPECT_EQ(copy_to_caller_buffer(result, nullptr, 100, &len), MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(len, 3u);
  Bytes small{0xEE, 0xEE};
  // Reset so that the 3 expected below has to come from this call.
  len = 0;
  EXPECT_EQ(copy_to_caller_buffer(result, small.data(), small.size(), &len), MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(small, (Bytes{0xEE, 0xEE}));  // untouched

  // Four bytes for a three-byte result: the last one shows whether anything is written past the
  // result.
  Bytes roomy(4, 0xEE);
  EXPECT_EQ(copy_to_caller_buffer(result, roomy.data(), roomy.size(), &len), MUROK_OK);
  EXPECT_EQ(roomy, (Bytes{7, 8, 9, 0xEE}));  // no terminating zero
}

TEST(FfiNames, ErrorCodeNamesAndVersion) {
  EXPECT_STREQ(murok_error_code_name_v16(-12), "MUROK_MP_ERR_BUSY");
  EXPECT_STREQ(murok_error_code_name_v16(0), "MUROK_OK");
  // -6 lies between codes in use, 1 is positive and -32 is further down; all three must fall back
  // to the same name.
  for (std::int32_t unknown : {-6, 1, -32}) {
    EXPECT_STREQ(murok_error_code_name_v16(unknown), "MUROK_MP_ERR_UNKNOWN") << unknown;
  }
  for (std::int32_t code = -40; code <= 2; ++code) {
    // Comparing two char pointers compares addresses, so both versions must return the very same
    // storage. The next line compares the text itself.
    EXPECT_EQ(murok_error_code_name_v16(code), murok_error_code_name_v17(code)) << code;  // the same pointers
    EXPECT_EQ(std::string_view(murok_error_code_name_v16(code)), error_name(code));
  }
  EXPECT_EQ(murok_api_version(), 1);
}

}  // namespace
}  // namespace murok::ffi
