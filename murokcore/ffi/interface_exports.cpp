// The exports every host needs: releasing buffers, checking their shape, naming codes, the
// interface version.
#include "murokcore/error/status.h"
#include "murokcore/ffi/conventions.h"
#include "murokcore/include/murokcore.h"

namespace {
constexpr std::int32_t kApiVersion = 1;
}  // namespace

extern "C" {

MUROK_EXPORT void murok_free_byte_buffer(MurokByteBuffer* buffer) {
  if (buffer != nullptr) murok::ffi::release_buffer(buffer->ptr, buffer->len);
}

MUROK_EXPORT void murok_free_buffer(std::uint8_t* ptr, std::uint64_t len) { murok::ffi::release_buffer(ptr, len); }

MUROK_EXPORT std::int32_t murok_ffi_output_buffer_shape_status(const MurokByteBuffer* buffer) {
  if (buffer == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  return murok::ffi::buffer_shape_ok(buffer->ptr, buffer->len) ? MUROK_OK : MUROK_MP_ERR_INVALID_ARG;
}

// The names are string literals of one function, so both exports hand out the same pointers.
MUROK_EXPORT const char* murok_error_code_name_v16(std::int32_t code) { return murok::error_name(code).data(); }

MUROK_EXPORT const char* murok_error_code_name_v17(std::int32_t code) { return murok_error_code_name_v16(code); }

MUROK_EXPORT std::int32_t murok_api_version(void) { return kApiVersion; }

}  // extern "C"
