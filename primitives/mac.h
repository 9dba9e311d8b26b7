#pragma once
// Message authentication from OpenSSL: HMAC-SHA256 and HMAC-SHA1. Compare MACs with
// ct::equal from primitives/constant_time.h.

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "primitives/digest.h"

namespace primitives {

// Keys of any length (longer keys are hashed first, as HMAC defines).
Hash256 hmac_sha256(common::ByteSpan key, common::ByteSpan data);
std::array<std::uint8_t, 20> hmac_sha1(common::ByteSpan key, common::ByteSpan data);

}  // namespace primitives
