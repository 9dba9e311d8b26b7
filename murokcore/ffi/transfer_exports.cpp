// The transfer exports: generation of an artifact from a TransferProofGenRequest, and verification
// of one inside a VerifyTransferTxRequest, each with its older fixed-buffer entry.
#include "murokcore/codec/status_message.h"
#include "murokcore/ffi/conventions.h"
#include "murokcore/ffi/transfer_generation.h"
#include "murokcore/ffi/transfer_verification.h"
#include "murokcore/include/murokcore.h"

namespace {

using murok::MurokErrorCode;

constexpr std::string_view kBadRangeText = "request pointer is null";

// The range rule of the two fixed-buffer entries: empty is -1, above 4 MiB -5, then the shape.
murok::Expected<common::ByteSpan> v6_input_range(const std::uint8_t* ptr, std::uint64_t len) {
  if (len == 0) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  if (len > MUROK_MAX_V6_REQUEST_BYTES) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  return murok::ffi::input_range(ptr, len);
}

// Runs the pipeline, lets `hand` give its result to the caller, then keeps the response's space for
// the thread's next generation, which writes its megabytes into memory already touched (public data).
template <typename Hand>
MurokErrorCode generate(common::ByteSpan request, Hand&& hand) {
  thread_local common::Bytes response_space;
  murok::ffi::TransferPipelineResult result = murok::ffi::execute_transfer_scaffold(
      request, murok::ffi::global_crs_binding(), common::os_random(), std::move(response_space));
  const MurokErrorCode code = std::forward<Hand>(hand)(result);
  response_space = std::move(result.response);
  return code;
}

// Unlike the other exports, these two answer their operation's code also without an out record.
MurokErrorCode hand_over(common::ByteSpan response, MurokErrorCode code, MurokByteBuffer* out) {
  if (out != nullptr) (void)murok::ffi::write_response(response, out);
  return code;
}

}  // namespace

extern "C" {

MUROK_EXPORT std::int32_t murok_transfer_proof_gen(const std::uint8_t* request, std::uint64_t request_len,
                                                   MurokByteBuffer* out) {
  auto input = murok::ffi::input_range(request, request_len);
  if (!input) return murok::ffi::fail_response(input.error(), kBadRangeText, out);
  return generate(*input, [out](const murok::ffi::TransferPipelineResult& result) {
    return hand_over(result.response, result.code, out);
  });
}

MUROK_EXPORT std::int32_t murok_transfer_proof_gen_v6(void* context, const std::uint8_t* request,
                                                      std::uint64_t request_len, std::uint8_t* dst,
                                                      std::uint64_t capacity, std::uint64_t* len_out) {
  if (context == nullptr || request_len == 0 || len_out == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  auto input = v6_input_range(request, request_len);
  if (!input) return input.error();
  return generate(*input, [&](const murok::ffi::TransferPipelineResult& result) {
    if (result.code != MUROK_OK) {
      *len_out = result.response.size();
      return result.code;
    }
    return murok::ffi::copy_to_caller_buffer(result.response, dst, capacity, len_out);
  });
}

MUROK_EXPORT std::int32_t murok_verify_transfer_tx(const std::uint8_t* request, std::uint64_t request_len,
                                                   MurokByteBuffer* out) {
  auto input = murok::ffi::input_range(request, request_len);
  if (!input) return murok::ffi::fail_response(input.error(), kBadRangeText, out);
  const murok::ffi::TransferVerification verification = murok::ffi::verify_transfer_tx(*input);
  return hand_over(verification.response, verification.code, out);
}

MUROK_EXPORT std::int32_t murok_transfer_proof_verify_v6(const std::uint8_t* request, std::uint64_t request_len) {
  auto input = v6_input_range(request, request_len);
  if (!input) return input.error();
  MurokByteBuffer response{};
  const MurokErrorCode code = murok_verify_transfer_tx(input->data(), input->size(), &response);
  murok_free_byte_buffer(&response);
  return code;
}

}  // extern "C"
