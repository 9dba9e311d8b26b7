#pragma once
// The rules every export of the C interface follows, in one place: how an input range is checked,
// how a result reaches the caller (a library buffer or a caller buffer), and how a failure is
// reported. Exports call these instead of repeating the rules. Safe on any thread: each call
// allocates its own result buffer.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/include/murokcore.h"

namespace murok::ffi {

// The input range (ptr, len) as a span: -1 above MUROK_MAX_INPUT_BYTES, for a non-zero length with
// a null pointer, or for a range that passes the top of the address space. Length 0 is the empty
// range whatever the pointer; nothing is read here.
Expected<common::ByteSpan> input_range(const std::uint8_t* ptr, std::uint64_t len);

// True when (ptr, len) is a well-formed buffer: null with 0, or non-null with a range that does
// not wrap.
bool buffer_shape_ok(const void* ptr, std::uint64_t len);

// Hands `result` to the caller: copies it into a buffer of exactly its size (null for an empty
// result), stores pointer and length in *out and answers MUROK_OK; with a null `out` nothing is
// allocated and the answer is -1.
MurokErrorCode write_response(common::ByteSpan result, MurokByteBuffer* out);

// Reports a failure: when `out` is given, fills it with the StatusMessage of the code's status
// value and `text`; answers `code` either way. REQUIRES: code != MUROK_OK.
MurokErrorCode fail_response(MurokErrorCode code, std::string_view text, MurokByteBuffer* out);

// The caller-buffer rule: -1 for a null `len` (nothing written); otherwise *len = result size, then
// -5 when `buf` is null or `cap` is smaller (buf untouched), else the result is copied (no
// terminating zero) and the answer is MUROK_OK.
MurokErrorCode copy_to_caller_buffer(common::ByteSpan result, std::uint8_t* buf, std::uint64_t cap,
                                     std::uint64_t* len);

// Zeroes `len` bytes at `ptr` by stores that are not optimised away, then frees them. A no-op for a
// null pointer or length 0. REQUIRES: the pair came from write_response.
void release_buffer(std::uint8_t* ptr, std::uint64_t len);

}  // namespace murok::ffi
