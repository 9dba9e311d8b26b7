/*
 * Checks the ranges that callers pass in and moves results and failures back out across the C
 * boundary. Results leave either in a malloc'd buffer that the caller later gives back for wiping
 * and freeing, or by a copy into the caller's own buffer. Failure reports are encoded as status
 * messages and travel through the same allocating path as results.
 */
#include "murokcore/ffi/conventions.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/secret.h"
#include "murokcore/codec/status_message.h"

namespace murok::ffi {

bool buffer_shape_ok(const void* ptr, std::uint64_t len) {
  if (ptr == nullptr) return len == 0;
  // Leaving here also keeps len - 1 below from wrapping.
  if (len == 0) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(ptr);
  // The last byte is start + len - 1; it must not pass the top of the address space.
  return len - 1 <= std::numeric_limits<std::uintptr_t>::max() - start;
}

Expected<common::ByteSpan> input_range(const std::uint8_t* ptr, std::uint64_t len) {
  if (len > MUROK_MAX_INPUT_BYTES) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  // Must come before the shape check, which refuses a non-null pointer with length 0.
  if (len == 0) return common::ByteSpan{};
  if (!buffer_shape_ok(ptr, len)) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  return common::ByteSpan(ptr, std::size_t(len));
}

MurokErrorCode write_response(common::ByteSpan result, MurokByteBuffer* out) {
  if (out == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  std::uint8_t* ptr = nullptr;
  if (!result.empty()) {
    // Paired with the std::free in release_buffer, so the allocator cannot be changed on one side
    // alone.
    ptr = static_cast<std::uint8_t*>(std::malloc(result.size()));
    if (ptr == nullptr) std::abort();  // out of memory ends the process; it is never a code
    std::memcpy(ptr, result.data(), result.size());
  }
  out->ptr = ptr;
  out->len = result.size();
  return MUROK_OK;
}

MurokErrorCode fail_response(MurokErrorCode code, std::string_view text, MurokByteBuffer* out) {
  if (out != nullptr) {
    (void)write_response(codec::encode_status_message_pb(codec::status_for_low_level_error(code), text), out);
  }
  return code;
}

MurokErrorCode copy_to_caller_buffer(common::ByteSpan result, std::uint8_t* buf, std::uint64_t cap,
                                     std::uint64_t* len) {
  if (len == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  *len = result.size();
  // The size is already stored by now, so a refused caller knows how much to allocate.
  if (buf == nullptr || cap < result.size()) return MUROK_MP_ERR_LIMIT_EXCEEDED;
  if (!result.empty()) std::memcpy(buf, result.data(), result.size());
  return MUROK_OK;
}

void release_buffer(std::uint8_t* ptr, std::uint64_t len) {
  if (ptr == nullptr || len == 0) return;
  common::secure_zero(ptr, std::size_t(len));
  std::free(ptr);
}

}  // namespace murok::ffi
