// The argument rules of the four transfer exports, which refuse before any pipeline runs (the
// pipelines themselves: transfer_pipeline_test.cpp; a whole transfer through the shared library:
// the program's LibraryTransfer test).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "murokcore/codec/status_message.h"
#include "murokcore/codec/transfer_responses.h"
#include "murokcore/include/murokcore.h"

namespace murok::ffi {
namespace {

using common::Bytes;

const auto* const kWrapping = reinterpret_cast<const std::uint8_t*>(std::numeric_limits<std::uintptr_t>::max() - 3);

TEST(TransferExports, BadRangesAnswerAStatusMessage) {
  using Export = std::int32_t (*)(const std::uint8_t*, std::uint64_t, MurokByteBuffer*);
  const Bytes bad_range = codec::encode_status_message_pb(MUROK_STATUS_INVALID_ARGUMENT, "request pointer is null");
  const Bytes one{0x08};
  for (Export fn : {Export{murok_transfer_proof_gen}, Export{murok_verify_transfer_tx}}) {
    for (const auto& [ptr, len] : {std::pair{static_cast<const std::uint8_t*>(nullptr), std::uint64_t{1}},
                                   std::pair{kWrapping, std::uint64_t{8}},
                                   std::pair{one.data(), std::uint64_t{MUROK_MAX_INPUT_BYTES} + 1}}) {
      MurokByteBuffer out{};
      EXPECT_EQ(fn(ptr, len, &out), MUROK_MP_ERR_INVALID_ARG) << len;
      EXPECT_EQ(Bytes(out.ptr, out.ptr + out.len), bad_range) << len;
      murok_free_byte_buffer(&out);
    }
  }
  // An empty request reaches the decoders, whose refusal names the stage; without an out record the
  // code is still the operation's.
  MurokByteBuffer out{};
  EXPECT_EQ(murok_transfer_proof_gen(nullptr, 0, &out), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(Bytes(out.ptr, out.ptr + out.len),
            codec::encode_status_message_pb(MUROK_STATUS_INVALID_ARGUMENT,
                                            "failed to decode or validate TransferProofGenRequest"));
  murok_free_byte_buffer(&out);
  EXPECT_EQ(murok_verify_transfer_tx(nullptr, 0, &out), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(Bytes(out.ptr, out.ptr + out.len),
            codec::encode_verify_transfer_response(MUROK_STATUS_INVALID_ARGUMENT,
                                                   "failed to decode or validate VerifyTransferTxRequest", false));
  murok_free_byte_buffer(&out);
  const Bytes version_2{0x08, 0x02};
  EXPECT_EQ(murok_transfer_proof_gen(version_2.data(), version_2.size(), nullptr), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(murok_verify_transfer_tx(version_2.data(), version_2.size(), nullptr), MUROK_MP_ERR_DOMAIN);
}

TEST(TransferExports, FixedBufferEntriesCheckTheirArgumentsFirst) {
  int context = 0;
  const Bytes request{0x08, 0x02};  // refused by the decoder as a version above 1
  std::uint8_t area[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  std::uint64_t length = 77;
  const auto gen = [&](void* ctx, const std::uint8_t* ptr, std::uint64_t len, std::uint64_t* len_out) {
    return murok_transfer_proof_gen_v6(ctx, ptr, len, area, sizeof area, len_out);
  };
  EXPECT_EQ(gen(nullptr, request.data(), request.size(), &length), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(gen(&context, request.data(), 0, &length), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(gen(&context, request.data(), request.size(), nullptr), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(gen(&context, request.data(), std::uint64_t{MUROK_MAX_V6_REQUEST_BYTES} + 1, &length),
            MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(gen(&context, nullptr, request.size(), &length), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(gen(&context, kWrapping, 8, &length), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(length, 77u);
  // A failed pipeline tells the length of its StatusMessage and writes nothing.
  EXPECT_EQ(gen(&context, request.data(), request.size(), &length), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(length, codec::encode_status_message_pb(MUROK_STATUS_DOMAIN,
                                                    "failed to decode or validate TransferProofGenRequest")
                        .size());
  EXPECT_EQ(area[0], 0xEE);

  EXPECT_EQ(murok_transfer_proof_verify_v6(request.data(), 0), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(murok_transfer_proof_verify_v6(nullptr, request.size()), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(murok_transfer_proof_verify_v6(kWrapping, 8), MUROK_MP_ERR_INVALID_ARG);
  // Nothing is read above the limit: the pointer is never dereferenced.
  EXPECT_EQ(murok_transfer_proof_verify_v6(request.data(), std::uint64_t{MUROK_MAX_V6_REQUEST_BYTES} + 1),
            MUROK_MP_ERR_LIMIT_EXCEEDED);
  EXPECT_EQ(murok_transfer_proof_verify_v6(request.data(), request.size()), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::ffi
