#pragma once
// Message authentication from OpenSSL: HMAC-SHA256 and HMAC-SHA1, and constant-time comparison of
// MACs and other secrets.

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "primitives/digest.h"

namespace primitives {

// Keys of any length (longer keys are hashed first, as HMAC defines).
Hash256 hmac_sha256(common::ByteSpan key, common::ByteSpan data);
std::array<std::uint8_t, 20> hmac_sha1(common::ByteSpan key, common::ByteSpan data);

// True when a and b have the same length and contents. The time taken depends on the lengths
// only, never on the contents, so comparing a received MAC leaks nothing about the expected one.
[[nodiscard]] bool constant_time_equal(common::ByteSpan a, common::ByteSpan b);

}  // namespace primitives
